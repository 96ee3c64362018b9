// The fault seam: reads its plan from the environment at the first
// operation, then traces, records, fails, stops or kills as the plan says.
// It uses raw system calls only, never the file layer it watches. The
// operation count (ops) rises by one for each operation traced, so that
// trace lines, plan numbers and record numbers name the same operation.
#include "fault_seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum class fault_action { fail, kill, stop, tear, cut_short };

struct fault_rule {
  fault_action action = fault_action::fail;
  bool any_op = false;
  fault_op op = fault_op::open;
  std::string name;  // empty: any file
  long nth = 0;      // 0: every match
  long seen = 0;
  long keep = -1;    // tear: bytes the write keeps (-1: up to a page boundary)
};

struct seam_state {
  bool loaded = false;
  int trace_fd = -1;
  int record_fd = -1;
  long ops = 0;  // operations seen so far, the one under way not included
  std::vector<fault_rule> rules;
  std::string current;  // the file of the operation under way
  bool tear_pending = false;  // the write under way was torn: kill once done
};

seam_state& seam() {
  static seam_state s;
  return s;
}

const char* op_name(fault_op op) {
  switch (op) {
    case fault_op::open: return "open";
    case fault_op::read: return "read";
    case fault_op::write: return "write";
    case fault_op::sync: return "sync";
    case fault_op::close: return "close";
    case fault_op::lock: return "lock";
    case fault_op::truncate: return "truncate";
    case fault_op::remove: return "remove";
    case fault_op::stat: return "stat";
  }
  return "?";
}

[[noreturn]] void bad_plan(const std::string& rule) {
  std::fprintf(stderr, "fault seam: bad rule '%s'\n", rule.c_str());
  std::_Exit(125);
}

fault_rule parse_rule(const std::string& text) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    size_t colon = text.find(':', from);
    parts.push_back(text.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  fault_rule r;
  if (parts[0] == "fail") r.action = fault_action::fail;
  else if (parts[0] == "kill") r.action = fault_action::kill;
  else if (parts[0] == "stop") r.action = fault_action::stop;
  else if (parts[0] == "tear") r.action = fault_action::tear;
  else if (parts[0] == "short") r.action = fault_action::cut_short;
  else bad_plan(text);
  const bool sized = r.action == fault_action::tear || r.action == fault_action::cut_short;
  if (parts.size() != (sized ? 5u : 4u)) bad_plan(text);
  if (sized) {
    if (parts[1] != "write") bad_plan(text);
    if (parts[4] != "page") {
      char* end = nullptr;
      r.keep = std::strtol(parts[4].c_str(), &end, 10);
      if (r.keep < 0 || *end) bad_plan(text);
    }
  }
  if (parts[1] == "*") {
    r.any_op = true;
  } else {
    bool found = false;
    for (fault_op op : {fault_op::open, fault_op::read, fault_op::write, fault_op::sync, fault_op::close,
                        fault_op::lock, fault_op::truncate, fault_op::remove, fault_op::stat}) {
      if (parts[1] == op_name(op)) {
        r.op = op;
        found = true;
      }
    }
    if (!found) bad_plan(text);
  }
  if (parts[2] != "*") r.name = parts[2];
  if (parts[3] != "*") {
    char* end = nullptr;
    r.nth = std::strtol(parts[3].c_str(), &end, 10);
    if (r.nth < 1 || *end) bad_plan(text);
  }
  return r;
}

void load() {
  seam_state& s = seam();
  if (s.loaded) return;
  s.loaded = true;
  if (const char* trace = std::getenv("ZOR_FAULT_TRACE"))
    s.trace_fd = ::open(trace, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (const char* record = std::getenv("ZOR_FAULT_RECORD"))
    s.record_fd = ::open(record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (const char* plan = std::getenv("ZOR_FAULT_PLAN")) {
    std::string all = plan;
    size_t from = 0;
    while (from <= all.size() && !all.empty()) {
      size_t comma = all.find(',', from);
      std::string one = all.substr(from, comma - from);
      if (!one.empty()) s.rules.push_back(parse_rule(one));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
}

// The full path an open descriptor refers to.
std::string fd_path(int fd) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n < 0) return "?";
  std::string p(target, static_cast<size_t>(n));
  const std::string deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  return p;
}

std::string last_component(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends every byte to the record, whatever the count of one call.
void put_record(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(seam().record_fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

struct fd_facts {
  unsigned long long ino = 0;
  bool directory = false;
};

fd_facts facts_of(int fd) {
  fd_facts f;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    f.ino = static_cast<unsigned long long>(st.st_ino);
    f.directory = S_ISDIR(st.st_mode);
  }
  return f;
}

// A path as the process gave it, made full with the working directory.
std::string full_path(const char* path) {
  if (path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// The record of operation number k (done, with the result bytes), if it is
// one that a power cut may keep or lose. Writes are recorded by fault_wrote.
void record_done(long k, fault_op op, int fd, const char* path, long bytes) {
  const std::string head = std::to_string(k) + " ";
  switch (op) {
    case fault_op::open:
      if (fd >= 0 && bytes == 1)
        put_record(head + "create " + std::to_string(facts_of(fd).ino) + " " + seam().current + "\n");
      break;
    case fault_op::truncate:
      if (bytes >= 0)
        put_record(head + "truncate " + std::to_string(facts_of(fd).ino) + " " + std::to_string(bytes) + " " +
                   seam().current + "\n");
      break;
    case fault_op::sync:
      if (bytes == 0) {
        const fd_facts f = facts_of(fd);
        put_record(head + "sync " + std::to_string(f.ino) + (f.directory ? " d " : " f ") + seam().current + "\n");
      }
      break;
    case fault_op::remove:
      if (bytes == 0 && path) put_record(head + "remove " + full_path(path) + "\n");
      break;
    default:
      break;
  }
}

bool matches(fault_rule& r, fault_op op) {
  if (!r.any_op && r.op != op) return false;
  if (!r.name.empty() && r.name != last_component(seam().current)) return false;
  ++r.seen;
  return r.nth == 0 || r.seen == r.nth;
}

}  // namespace

bool fault_allow(fault_op op, int fd, const char* path) {
  load();
  seam_state& s = seam();
  s.current = path ? std::string(path) : fd_path(fd);
  for (fault_rule& r : s.rules) {
    if (r.action != fault_action::fail || !matches(r, op)) continue;
    ++s.ops;
    if (s.trace_fd >= 0) {
      std::string line = std::string("failed ") + op_name(op) + " " + s.current + "\n";
      (void)!::write(s.trace_fd, line.data(), line.size());
    }
    errno = EIO;
    return false;
  }
  return true;
}

void fault_done(fault_op op, int fd, const char* path, long bytes) {
  seam_state& s = seam();
  ++s.ops;
  // An open is traced by the file it made, so that relative names show in
  // full like every other operation's.
  if (op == fault_op::open && fd >= 0) s.current = fd_path(fd);
  else if (path) s.current = path;
  if (s.trace_fd >= 0) {
    std::string line = std::string(op_name(op)) + " " + s.current;
    if (op == fault_op::write || op == fault_op::truncate || op == fault_op::read) line += " " + std::to_string(bytes);
    if (op == fault_op::open && fd < 0) line += " failed";
    line += "\n";
    (void)!::write(s.trace_fd, line.data(), line.size());
  }
  if (s.record_fd >= 0) record_done(s.ops, op, fd, path, bytes);
  if (s.tear_pending) ::raise(SIGKILL);
  for (fault_rule& r : s.rules) {
    if (r.action == fault_action::fail || r.action == fault_action::tear || r.action == fault_action::cut_short ||
        !matches(r, op))
      continue;
    if (r.action == fault_action::kill) ::raise(SIGKILL);
    if (r.action == fault_action::stop) ::raise(SIGSTOP);
  }
}

size_t fault_write_size(int fd, size_t want) {
  seam_state& s = seam();
  for (fault_rule& r : s.rules) {
    if ((r.action != fault_action::tear && r.action != fault_action::cut_short) || !matches(r, fault_op::write))
      continue;
    if (r.action == fault_action::tear) s.tear_pending = true;
    if (r.keep >= 0) return std::min(want, static_cast<size_t>(r.keep));
    // Up to the last page boundary the write crosses, as a fatal signal
    // stops a write to a regular file; nothing when it crosses none.
    const off_t end = ::lseek(fd, 0, SEEK_END);
    const uint64_t at = (::fcntl(fd, F_GETFL) & O_APPEND) ? static_cast<uint64_t>(end)
                                                           : static_cast<uint64_t>(::lseek(fd, 0, SEEK_CUR));
    const uint64_t boundary = (at + want) / 4096 * 4096;
    return boundary > at ? static_cast<size_t>(boundary - at) : 0;
  }
  return want;
}

void fault_wrote(int fd, const void* data, size_t n, int64_t offset) {
  seam_state& s = seam();
  if (s.record_fd < 0 || offset < 0) return;
  // The write under way is the next operation fault_done counts.
  put_record(std::to_string(s.ops + 1) + " write " + std::to_string(facts_of(fd).ino) + " " +
             std::to_string(offset) + " " + std::to_string(n) + " " + fd_path(fd) + "\n" +
             std::string(static_cast<const char*>(data), n) + "\n");
}
