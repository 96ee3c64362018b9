// Measures the export beside the bare I/O of the same bytes, in one run:
//
//   the 2 KB base     100,000 index records, the pointer at 90,000; the
//                     10,000 messages above it (2 KB bodies) are examined,
//                     the half addressed to SYSOP exported;
//   the short base    1,000,000 records of 60-byte bodies, every one
//                     examined, the half addressed to SYSOP exported.
//
// For each base, for a run that exports its messages and for one that
// exports its last message only: the real zor2file's time (best of three
// runs), the bare I/O's time on the same file system (the index read whole
// and the header and data files from the first examined message to their
// ends, in 64 KiB reads; the same output bytes written to a new file in
// 64 KiB writes; one fsync), their ratio, the system calls per examined
// message by kind (counted by strace -c -f in a run of their own) and the
// peak resident memory. Then zorinfo check and list over the short base:
// time and peak memory.
//
// The bases are written just before they are read, so every figure is taken
// with the page cache warm. Heavy work (building a base, the bare I/O) runs
// in a child process: a program's peak memory counts the pages of the
// process it was forked from, so this one stays small.
//
// Usage: export_bench [ZOR2FILE [ZORINFO]]; TMPDIR chooses the file system.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base_writer.h"
#include "fs_helpers.h"

using namespace testing_support;

namespace {

constexpr size_t IO_BLOCK = size_t{64} << 10;

struct base_spec {
  const char* name;
  uint32_t records;
  uint32_t pointer;  // records up to this number are passed over unread
  size_t body_bytes;
};

// Builds the base in a child, streaming it to the files: records at or
// below the pointer have an index record only (the walk never reads their
// header); every other record is a message with one plain body, to SYSOP
// when its number is even, else to someone else.
void build(const std::string& stem, const base_spec& b) {
  pid_t pid = fork();
  if (pid == 0) {
    std::ofstream zid(stem + ".ZID", std::ios::binary), zhd(stem + ".ZHD", std::ios::binary),
        zdt(stem + ".ZDT", std::ios::binary);
    std::string text;
    while (text.size() < b.body_bytes) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(b.body_bytes);
    uint32_t hdr_at = 0, data_at = 0;
    base_image chunk;
    auto flush = [&] {
      zid << chunk.zid;
      zhd << chunk.zhd;
      zdt << chunk.zdt;
      hdr_at += static_cast<uint32_t>(chunk.zhd.size());
      data_at += static_cast<uint32_t>(chunk.zdt.size());
      chunk = {};
    };
    for (uint32_t n = 1; n <= b.records; ++n) {
      if (n <= b.pointer) {
        std::string rec(20, '\0');
        rec.replace(12, 4, le32(n));
        chunk.zid += rec;
      } else {
        test_message m =
            plain_message(n, n % 2 == 0 ? "SYSOP" : "SOMEONE ELSE", "Message " + std::to_string(n), {text});
        m.hdr_offset = hdr_at + static_cast<uint32_t>(chunk.zhd.size());
        m.data_offset = data_at + static_cast<uint32_t>(chunk.zdt.size());
        m.dfields[0].offset = 0;
        append_message(chunk, m);
      }
      if (chunk.zid.size() >= (size_t{1} << 20)) flush();
    }
    flush();
    _exit(zid && zhd && zdt ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "export_bench: cannot build the base %s\n", stem.c_str());
    std::exit(1);
  }
}

struct run_figures {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

// Runs argv in dir, its standard output to out_path, and waits for it.
run_figures run_program_timed(const std::vector<std::string>& argv, const std::string& dir,
                              const std::string& out_path) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
    dup2(fd, 1);
    close(fd);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  run_figures f;
  f.seconds = std::chrono::duration<double>(t1 - t0).count();
  f.peak_kib = ru.ru_maxrss;
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return f;
}

uint32_t le32_at(const std::string& path, uint64_t offset) {
  uint8_t b[4] = {};
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0 || pread(fd, b, 4, static_cast<off_t>(offset)) != 4) {
    std::fprintf(stderr, "export_bench: cannot read %s\n", path.c_str());
    std::exit(1);
  }
  close(fd);
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

uint64_t file_size(const std::string& path) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<uint64_t>(f.tellg()) : 0;
}

// The bare I/O of a run, timed in a child: reads the index whole and the
// header and data files from the given offsets to their ends, then writes
// the bytes of out_path (loaded before the clock starts) to a new file, and
// syncs it once. Returns seconds; read_bytes gets what it read.
double bare_io(const std::string& stem, uint64_t hdr_from, uint64_t data_from, const std::string& out_path,
               const std::string& bare_path, uint64_t& read_bytes) {
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) std::exit(1);
  pid_t pid = fork();
  if (pid == 0) {
    const std::string out = read_file(out_path);
    std::vector<char> buf(IO_BLOCK);
    auto t0 = std::chrono::steady_clock::now();
    double total = 0;
    for (auto [ext, from] : {std::pair{".ZID", uint64_t{0}}, {".ZHD", hdr_from}, {".ZDT", data_from}}) {
      int fd = open((stem + ext).c_str(), O_RDONLY);
      if (fd < 0 || lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) _exit(1);
      ssize_t n;
      while ((n = read(fd, buf.data(), buf.size())) > 0) total += static_cast<double>(n);
      close(fd);
    }
    int fd = open(bare_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(1);
    for (size_t at = 0; at < out.size(); at += IO_BLOCK) {
      const size_t n = std::min(IO_BLOCK, out.size() - at);
      if (write(fd, out.data() + at, n) != static_cast<ssize_t>(n)) _exit(1);
    }
    if (fsync(fd) != 0) _exit(1);
    close(fd);
    auto t1 = std::chrono::steady_clock::now();
    double result[2] = {std::chrono::duration<double>(t1 - t0).count(), total};
    if (write(pipe_fd[1], result, sizeof result) != static_cast<ssize_t>(sizeof result)) _exit(1);
    _exit(0);
  }
  close(pipe_fd[1]);
  double result[2] = {0, 0};
  const bool got = read(pipe_fd[0], result, sizeof result) == static_cast<ssize_t>(sizeof result);
  close(pipe_fd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!got || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "export_bench: the bare I/O failed\n");
    std::exit(1);
  }
  unlink(bare_path.c_str());
  read_bytes = static_cast<uint64_t>(result[1]);
  return result[0];
}

// System calls of one run by kind, from strace -c -f; empty when strace
// cannot run.
std::map<std::string, long> count_syscalls(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string counts = dir + "/strace.txt";
  std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-o", counts};
  traced.insert(traced.end(), argv.begin(), argv.end());
  std::map<std::string, long> calls;
  if (access(traced[0].c_str(), X_OK) != 0) return calls;
  run_figures f = run_program_timed(traced, dir, dir + "/strace.stdout");
  if (f.status != 0) return calls;
  std::istringstream in(read_file(counts));
  std::string line;
  bool table = false;
  while (std::getline(in, line)) {
    if (line.rfind("------", 0) == 0) {
      table = true;
      continue;
    }
    if (!table) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    if (w.size() < 5 || w.back() == "total") continue;
    calls[w.back()] = std::atol(w[3].c_str());
  }
  unlink(counts.c_str());
  return calls;
}

// The file system that holds path: its type and source, from mountinfo.
std::string file_system_of(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_mount, best;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string id, parent, dev, root, mount;
    w >> id >> parent >> dev >> root >> mount;
    const size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source;
    tail >> type >> source;
    const bool under = path.compare(0, mount.size(), mount) == 0 &&
                       (mount == "/" || path.size() == mount.size() || path[mount.size()] == '/');
    if (under && mount.size() >= best_mount.size()) {
      best_mount = mount;
      best = type + " on " + source + " (mounted at " + mount + ")";
    }
  }
  return best.empty() ? "unknown" : best;
}

std::string mib(long kib) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f MiB", static_cast<double>(kib) / 1024.0);
  return b;
}

void export_figures(const std::string& zor2file, const temp_dir& d, const base_spec& b, uint32_t pointer,
                    uint64_t examined, uint64_t hdr_from, uint64_t data_from, const char* what) {
  const std::string stem = d / "BASE";
  write_file(d / "x.ctl", "BASE\nSYSOP\nout.txt\n");
  const std::vector<std::string> argv = {zor2file, "x.ctl"};
  auto prepare = [&] {
    unlink((d / "out.txt").c_str());
    write_file(d / "SYSOP.PTR", le32(pointer) + le32(pointer) + le16(0xFD));
  };
  run_figures best;
  long peak = 0;
  for (int i = 0; i < 3; ++i) {
    prepare();
    run_figures f = run_program_timed(argv, d.path, d / "zor2file.stdout");
    if (f.status != 0 || file_size(d / "zor2file.stdout") != 0) {
      std::fprintf(stderr, "export_bench: zor2file failed (status %d): %s\n", f.status,
                   read_file(d / "zor2file.stdout").c_str());
      std::exit(1);
    }
    if (i == 0 || f.seconds < best.seconds) best = f;
    peak = std::max(peak, f.peak_kib);
  }
  const uint64_t out_bytes = file_size(d / "out.txt");
  uint64_t read_bytes = 0;
  const double bare = bare_io(stem, hdr_from, data_from, d / "out.txt", d / "bare.txt", read_bytes);
  prepare();
  const std::map<std::string, long> calls = count_syscalls(argv, d.path);

  std::printf("%s: %s\n", b.name, what);
  std::printf("  examined %llu, output %.1f MB\n", static_cast<unsigned long long>(examined), out_bytes / 1e6);
  std::printf("  export    %9.4f s (best of 3)   peak memory %s\n", best.seconds, mib(peak).c_str());
  std::printf("  bare I/O  %9.4f s (read %.1f MB, wrote %.1f MB in 64 KiB writes, one fsync)\n", bare,
              read_bytes / 1e6, out_bytes / 1e6);
  std::printf("  ratio     %9.2f x\n", best.seconds / bare);
  if (calls.empty()) {
    std::printf("  system calls: strace not available\n");
  } else {
    std::vector<std::pair<long, std::string>> by_count;
    long total = 0;
    for (const auto& [name, n] : calls) {
      by_count.push_back({n, name});
      total += n;
    }
    std::sort(by_count.rbegin(), by_count.rend());
    std::printf("  system calls per examined message: %.4f in all (%ld calls)", static_cast<double>(total) / examined,
                total);
    // The kinds by count, three to a line: per examined message (calls).
    for (size_t i = 0; i < by_count.size(); ++i) {
      const std::string n = "(" + std::to_string(by_count[i].first) + ")";
      std::printf("%s%-15s %9.4f %-10s", i % 3 == 0 ? "\n    " : "  ", by_count[i].second.c_str(),
                  static_cast<double>(by_count[i].first) / examined, n.c_str());
    }
    std::printf("\n");
  }
  std::fflush(stdout);
}

void zorinfo_figures(const std::string& zorinfo, const temp_dir& d) {
  for (const char* command : {"check", "list"}) {
    run_figures f = run_program_timed({zorinfo, command, "BASE"}, d.path, "/dev/null");
    std::printf("  zorinfo %-5s %8.3f s   peak memory %s%s\n", command, f.seconds, mib(f.peak_kib).c_str(),
                f.status == 0 ? "" : "   (exit status not 0)");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zor2file = argc > 1 ? argv[1] : ZOR2FILE_BIN;
  const std::string zorinfo = argc > 2 ? argv[2] : ZORINFO_BIN;
  const base_spec bases[] = {
      {"the 2 KB base (100,000 records, 2,000-byte bodies)", 100000, 90000, 2000},
      {"the short base (1,000,000 records, 60-byte bodies)", 1000000, 0, 60},
  };
  std::printf("cores: %ld\n", sysconf(_SC_NPROCESSORS_ONLN));
  bool said_fs = false;
  for (const base_spec& b : bases) {
    temp_dir d;
    if (!said_fs) {
      std::printf("file system: %s, page cache warm\n", file_system_of(d.path).c_str());
      said_fs = true;
    }
    const std::string stem = d / "BASE";
    build(stem, b);
    const uint64_t examined = b.records - b.pointer;
    // The first examined message's header and data, and the last message's.
    const uint64_t first_rec = uint64_t{b.pointer} * 20;
    const uint32_t first_hdr = le32_at(stem + ".ZID", first_rec + 8);
    const uint32_t first_data = le32_at(stem + ".ZHD", first_hdr + 64);
    const uint32_t last_hdr = le32_at(stem + ".ZID", (uint64_t{b.records} - 1) * 20 + 8);
    const uint32_t last_data = le32_at(stem + ".ZHD", last_hdr + 64);
    export_figures(zor2file, d, b, b.pointer, examined, first_hdr, first_data,
                   (std::to_string(examined / 2) + " messages exported").c_str());
    export_figures(zor2file, d, b, b.records - 1, 1, last_hdr, last_data, "a single message exported");
    if (b.pointer == 0) zorinfo_figures(zorinfo, d);
  }
  return 0;
}
