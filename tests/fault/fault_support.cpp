#include "fault_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

zor_process start_zor(const std::string& program, const std::string& dir, const std::string& plan,
                      const std::string& trace) {
  zor_process p;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZOR_FAULT_", 10) != 0) env.push_back(*e);
  if (!plan.empty()) env.push_back("ZOR_FAULT_PLAN=" + plan);
  if (!trace.empty()) env.push_back("ZOR_FAULT_TRACE=" + trace);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "zor2file", arg1 = "x.ctl";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // Made before the fork: every process its own pair of names.
  static std::atomic<int> started{0};
  const std::string stem = dir + "/.run" + std::to_string(++started);
  p.out_file = stem + ".stdout";
  const std::string err_file = stem + ".stderr";

  p.pid = fork();
  if (p.pid < 0) throw std::runtime_error("fork failed");
  if (p.pid == 0) {
    int out = open(p.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  return p;
}

bool wait_stopped(zor_process& p) {
  int ws = 0;
  while (waitpid(p.pid, &ws, WUNTRACED) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFSTOPPED(ws)) return true;
  p.reaped = true;  // it ended: finish reports how
  p.wait_status = ws;
  return false;
}

void resume(const zor_process& p) { kill(p.pid, SIGCONT); }

run_result finish(const zor_process& p) {
  int ws = p.wait_status;
  while (!p.reaped && waitpid(p.pid, &ws, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  run_result r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_file(p.out_file);
  const std::string err_file = p.out_file.substr(0, p.out_file.size() - 7) + ".stderr";  // ".stdout"
  r.err = read_file(err_file);
  unlink(p.out_file.c_str());
  unlink(err_file.c_str());
  return r;
}

run_result run_zor(const std::string& program, const std::string& dir, const std::string& plan,
                   const std::string& trace) {
  return finish(start_zor(program, dir, plan, trace));
}

std::vector<std::string> trace_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::vector<sample_message> sample_messages() {
  std::vector<sample_message> msgs;
  auto add = [&](test_message m, bool sel, std::string text) {
    msgs.push_back({std::move(m), sel, std::move(text)});
  };
  add(plain_message(3, "SYSOP", "first", {"alpha", "beta"}), true, exported_text("first", {"alpha", "beta"}));
  add(plain_message(5, "SOMEONE ELSE", "not ours", {"hidden"}), false, "");
  const std::string long_text =
      "A compressed body: the same words again and again, the same words again and again.";
  test_message packed = plain_message(8, "sysop", "packed", {});
  packed.dfields = {text_dfield(lzhuf_body(long_text))};
  add(packed, true, exported_text("packed", {long_text}));
  test_message mixed = plain_message(9, "SYSOP", "mixed", {});
  mixed.dfields = {text_dfield(plain_body("plain part")), text_dfield(lzhuf_body("packed part")),
                   text_dfield(plain_body(""))};
  add(mixed, true, exported_text("mixed", {"plain part", "packed part", ""}));
  add(plain_message(12, "SYSOP", "", {"no subject"}), true, exported_text("", {"no subject"}));
  return msgs;
}

base_image sample_base(const std::vector<sample_message>& msgs) {
  std::vector<test_message> ms;
  for (const auto& m : msgs) ms.push_back(m.message);
  return build_base(ms);
}

selection selected(const std::vector<sample_message>& msgs) {
  selection s;
  for (const auto& m : msgs) {
    if (!m.selected) continue;
    s.numbers.push_back(m.message.number);
    s.texts.push_back(m.text);
  }
  return s;
}

int whole_prefix(const std::string& out, const selection& sel) {
  std::string want;
  for (size_t j = 0; j <= sel.texts.size(); ++j) {
    if (out == want) return static_cast<int>(j);
    if (j < sel.texts.size()) want += sel.texts[j];
  }
  return -1;
}

int pointer_position(uint32_t last_msg, const selection& sel) {
  if (last_msg == 0) return 0;
  for (size_t i = 0; i < sel.numbers.size(); ++i)
    if (sel.numbers[i] == last_msg) return static_cast<int>(i + 1);
  return -1;
}

std::string ptr_record(uint32_t last, uint32_t mirror, uint16_t flags) {
  return le32(last) + le32(mirror) + le16(flags);
}

uint32_t ptr_last(const std::string& ptr) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < ptr.size(); ++i) v |= uint32_t(uint8_t(ptr[i])) << (8 * i);
  return v;
}

void write_control(const std::string& dir, const std::string& out_path) {
  write_file(dir + "/x.ctl", "MAIL\nSYSOP\n" + out_path + "\n");
}

std::string texts(const selection& sel, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += sel.texts[i];
  return s;
}

}  // namespace testing_support
