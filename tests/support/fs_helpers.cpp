/*
 * Runs programs as child processes for tests and gives them scratch directories and whole-file
 * reads and writes. Both run entry points go through run_with, which forks, feeds standard input
 * and drains both output pipes in one poll loop, then reaps the child and folds its end into a
 * single status. await_child builds the same result for a child started elsewhere, from files.
 * Set-up that fails in the parent throws; in the child it shows as exit status 125 (address
 * limit), 126 (chdir) or 127 (exec).
 */
#include "fs_helpers.h"

#include "workers.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace {

std::string default_tmp() {
  // An empty TMPDIR counts as unset.
  const char* base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

}  // namespace

std::string memory_tmp() {
  std::error_code ec;
  return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : default_tmp();
}

temp_dir::temp_dir() : temp_dir(default_tmp()) {}

temp_dir::temp_dir(const std::string& base) {
  std::string tmpl = base + "/zortest.XXXXXX";
  // mkdtemp replaces the six X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

temp_dir::~temp_dir() {
  // With an error_code a failed removal is ignored; a destructor must not throw.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + path);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symlink counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

namespace {

run_result run_with(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                    const std::string& stdin_bytes, const run_limits& limits) {
  signal(SIGPIPE, SIG_IGN);  // a child that stops reading must not kill the test
  // ZOR_TEST_WRAPPER, words separated by spaces, runs every program under a
  // checking tool (CI runs the end-to-end tests under valgrind with it).
  std::vector<std::string> wrapper;
  if (const char* w = std::getenv("ZOR_TEST_WRAPPER")) {
    std::istringstream words(w);
    for (std::string word; words >> word;) wrapper.push_back(word);
  }
  // The argument lists are made before the fork: the child of a test that
  // runs programs from several threads may only call what is safe after a
  // fork (a lock another thread held in the allocator stays held in the
  // child, and the sanitizers' allocator then spins for ever).
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> wrapped;
  if (!wrapper.empty()) {
    // The program runs under the wrapper command, which takes its path.
    for (auto& w : wrapper) wrapped.push_back(w.data());
    wrapped.push_back(const_cast<char*>(program.c_str()));
    // The wrapper gets program's path in place of args[0]: wrapper "w -q" and args {p, show} give
    // w, -q, program, show, null. With no args, argv holds just the closing null, which must still
    // be copied.
    wrapped.insert(wrapped.end(), argv.begin() + (argv.size() > 1 ? 1 : 0), argv.end());
  }
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps stray pipe ends out of every exec'd program, including one another thread
  // starts meanwhile; a write end held there would delay end of file here. The dup2 copies on 0, 1
  // and 2 lack the flag and survive.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  check_may_fork();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // This precedes the exec, so a relative program path is resolved against cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (limits.address_space && wrapper.empty()) {
      struct rlimit rl;
      rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limits.address_space);
      if (setrlimit(RLIMIT_AS, &rl) != 0) _exit(125);
    }
    // A pending alarm survives exec, so it times the program itself.
    if (limits.seconds) alarm(limits.seconds);
    if (!wrapped.empty()) {
      execvp(wrapped[0], wrapped.data());
      _exit(127);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // Unless the parent drops its own write ends, the output pipes never reach end of file and the
  // loop below never finishes.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  run_result r;
  size_t fed = 0;
  int in_fd = in_pipe[1];
  if (stdin_bytes.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of more than the pipe holds could deadlock with a child that is itself
    // blocked on full output.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open || in_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out_pipe[0], POLLIN, 0};
    if (err_open) fds[n++] = {err_pipe[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      // Hang-ups and errors count too, not just readiness: the read or write that follows turns
      // them into end of file or an error.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, stdin_bytes.data() + fed, stdin_bytes.size() - fed);
        if (w > 0) fed += static_cast<size_t>(w);
        // The child closed its input (EPIPE): the rest is dropped as if fed, so the descriptor
        // closes and the loop can end.
        if (w < 0 && errno != EAGAIN) fed = stdin_bytes.size();
        if (fed == stdin_bytes.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        if (fds[i].fd == out_pipe[0]) out_open = false;
        else err_open = false;
        continue;
      }
      (fds[i].fd == out_pipe[0] ? r.out : r.err).append(buf, static_cast<size_t>(got));
    }
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  // Death by SIGALRM (14) gives 142.
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  return r;
}

}  // namespace

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::string& stdin_bytes) {
  return run_with(program, args, cwd, stdin_bytes, {});
}

run_result run_program_limited(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd, const run_limits& limits) {
  return run_with(program, args, cwd, {}, limits);
}

run_result await_child(int pid, const std::string& out_file, const std::string& err_file) {
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  run_result r;
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
  // Read only after the wait, when the child has finished writing.
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

bool journal_counts(const std::string& path) {
  if (!file_exists(path)) return false;
  const std::string b = read_file(path);
  if (b.size() < 87 || b.compare(0, 4, "ZJN2") != 0 || b[4] != 1) return false;
  const std::string ptr_path = path.substr(0, path.size() - std::string("-journal").size());
  if (!file_exists(ptr_path)) return false;
  const std::string ptr = read_file(ptr_path);
  // Bytes 29 to 32 of the record are matched raw against the pointer's first four, so byte order
  // does not matter.
  return ptr.size() >= 4 && ptr.compare(0, 4, b, 29, 4) == 0;
}

}  // namespace testing_support
