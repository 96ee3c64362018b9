// Measures zor2file beside the floors a user compares it with, in rounds
// that take turns, on each file system asked for:
//
//   board     a board's base: 100,000 messages of 1.5 to 2.5 KB of text (cut
//             from the project's synthetic text, seed 22), every third body
//             compressed, the even-numbered half to SYSOP (about 100 MB out);
//   short     1,000,000 short plain messages, all to SYSOP (about 69 MB out);
//   idle-1M   a run that finds nothing new among 1,000,000 index records;
//   idle-100k the same among 100,000;
//   start     process start: zor2file --version.
//
// The floor of an export is one process of this program's own (bare I/O):
// it reads the three base files whole and writes as many bytes as the
// export's output holds, both in 128 KiB transfers, with the fsyncs the
// commit spends on that kind of run (see below). The floor of an idle run is
// cat of the index (its process start counted, as zor2file's is); start is
// shown beside /bin/true's, a program that loads the C library alone.
//
// Each export runs in the state a board's daily run meets: the output holds
// the last run's messages and a settled journal record names it and the
// pointer's value (made by a first run over message 1 alone, the output,
// pointer and journal put back in place before every run). Its budget is
// four syncs (record, output, pointer, settle); the system calls of one run
// of each build are counted with strace, and a count that differs is shown.
//
// A round runs every shape once for each zor2file given and once for its
// floor, one after the other; a ratio is taken within its round, and the
// table gives the median of the rounds' ratios beside the median times.
// Short runs (idle, start) are taken as the best of several runs within the
// round. Peak memory is the largest ru_maxrss of the export's runs. The
// bases are written just before they are read: the page cache is warm.
//
// Usage: export_bench [--rounds=N] [--fs=DIR]... [--shapes=a,b,...] [ZOR2FILE...]
//   default: 7 rounds; /dev/shm (when tmpfs) and $TMPDIR (or /tmp); all
//   shapes; the zor2file of this build. Several binaries are measured side
//   by side, in turn within each round.
// Internal: export_bench --floor-io OUT_BYTES SYNCS DIR FILE... (the floor).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base_writer.h"
#include "fs_helpers.h"
#include "lzhuf_test_support.h"

using namespace testing_support;

namespace {

constexpr size_t IO_BLOCK = size_t{128} << 10;
constexpr int EXPORT_SYNCS = 4;  // record, output, pointer, settle

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "export_bench: %s\n", what.c_str());
  std::exit(1);
}

// ---- the floor process ----------------------------------------------------

// Reads each file whole, writes out_bytes to DIR/floor.out (made empty by
// the caller) in IO_BLOCK appends, and spends syncs fsyncs: the record
// before the output, the output, then the pointer and the settle.
int floor_io(int argc, char** argv) {
  if (argc < 5) return 2;
  const uint64_t out_bytes = std::strtoull(argv[2], nullptr, 10);
  const int syncs = std::atoi(argv[3]);
  const std::string dir = argv[4];
  static char buf[IO_BLOCK];
  for (int i = 5; i < argc; ++i) {
    int fd = open(argv[i], O_RDONLY);
    if (fd < 0) return 1;
    while (read(fd, buf, sizeof buf) > 0) {
    }
    close(fd);
  }
  auto small_sync = [&](const char* name, size_t n) {
    int fd = open((dir + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0 || pwrite(fd, buf, n, 0) != static_cast<ssize_t>(n) || fsync(fd) != 0) std::exit(1);
    close(fd);
  };
  int left = syncs;
  if (left > 1) {
    small_sync("floor.journal", 87);
    --left;
  }
  int fd = open((dir + "/floor.out").c_str(), O_WRONLY | O_APPEND);
  if (fd < 0) return 1;
  for (uint64_t at = 0; at < out_bytes; at += IO_BLOCK) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(IO_BLOCK, out_bytes - at));
    if (write(fd, buf, n) != static_cast<ssize_t>(n)) return 1;
  }
  if (left > 0) {
    if (fsync(fd) != 0) return 1;
    --left;
  }
  close(fd);
  for (int k = 0; left > 0; ++k, --left) small_sync(k % 2 == 0 ? "floor.ptr" : "floor.journal", k % 2 ? 87 : 10);
  return 0;
}

// ---- running programs -----------------------------------------------------

struct run_figures {
  double seconds = 0;
  long peak_kib = 0;
  int status = -1;
};

// Runs argv in dir, its standard output to out_path, and waits for it.
run_figures run_timed(const std::vector<std::string>& argv, const std::string& dir, const std::string& out_path) {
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

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Writes bytes over the file at path in place (its inode kept), cut to them.
void put_in_place(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0 || pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()) ||
      ftruncate(fd, static_cast<off_t>(bytes.size())) != 0)
    die("cannot write " + path);
  close(fd);
}

void cut_to(const std::string& path, uint64_t length) {
  if (truncate(path.c_str(), static_cast<off_t>(length)) != 0) die("cannot cut " + path);
}

// System calls of one run by kind, from strace -c -f; empty when strace
// cannot run.
std::map<std::string, long> count_syscalls(const std::vector<std::string>& argv, const std::string& dir) {
  const std::string counts = dir + "/strace.txt";
  std::vector<std::string> traced = {"/usr/bin/strace", "-f", "-c", "-o", counts};
  traced.insert(traced.end(), argv.begin(), argv.end());
  std::map<std::string, long> calls;
  if (access(traced[0].c_str(), X_OK) != 0) return calls;
  run_figures f = run_timed(traced, dir, dir + "/strace.stdout");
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
std::string file_system_of(const std::string& path, std::string* type_out = nullptr) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line, best_mount, best, best_type;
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
      best_type = type;
      best = type + " on " + source + " (mounted at " + mount + ")";
    }
  }
  if (type_out) *type_out = best_type;
  return best.empty() ? "unknown" : best;
}

// ---- the bases ------------------------------------------------------------

enum class shape_kind { board, short_msgs, idle, start };

struct shape {
  const char* name;
  shape_kind kind;
  uint32_t records;  // the shape's messages or index records
  int reps;          // runs per round, the best taken
};

// Streams a base to stem's files in a child (the parent stays small):
// message 1, a short one to SYSOP that the first run exports, then the
// shape's messages numbered from 2. An idle shape has index records only,
// numbered from 1, that no run reads past.
void build(const std::string& stem, const shape& s) {
  pid_t pid = fork();
  if (pid == 0) {
    std::ofstream zid(stem + ".ZID", std::ios::binary), zhd(stem + ".ZHD", std::ios::binary),
        zdt(stem + ".ZDT", std::ios::binary);
    // The pieces of the board's bodies: 1.5 to 2.5 KB of the text, each kept
    // plain and compressed.
    std::vector<std::string> plain, packed;
    if (s.kind == shape_kind::board) {
      const lzhuf_test::bytes text = lzhuf_test::synthetic_text(size_t{1} << 20, 22);
      for (size_t j = 0; j < 500; ++j) {
        const size_t length = 1536 + (j * 389) % 1024;
        plain.emplace_back(reinterpret_cast<const char*>(text.data()) + j * 2048, length);
        packed.push_back(lzhuf_body(plain.back()));
      }
    }
    const std::string short_body(50, 'x');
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
    auto add = [&](test_message m) {
      m.hdr_offset = hdr_at + static_cast<uint32_t>(chunk.zhd.size());
      m.data_offset = data_at + static_cast<uint32_t>(chunk.zdt.size());
      uint32_t rel = 0;
      for (test_dfield& d : m.dfields) {
        d.offset = rel;
        rel += static_cast<uint32_t>(d.data.size());
      }
      append_message(chunk, m);
    };
    if (s.kind == shape_kind::idle) {
      for (uint32_t n = 1; n <= s.records; ++n) {
        std::string rec(20, '\0');
        rec.replace(12, 4, le32(n));
        chunk.zid += rec;
        if (chunk.zid.size() >= (size_t{1} << 20)) flush();
      }
    } else {
      add(plain_message(1, "SYSOP", "The first message", {"The first body."}));
      for (uint32_t i = 0; i < s.records; ++i) {
        const uint32_t n = i + 2;
        if (s.kind == shape_kind::short_msgs) {
          add(plain_message(n, "SYSOP", "Message " + std::to_string(n), {short_body}));
        } else {
          test_message m;
          m.number = n;
          m.fields = {recipient(n % 2 == 0 ? "SYSOP" : "SOMEONE ELSE"), subject("Message " + std::to_string(n))};
          const size_t j = i % plain.size();
          m.dfields.push_back(text_dfield(n % 3 == 0 ? packed[j] : plain_body(plain[j])));
          add(m);
        }
        if (chunk.zid.size() >= (size_t{1} << 18) || chunk.zdt.size() >= (size_t{8} << 20)) flush();
      }
    }
    flush();
    _exit(zid && zhd && zdt ? 0 : 1);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) die("cannot build the base " + stem);
}

// ---- one shape on one file system -----------------------------------------

// The state one binary's runs start from, in a directory of its own.
struct binary_state {
  std::string bin;
  std::string dir;
  std::string ptr, journal;  // the bytes put back before each run
  uint64_t out_length = 0;   // the output's length before each run
  uint64_t out_after = 0;    // and after the run
  std::vector<double> seconds, ratios;
  long peak_kib = 0;
  std::map<std::string, long> calls;
};

struct shape_result {
  std::vector<binary_state> bins;
  std::vector<double> floor_seconds;
  std::string floor_what;
};

std::vector<std::string> export_argv(const binary_state& b) { return {b.bin, "x.ctl"}; }

// Puts back the state the first run left: pointer and journal in place,
// the output cut to its length then.
void restore(const binary_state& b) {
  put_in_place(b.dir + "/SYSOP.PTR", b.ptr);
  put_in_place(b.dir + "/SYSOP.PTR-journal", b.journal);
  cut_to(b.dir + "/out.txt", b.out_length);
}

run_figures run_checked(const std::vector<std::string>& argv, const std::string& dir) {
  run_figures f = run_timed(argv, dir, dir + "/stdout.txt");
  if (f.status != 0 || file_size(dir + "/stdout.txt") != 0)
    die(argv[0] + " failed (status " + std::to_string(f.status) + "): " + read_file(dir + "/stdout.txt"));
  return f;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct bench_setup {
  int rounds = 7;
  std::vector<std::string> file_systems;
  std::vector<std::string> bins;
  std::string self;
};

// Sets up each binary's directory for a shape, over the base at stem.
void prepare_binaries(const bench_setup& setup, const temp_dir& d, const shape& s, shape_result& res) {
  const std::string stem = d / "BASE";
  for (size_t k = 0; k < setup.bins.size(); ++k) {
    binary_state b;
    b.bin = setup.bins[k];
    b.dir = d / ("run" + std::to_string(k));
    if (mkdir(b.dir.c_str(), 0755) != 0) die("cannot make " + b.dir);
    write_file(b.dir + "/x.ctl", stem + "\nSYSOP\nout.txt\n");
    if (s.kind == shape_kind::idle) {
      write_file(b.dir + "/SYSOP.PTR", le32(s.records) + le32(s.records) + le16(0xFD));
    } else if (s.kind != shape_kind::start) {
      // The first run exports message 1 alone, from an index of its record.
      // (Its first record only is read here: this process stays small.)
      std::string first(20, '\0');
      int fd = open((stem + ".ZID").c_str(), O_RDONLY);
      if (fd < 0 || pread(fd, first.data(), first.size(), 0) != 20) die("cannot read the index");
      close(fd);
      rename((stem + ".ZID").c_str(), (stem + ".ZID.all").c_str());
      write_file(stem + ".ZID", first);
      run_checked(export_argv(b), b.dir);
      unlink((stem + ".ZID").c_str());
      rename((stem + ".ZID.all").c_str(), (stem + ".ZID").c_str());
      b.ptr = read_file(b.dir + "/SYSOP.PTR");
      b.journal = read_file(b.dir + "/SYSOP.PTR-journal");
      b.out_length = file_size(b.dir + "/out.txt");
    }
    res.bins.push_back(std::move(b));
  }
}

// One round of a shape: each binary, then the floor.
void run_round(const bench_setup& setup, const temp_dir& d, const shape& s, shape_result& res) {
  const std::string stem = d / "BASE";
  std::vector<double> times;
  for (binary_state& b : res.bins) {
    double best = 0;
    for (int rep = 0; rep < s.reps; ++rep) {
      run_figures f;
      if (s.kind == shape_kind::start) {
        f = run_timed({b.bin, "--version"}, b.dir, "/dev/null");
        if (f.status != 0) die(b.bin + " --version failed");
      } else {
        if (s.kind != shape_kind::idle) restore(b);
        f = run_checked(export_argv(b), b.dir);
      }
      if (rep == 0 || f.seconds < best) best = f.seconds;
      if (s.kind != shape_kind::start) b.peak_kib = std::max(b.peak_kib, f.peak_kib);
    }
    const uint64_t after = file_size(b.dir + "/out.txt");
    if (b.out_after != 0 && after != b.out_after) die(b.bin + ": the output's length changed between rounds");
    b.out_after = after;
    if (res.bins.size() > 1 && &b != &res.bins[0] && after != res.bins[0].out_after)
      die(b.bin + ": its output's length differs from " + res.bins[0].bin + "'s");
    times.push_back(best);
    b.seconds.push_back(best);
  }
  double floor_best = 0;
  for (int rep = 0; rep < s.reps; ++rep) {
    run_figures f;
    if (s.kind == shape_kind::start) {
      f = run_timed({"/bin/true"}, d.path, "/dev/null");
      res.floor_what = "/bin/true";
    } else if (s.kind == shape_kind::idle) {
      f = run_timed({"/bin/cat", stem + ".ZID"}, d.path, "/dev/null");
      res.floor_what = "cat of the index";
    } else {
      const binary_state& b = res.bins[0];
      put_in_place(d / "floor.out", "");
      const uint64_t out_bytes = b.out_after - b.out_length;
      f = run_timed({setup.self, "--floor-io", std::to_string(out_bytes), std::to_string(EXPORT_SYNCS), d.path,
                     stem + ".ZID", stem + ".ZHD", stem + ".ZDT"},
                    d.path, "/dev/null");
      res.floor_what = "bare I/O, " + std::to_string(EXPORT_SYNCS) + " fsyncs";
    }
    if (f.status != 0) die("the floor failed");
    if (rep == 0 || f.seconds < floor_best) floor_best = f.seconds;
  }
  res.floor_seconds.push_back(floor_best);
  for (binary_state& b : res.bins) b.ratios.push_back(b.seconds.back() / floor_best);
}

void count_calls(const shape& s, shape_result& res) {
  for (binary_state& b : res.bins) {
    if (s.kind == shape_kind::start) {
      b.calls = count_syscalls({b.bin, "--version"}, b.dir);
      continue;
    }
    if (s.kind != shape_kind::idle) restore(b);
    b.calls = count_syscalls(export_argv(b), b.dir);
  }
}

long syncs_of(const std::map<std::string, long>& calls) {
  long n = 0;
  for (const char* k : {"fsync", "fdatasync", "syncfs", "sync_file_range"}) {
    auto it = calls.find(k);
    if (it != calls.end()) n += it->second;
  }
  return n;
}

std::string ms(double s) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", s * 1e3);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--floor-io") == 0) return floor_io(argc, argv);
  bench_setup setup;
  setup.self = "/proc/self/exe";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) setup.self.assign(self, static_cast<size_t>(n));
  std::string shapes_wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) setup.rounds = std::max(1, std::atoi(a.c_str() + 9));
    else if (a.rfind("--fs=", 0) == 0) setup.file_systems.push_back(a.substr(5));
    else if (a.rfind("--shapes=", 0) == 0) shapes_wanted = "," + a.substr(9) + ",";
    else if (a.rfind("--", 0) == 0) die("unknown option " + a);
    else {
      // Runs start in directories of their own: the path made absolute.
      char* full = realpath(a.c_str(), nullptr);
      if (!full) die("no binary " + a);
      setup.bins.push_back(full);
      std::free(full);
    }
  }
  if (setup.bins.empty()) setup.bins.push_back(ZOR2FILE_BIN);
  if (setup.file_systems.empty()) {
    std::string type;
    file_system_of("/dev/shm", &type);
    if (type == "tmpfs") setup.file_systems.push_back("/dev/shm");
    const char* tmp = std::getenv("TMPDIR");
    setup.file_systems.push_back(tmp && *tmp ? tmp : "/tmp");
  }
  const shape shapes[] = {
      {"board", shape_kind::board, 100000, 1},
      {"short", shape_kind::short_msgs, 1000000, 1},
      {"idle-1M", shape_kind::idle, 1000000, 5},
      {"idle-100k", shape_kind::idle, 100000, 9},
      {"start", shape_kind::start, 0, 15},
  };
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("cores: %ld, load average at the start: %.2f %.2f %.2f; %d rounds\n", sysconf(_SC_NPROCESSORS_ONLN),
              load[0], load[1], load[2], setup.rounds);
  for (size_t k = 0; k < setup.bins.size(); ++k) std::printf("binary %zu: %s\n", k, setup.bins[k].c_str());
  std::printf("%-10s %-6s %10s", "shape", "fs", "floor ms");
  for (size_t k = 0; k < setup.bins.size(); ++k) std::printf(" | %9s %7s %7s", ("ms " + std::to_string(k)).c_str(),
                                                              "ratio", "peak");
  std::printf("  floor, out, syncs per run\n");
  std::fflush(stdout);
  for (const std::string& fs : setup.file_systems) {
    std::string type;
    file_system_of(fs, &type);
    for (const shape& s : shapes) {
      if (!shapes_wanted.empty() && shapes_wanted.find(std::string(",") + s.name + ",") == std::string::npos)
        continue;
      if (s.kind == shape_kind::start && &fs != &setup.file_systems.front()) continue;
      temp_dir d(fs);
      if (s.kind != shape_kind::start) build(d / "BASE", s);
      shape_result res;
      prepare_binaries(setup, d, s, res);
      for (int r = 0; r < setup.rounds; ++r) run_round(setup, d, s, res);
      count_calls(s, res);
      std::printf("%-10s %-6s %10s", s.name, s.kind == shape_kind::start ? "-" : type.c_str(),
                  ms(median(res.floor_seconds)).c_str());
      for (const binary_state& b : res.bins) {
        char peak[32] = "-";
        if (b.peak_kib) std::snprintf(peak, sizeof peak, "%.1fM", static_cast<double>(b.peak_kib) / 1024.0);
        std::printf(" | %9s %6.2fx %7s", ms(median(b.seconds)).c_str(), median(b.ratios), peak);
      }
      std::printf("  %s", res.floor_what.c_str());
      const binary_state& b0 = res.bins[0];
      if (b0.out_after > b0.out_length) std::printf(", %.1f MB out", static_cast<double>(b0.out_after - b0.out_length) / 1e6);
      if (s.kind != shape_kind::start) {
        std::printf(", syncs");
        for (const binary_state& b : res.bins)
          std::printf(" %s", b.calls.empty() ? "?" : std::to_string(syncs_of(b.calls)).c_str());
        const long want = s.kind == shape_kind::idle ? 0 : EXPORT_SYNCS;
        for (const binary_state& b : res.bins)
          if (!b.calls.empty() && syncs_of(b.calls) != want) std::printf(" (the budget is %ld)", want);
      }
      std::printf("\n");
      std::fflush(stdout);
    }
  }
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("load average at the end: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("ms: median of the rounds' times (each the best of its runs in the round); ratio: the median\n"
              "of the rounds' ratios to the floor; peak: the largest ru_maxrss of the export's runs\n");
  return 0;
}
