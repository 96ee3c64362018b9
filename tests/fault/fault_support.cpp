/*
 * Runs a program as a child process with its output caught in files, builds sample message bases
 * with the text each is expected to export, and judges an output against that text. A run goes
 * from start_zor, through wait_stopped and resume when the plan stops it, to finish, which
 * collects the results; run_zor joins the two ends. The message builders feed selected, whose
 * parallel lists of numbers and texts are what whole_prefix, pointer_position and describe_output
 * measure against. Generated content is deterministic, so a failure can be repeated.
 */
#include "fault_support.h"

#include "workers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

zor_process start_zor(const std::string& program, const std::string& dir, const std::string& plan,
                      const std::string& trace, const std::string& ctl, const std::string& record) {
  zor_process p;
  std::vector<std::string> env;
  // Inherited ZOR_FAULT_ variables are dropped, so a plan or trace set for the test process itself
  // cannot reach the child.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "ZOR_FAULT_", 10) != 0) env.push_back(*e);
  if (!plan.empty()) env.push_back("ZOR_FAULT_PLAN=" + plan);
  if (!trace.empty()) env.push_back("ZOR_FAULT_TRACE=" + trace);
  if (!record.empty()) env.push_back("ZOR_FAULT_RECORD=" + record);
  // The pointers are taken once env is complete: a later push_back could move the strings and
  // leave them dangling.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = "zor2file", arg1 = ctl;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  // Made before the fork: every process its own pair of names.
  static std::atomic<int> started{0};
  // The counter is atomic and shared by all calls, so two runs in the same dir, even from
  // different threads, never share output files.
  const std::string stem = dir + "/.run" + std::to_string(++started);
  p.out_file = stem + ".stdout";
  const std::string err_file = stem + ".stderr";

  // Opened here, not in the child, so that they exist even when the child
  // is killed before it runs; close-on-exec keeps them out of the children
  // other threads start meanwhile.
  const int out = open(p.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) throw std::runtime_error("cannot create " + p.out_file);

  check_may_fork();
  p.pid = fork();
  // Between fork and execve the child makes plain system calls and allocates nothing, because
  // another thread may have held the allocator's lock at the fork. The strings and arrays it needs
  // were built before. Exit status 126 means dir could not be entered, 127 that the program could
  // not be executed; finish reports both as ordinary statuses.
  if (p.pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    // The copies made by dup2 do not inherit close-on-exec, so descriptors 1 and 2 survive execve
    // while out and err close.
    dup2(out, 1);
    dup2(err, 2);
    execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  close(out);
  close(err);
  if (p.pid < 0) throw std::runtime_error("fork failed");
  return p;
}

bool wait_stopped(zor_process& p) {
  int ws = 0;
  // WUNTRACED makes waitpid return for a stopped child as well as an ended one; a signal that
  // interrupts the wait just repeats it.
  while (waitpid(p.pid, &ws, WUNTRACED) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (WIFSTOPPED(ws)) return true;
  // This wait has consumed the exit status and a second waitpid would fail, so the status is kept
  // for finish.
  p.reaped = true;  // it ended: finish reports how
  p.wait_status = ws;
  return false;
}

// Meant for a process that wait_stopped reported as stopped. Once a process has been reaped, its
// pid may belong to another one.
void resume(const zor_process& p) { kill(p.pid, SIGCONT); }

// Call it once per process: it reads both output files after the end, when they are complete, and
// then deletes them.
run_result finish(const zor_process& p) {
  int ws = p.wait_status;
  while (!p.reaped && waitpid(p.pid, &ws, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  run_result r;
  // A process killed by SIGKILL (9) gives 137.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  r.out = read_file(p.out_file);
  const std::string err_file = p.out_file.substr(0, p.out_file.size() - 7) + ".stderr";  // ".stdout"
  r.err = read_file(err_file);
  unlink(p.out_file.c_str());
  unlink(err_file.c_str());
  return r;
}

run_result run_zor(const std::string& program, const std::string& dir, const std::string& plan,
                   const std::string& trace, const std::string& ctl, const std::string& record) {
  return finish(start_zor(program, dir, plan, trace, ctl, record));
}

// Operation k of the run is at index k - 1.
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
  // The empty third body still counts as a body, so the expected text lists an empty string for
  // it.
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

// The sample, with a message of 9,500 plain bytes before the last one.
std::vector<sample_message> sample_messages_paged() {
  std::vector<sample_message> msgs = sample_messages();
  std::string big;
  for (int line = 0; big.size() < 9500; ++line)
    big += "Line " + std::to_string(line) + " of a long message that fills more than two pages.\r\n";
  // Cuts the last generated line so that the body is exactly 9,500 bytes.
  big.resize(9500);
  sample_message m{plain_message(10, "SYSOP", "long", {big}), true, exported_text("long", {big})};
  // Number 10 goes between 9 and 12, which keeps the numbers ascending.
  msgs.insert(msgs.end() - 1, m);
  return msgs;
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

// Grows the expected text by one message at a time and compares after each step. With texts "A"
// and "B", output "" gives 0, "A" gives 1, "AB" gives 2, and "B" or "AA" gives -1.
int whole_prefix(const std::string& out, const selection& sel) {
  std::string want;
  for (size_t j = 0; j <= sel.texts.size(); ++j) {
    if (out == want) return static_cast<int>(j);
    if (j < sel.texts.size()) want += sel.texts[j];
  }
  return -1;
}

// With the sample's selected numbers 3, 8, 9 and 12, pointer 8 gives 2, while 5, a message to
// someone else, gives -1.
int pointer_position(uint32_t last_msg, const selection& sel) {
  if (last_msg == 0) return 0;
  for (size_t i = 0; i < sel.numbers.size(); ++i)
    if (sel.numbers[i] == last_msg) return static_cast<int>(i + 1);
  return -1;
}

std::string ptr_record(uint32_t last, uint32_t mirror, uint16_t flags) {
  return le32(last) + le32(mirror) + le16(flags);
}

// Reads the first field ptr_record writes, low byte first. Bytes absent from a short record count
// as zero, so an empty one gives 0.
uint32_t ptr_last(const std::string& ptr) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < ptr.size(); ++i) v |= uint32_t(uint8_t(ptr[i])) << (8 * i);
  return v;
}

void write_control(const std::string& dir, const std::string& out_path) {
  write_file(dir + "/x.ctl", "MAIL\nSYSOP\n" + out_path + "\n");
}

void write_control_file(const std::string& path, const std::string& base, const std::string& name,
                        const std::string& out_path) {
  write_file(path, base + "\n" + name + "\n" + out_path + "\n");
}

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// size bytes of lines that each name the message and body; repetitive
// ones compress well, the others hardly at all.
std::string body_text(uint32_t number, int body, size_t size, bool repetitive) {
  std::string s;
  // The seed joins number and body, so bodies of different messages get different letters: message
  // 2, body 1 starts from mix(513). The same arguments give the same text on each run.
  uint64_t r = mix(uint64_t{number} << 8 | static_cast<uint64_t>(body));
  for (int line = 0; s.size() < size; ++line) {
    s += "msg " + std::to_string(number) + " body " + std::to_string(body) + " line " + std::to_string(line) +
         ": ";
    if (repetitive) {
      s += "the same words again and again";
    } else {
      for (int k = 0; k < 40; ++k) {
        r = mix(r);
        s += static_cast<char>('a' + r % 26);
      }
    }
    s += "\r\n";
  }
  // The loop stops at or past size, so the last line may be cut short; size 0 gives an empty body.
  s.resize(size);
  return s;
}

}  // namespace

// The index i alone decides each message's shape, so a given count and name list yields the same
// base again. names must not be empty when count is above zero, as its size is a divisor.
std::vector<sample_message> paged_messages(size_t count, const std::vector<std::string>& names,
                                           const std::string& name) {
  std::vector<sample_message> msgs;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t number = static_cast<uint32_t>(i + 1);
    const std::string& to = names[i % names.size()];
    const std::string subj = "message " + std::to_string(number) + " to " + to;
    std::vector<std::string> bodies;
    bool packed = false;
    // Index 37, 137 and so on: three bodies of 30,000 to 59,999 bytes each, stored plain.
    if (i % 100 == 37) {
      for (int b = 0; b < 3; ++b)
        bodies.push_back(body_text(number, b, 30000 + mix(i * 3 + b) % 30000, false));
    } else {
      packed = i % 4 == 0;
      bodies.push_back(i % 97 == 5 ? "" : body_text(number, 0, mix(i) % 6000, packed));
      // This second body is hard to compress even when packed is set: index 12 is a multiple of 4
      // and leaves 2 when divided by 5, so it goes through lzhuf_body all the same.
      if (i % 5 == 2) bodies.push_back(body_text(number, 1, mix(i + count) % 3000, false));
    }
    test_message m = plain_message(number, to, subj, {});
    for (const auto& b : bodies) m.dfields.push_back(text_dfield(packed ? lzhuf_body(b) : plain_body(b)));
    const bool sel = to == name;
    msgs.push_back({std::move(m), sel, sel ? exported_text(subj, bodies) : std::string()});
  }
  return msgs;
}

namespace {

std::string escaped(const std::string& s) {
  std::string e;
  // The bytes are taken as unsigned so that those from 0x80 up index the digit table correctly:
  // 0x9C becomes \x9c.
  for (unsigned char ch : s) {
    if (ch == '\r')
      e += "\\r";
    else if (ch == '\n')
      e += "\\n";
    else if (ch < 0x20 || ch >= 0x7F)
      e += "\\x" + std::string(1, "0123456789abcdef"[ch >> 4]) + "0123456789abcdef"[ch & 15];
    else
      e += static_cast<char>(ch);
  }
  return e;
}

}  // namespace

std::string byte_difference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  // When one string is a prefix of the other, i ends at the shorter length and that side's excerpt
  // is empty.
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return std::to_string(got.size()) + " bytes where " + std::to_string(want.size()) +
         " were wanted, first differing at offset " + std::to_string(i) + ":\n  got  \"" +
         escaped(got.substr(i, 60)) + "\"\n  want \"" + escaped(want.substr(i, 60)) + "\"";
}

// Walks the output from the start, taking at each position the message due, else any whole
// message, else the longest beginning of one. With texts "ab" and "cd", output "abab" counts two
// whole copies, one message written more than once and one missing, and departs at offset 2.
std::string describe_output(const std::string& out, const selection& sel) {
  const size_t n = sel.texts.size();
  if (out == texts(sel, 0, n)) return "";
  std::vector<int> copies(n, 0);
  std::vector<std::string> pieces;
  std::string departure;
  size_t pos = 0, next = 0;  // next: the message due at pos
  auto whole_at = [&](size_t j) { return out.compare(pos, sel.texts[j].size(), sel.texts[j]) == 0; };
  auto name = [&](size_t j) { return "message " + std::to_string(sel.numbers[j]); };
  while (pos < out.size()) {
    size_t j = n;
    if (next < n && whole_at(next)) {
      j = next;
    } else {
      // Empty texts are passed over here, since they would match anywhere without moving pos.
      for (size_t k = 0; k < n && j == n; ++k)
        if (!sel.texts[k].empty() && whole_at(k)) j = k;
    }
    if (j < n) {
      if (j != next && departure.empty())
        departure = name(j) + " at offset " + std::to_string(pos) +
                    (next < n ? " where " + name(next) + " was due" : " after the last");
      ++copies[j];
      pos += sel.texts[j].size();
      // Expectation restarts after the message just found, so one repeat or gap does not make all
      // that follows look out of order. The departure recorded first is kept.
      next = j + 1;
      continue;
    }
    // A tie in length goes to the earlier message, as a later one must match more bytes to replace
    // it.
    size_t best = n, best_len = 0;
    for (size_t k = 0; k < n; ++k) {
      size_t l = 0;
      while (l < sel.texts[k].size() && pos + l < out.size() && out[pos + l] == sel.texts[k][l]) ++l;
      if (l > best_len) {
        best = k;
        best_len = l;
      }
    }
    // With nothing to align on, the rest is counted as one piece and the walk ends; whole messages
    // further on are not counted.
    if (best_len == 0) {
      if (departure.empty()) departure = "bytes no message begins with at offset " + std::to_string(pos);
      pieces.push_back(std::to_string(out.size() - pos) + " other bytes from offset " + std::to_string(pos));
      break;
    }
    const size_t end = pos + best_len;
    if (departure.empty()) departure = "a piece of " + name(best) + " at offset " + std::to_string(pos);
    // The offset within a 4,096-byte page shows whether a piece was cut on a page boundary: an end
    // at 8192 reads as 0.
    pieces.push_back(name(best) + ": " + std::to_string(best_len) + " of " +
                     std::to_string(sel.texts[best].size()) + " bytes, ending at offset " +
                     std::to_string(end) + " (" + std::to_string(end % 4096) + " into its page)");
    pos = end;
    next = best + 1;
  }
  int whole = 0, doubled = 0, missing = 0;
  for (int c : copies) {
    whole += c;
    doubled += c > 1;
    missing += c == 0;
  }
  // No departure so far means each step took the message due, yet the output is not complete, so
  // next is still a valid index.
  if (departure.empty()) departure = "the output ends before " + name(next);
  std::string s = std::to_string(out.size()) + " bytes: " + std::to_string(whole) + " whole copies of " +
                  std::to_string(n) + " selected messages, " + std::to_string(doubled) +
                  " written more than once, " + std::to_string(missing) + " missing, " +
                  std::to_string(pieces.size()) + " pieces";
  for (size_t i = 0; i < pieces.size() && i < 8; ++i) s += "\n  piece: " + pieces[i];
  if (pieces.size() > 8) s += "\n  ...";
  return s + "\n  first departure: " + departure;
}

// The range is half open; from equal to to gives an empty string.
std::string texts(const selection& sel, size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += sel.texts[i];
  return s;
}

// After a rename, a process holding out.txt open goes on writing to old.txt. After a copy and
// truncate, its descriptor still refers to out.txt, now empty. The copy needs old.txt to be
// absent, whereas the rename replaces it.
void rotate(const temp_dir& d, rotation how) {
  if (how == rotation::rename) {
    std::filesystem::rename(d / "out.txt", d / "old.txt");
  } else {
    std::filesystem::copy_file(d / "out.txt", d / "old.txt");
    std::filesystem::resize_file(d / "out.txt", 0);
  }
}

}  // namespace testing_support
