// Proves that the output survives a real rotator, logrotate, rotating it
// between and during runs: every selected message once, whole, across the
// rotated files (decompressed) and the live one. Each rotation of the table
// (create; create + compress; create + compress + delaycompress; each run
// plainly and under `flock OUT`; copytruncate under flock; the example
// configuration the package ships) is tried two ways:
//
//   - made deterministic with the fault seam: the run is stopped after each
//     of its writes to the output, the rotation done, the run continued.
//     Plain rotations land there, between two writes of one run (also
//     between the pieces of a message larger than one write). A rotator
//     under flock started there waits for the run to end; and before the
//     next run, a rotator that holds the lock until /proc/locks shows the
//     run waiting for it rotates the file the run is about to write.
//     Nothing may be lost or doubled; the one thing allowed is the head of
//     a message larger than one write left at the end of a rotated file,
//     the whole message following at the start of the next.
//   - with real SIGKILLs at random moments of runs of the real binary,
//     while a rotator rotates at random moments, then one run to the end:
//     besides that head, a killed run may leave a piece of a message at the
//     end of a rotated file, and its uncounted messages again at the start
//     of the next file; nothing may be lost, nothing doubled within a file.
//     (A plain rotation that compresses at once is left out of both: it is
//     only safe under the flock. Without it the file the run holds is gone
//     by its commit, and nothing written to an unlinked file counts: the
//     run writes those messages again and again.)
//
// logrotate and strace are installed by scripts/install-deps.sh; where one
// is missing the tests that need it are skipped. ZOR_KILL_SEED=n gives the kills' seed.
//
// Besides the table: two rotations with delaycompress within one run, each
// between two of its writes, the second compressing the run's first file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "workers.h"

extern char** environ;

using namespace testing_support;

namespace {

// Rounds of the base: the first ROUND_ENDS[r] messages of the list. Each
// round's new messages take several writes of the run (4 MiB each), one of
// them a message larger than one write.
constexpr size_t ROUND_ENDS[] = {1500, 3000};
constexpr size_t BIG_BODY = size_t{5} << 19;  // two of these: 5 MiB, two writes
constexpr int KILL_SEQUENCES = 2;
constexpr int KILLS_PER_SEQUENCE = 8;
constexpr int MIN_DELAY_RANGE_US = 30000;
constexpr auto WAIT_LIMIT = std::chrono::seconds(60);  // tells a hang

struct rotator {
  const char* name;        // for the test's name: letters, digits and _
  const char* directives;  // the stanza besides its path, rotate and missingok
  bool under_flock;
  bool example = false;  // the stanza of contrib/logrotate/zor2file.conf instead
};

std::ostream& operator<<(std::ostream& os, const rotator& r) { return os << r.name; }

const rotator ROTATORS[] = {
    {"create", "create\n", false},
    {"create_flock", "create\n", true},
    {"compress", "create\ncompress\n", false},
    {"compress_flock", "create\ncompress\n", true},
    {"delaycompress", "create\ncompress\ndelaycompress\n", false},
    {"delaycompress_flock", "create\ncompress\ndelaycompress\n", true},
    {"copytruncate_flock", "copytruncate\n", true},
    {"example_flock", "", true, true},
};

// The program's path, from PATH and the system directories; "" when none.
std::string find_program(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    if (dir.empty()) continue;
    const std::string p = dir + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

struct tools {
  std::string logrotate, flock, gzip, sh;
};

const tools& found_tools() {
  static const tools t{find_program("logrotate"), find_program("flock"), find_program("gzip"),
                       find_program("sh")};
  return t;
}

// A helper program (not under ZOR_TEST_WRAPPER) started in dir, its
// standard output and error into log.
pid_t spawn_tool(const std::vector<std::string>& argv, const std::string& dir, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int wait_tool(pid_t pid) {
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Whether /proc/locks shows process pid waiting for a flock.
bool waiting_for_flock(pid_t pid) {
  std::ifstream in("/proc/locks");
  const std::string tag = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(in, line);)
    if (line.find("-> FLOCK") != std::string::npos && line.find(tag) != std::string::npos) return true;
  return false;
}

// Whether process pid has ended (not reaped: its waiter still sees it).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Polls /proc/locks until pid waits for a flock; false when it ends first,
// or after WAIT_LIMIT.
bool await_flock_wait(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!waiting_for_flock(pid)) {
    if (has_ended(pid) || std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The base: paged messages to SYSOP and ALICE, with a message to SYSOP
// larger than one write in each round, numbered in list order.
struct rotation_base {
  std::vector<test_message> messages;
  std::vector<bool> chosen;
  std::vector<std::string> texts;
  std::vector<uint32_t> big;  // numbers of the messages larger than one write
};

std::string big_body(uint32_t number, int body) {
  std::string s;
  for (int line = 0; s.size() < BIG_BODY; ++line)
    s += "big message " + std::to_string(number) + " body " + std::to_string(body) + " line " +
         std::to_string(line) + "\r\n";
  s.resize(BIG_BODY);
  return s;
}

const rotation_base& the_base() {
  static const rotation_base b = [] {
    rotation_base r;
    const auto paged = paged_messages(ROUND_ENDS[std::size(ROUND_ENDS) - 1], {"SYSOP", "ALICE", "SYSOP"}, "SYSOP");
    size_t round = 0;
    for (size_t i = 0; i < paged.size(); ++i) {
      sample_message m = paged[i];
      m.message.number = static_cast<uint32_t>(r.messages.size() + 1);
      r.messages.push_back(m.message);
      r.chosen.push_back(m.selected);
      r.texts.push_back(m.text);
      // A third of the way into each round.
      const size_t start = round ? ROUND_ENDS[round - 1] : 0;
      if (i == start + (ROUND_ENDS[round] - start) / 3) {
        const uint32_t n = static_cast<uint32_t>(r.messages.size() + 1);
        const std::vector<std::string> bodies = {big_body(n, 0), big_body(n, 1)};
        r.messages.push_back(plain_message(n, "SYSOP", "big " + std::to_string(n), bodies));
        r.chosen.push_back(true);
        r.texts.push_back(exported_text("big " + std::to_string(n), bodies));
        r.big.push_back(n);
      }
      if (i + 1 == ROUND_ENDS[round]) ++round;
    }
    return r;
  }();
  return b;
}

// How many messages the base holds in round (from 0): the paged ones and
// one large one for each round so far.
size_t round_end(size_t round) { return ROUND_ENDS[round] + round + 1; }

selection selection_to(const rotation_base& b, size_t count) {
  selection s;
  for (size_t i = 0; i < count; ++i)
    if (b.chosen[i]) {
      s.numbers.push_back(b.messages[i].number);
      s.texts.push_back(b.texts[i]);
    }
  return s;
}

void write_base_to(const std::string& stem, const rotation_base& b, size_t count) {
  write_base(stem, build_base({b.messages.begin(), b.messages.begin() + static_cast<ptrdiff_t>(count)}));
}

// The logrotate configuration for r rotating dir/out.txt.
std::string config_for(const rotator& r, const std::string& dir) {
  if (r.example) {
    std::string c = read_file(std::string(ZOR_SOURCE_DIR) + "/contrib/logrotate/zor2file.conf");
    const std::string shipped = "/home/sysop/mail/sysop.txt {";
    const size_t at = c.find(shipped);
    if (at == std::string::npos) return "";
    return c.replace(at, shipped.size(), dir + "/out.txt {");
  }
  return dir + "/out.txt {\n    rotate 1000\n    missingok\n" + r.directives + "}\n";
}

struct rotation_setup {
  const rotator* r = nullptr;
  std::string dir;
  std::string conf, state, log;
};

rotation_setup setup_rotation(const rotator& r, const temp_dir& d) {
  rotation_setup s{&r, d.path, d / "rotate.conf", d / "rotate.state", d / "rotate.log"};
  write_file(s.conf, config_for(r, d.path));
  return s;
}

// The rotation's command: `logrotate -f -s STATE CONF`, under `flock
// out.txt` for the rotators that take the lock; with hold set, the flock
// first holds the lock until a line can be read from the FIFO "go", after
// telling through the FIFO "held" that it has it.
std::vector<std::string> rotation_command(const rotation_setup& s, bool hold = false) {
  const tools& t = found_tools();
  std::vector<std::string> rot = {t.logrotate, "-f", "-s", s.state, s.conf};
  if (!s.r->under_flock) return rot;
  if (hold)
    return {t.flock, "out.txt", t.sh, "-c", "echo >held && read x <go && exec \"$@\"", "sh", t.logrotate,
            "-f", "-s", s.state, s.conf};
  rot.insert(rot.begin(), {t.flock, "out.txt"});
  return rot;
}

std::string rotation_log(const rotation_setup& s) {
  return file_exists(s.log) ? "\n  rotator's output:\n" + read_file(s.log) : "";
}

// The rotated files oldest first (out.txt.N ... out.txt.1, gzipped ones
// decompressed), then the live out.txt, as (name, bytes).
std::vector<std::pair<std::string, std::string>> output_files(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  int top = 0;
  for (int n = 1; n < 2000; ++n) {
    const std::string base = dir + "/out.txt." + std::to_string(n);
    if (file_exists(base) || file_exists(base + ".gz")) top = n;
  }
  for (int n = top; n >= 1; --n) {
    const std::string name = "out.txt." + std::to_string(n);
    const std::string path = dir + "/" + name;
    if (file_exists(path)) {
      files.emplace_back(name, read_file(path));
    } else if (file_exists(path + ".gz")) {
      const std::string plain = dir + "/.unzipped";
      const std::string cmd = "gzip -dc '" + path + ".gz' >'" + plain + "'";
      const pid_t pid = spawn_tool({found_tools().sh, "-c", cmd}, dir, dir + "/.gzip.log");
      const int rc = pid < 0 ? -1 : wait_tool(pid);
      files.emplace_back(name + ".gz", rc == 0 ? read_file(plain) : "(gzip -d failed)");
      unlink(plain.c_str());
    }
  }
  if (file_exists(dir + "/out.txt")) files.emplace_back("out.txt", read_file(dir + "/out.txt"));
  return files;
}

// What was found across the files, read against the selection.
struct files_verdict {
  std::string wrong;   // "" when every message is there once, as allowed
  int heads = 0;       // heads of a message larger than one write left in a rotated file
  int pieces = 0;      // other pieces at a rotated file's end (after a kill)
  int again = 0;       // messages written again at the start of a later file (after a kill)
  int files = 0;
};

// Each file holds whole messages in index order. A rotated file may end in
// a proper prefix of the message due next; the next file then starts with
// that message whole. With kills allowed, any message may be cut so, a file
// may start again with messages the file before already holds, and a
// rotated file may be only a fragment of such a message. No message may be
// missing, and the live file ends with the last.
files_verdict check_files(const std::vector<std::pair<std::string, std::string>>& files, const selection& sel,
                          const std::vector<uint32_t>& big, bool kills) {
  files_verdict v;
  v.files = static_cast<int>(files.size());
  const size_t n = sel.texts.size();
  size_t next = 0;
  auto whole_at = [&](const std::string& bytes, size_t pos, size_t j) {
    return bytes.compare(pos, sel.texts[j].size(), sel.texts[j]) == 0;
  };
  auto num = [&](size_t j) { return "message " + std::to_string(sel.numbers[j]); };
  for (size_t f = 0; f < files.size() && v.wrong.empty(); ++f) {
    const auto& [name, bytes] = files[f];
    const bool live = f + 1 == files.size() && name == "out.txt";
    size_t pos = 0;
    bool first = true;
    while (pos < bytes.size()) {
      if (next < n && whole_at(bytes, pos, next)) {
        pos += sel.texts[next++].size();
        first = false;
        continue;
      }
      size_t back = n;
      if (first && kills)
        for (size_t j = 0; j < next && back == n; ++j)
          if (whole_at(bytes, pos, j)) back = j;
      if (back < n) {
        v.again += static_cast<int>(next - back);
        next = back;
        continue;
      }
      const size_t rest = bytes.size() - pos;
      auto piece_of = [&](size_t j) {
        return rest < sel.texts[j].size() && sel.texts[j].compare(0, rest, bytes, pos, rest) == 0;
      };
      // A run killed while writing a message again (the pointer was still
      // before it), then rotated away: the rotated file is nothing but that
      // message's fragment, and the next file writes it again whole.
      bool earlier_piece = false;
      if (first && kills && !live)
        for (size_t j = 0; j < next && !earlier_piece; ++j) earlier_piece = piece_of(j);
      if (earlier_piece) {
        ++v.pieces;
        break;
      }
      const bool prefix = next < n && piece_of(next);
      const bool is_big = next < n && std::find(big.begin(), big.end(), sel.numbers[next]) != big.end();
      if (prefix && !live && (is_big || kills)) {
        ++(is_big ? v.heads : v.pieces);
        break;
      }
      v.wrong = name + ": at offset " + std::to_string(pos) + ", " + std::to_string(rest) +
                " bytes that are not " + (next < n ? num(next) + " whole" : "due: every message was there") +
                (prefix ? " (a piece of it)" : "");
      break;
    }
  }
  if (v.wrong.empty() && next != n) v.wrong = "the files end before " + num(next) + ": messages lost";
  if (!v.wrong.empty()) {
    v.wrong += "\n  files:";
    for (const auto& [name, bytes] : files) v.wrong += " " + name + " (" + std::to_string(bytes.size()) + " bytes)";
  }
  return v;
}

class RealRotator : public ::testing::TestWithParam<rotator> {
 protected:
  void SetUp() override {
    const tools& t = found_tools();
    if (t.logrotate.empty()) GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh installs it)";
    if (t.flock.empty() || t.gzip.empty() || t.sh.empty()) GTEST_SKIP() << "flock, gzip or sh is missing";
  }
};

// Runs the fault binary over the base's first count messages, stopped after
// each write to out.txt. With at_stops, a plain rotation is done at each
// stop, and a rotation under flock is started at the first stop, seen
// waiting for the run's lock, and ends after the run. With waiting, a
// rotator under flock holds the lock before the run starts, until the run
// waits for it, and rotates. Returns the number of rotations started.
int stopped_round(const rotation_setup& s, size_t count, bool at_stops, bool waiting) {
  const rotation_base& b = the_base();
  write_base_to(s.dir + "/MAIL", b, count);
  int rotations = 0;
  pid_t holding = -1, pending = -1;
  if (waiting) {
    mkfifo((s.dir + "/held").c_str(), 0600);
    mkfifo((s.dir + "/go").c_str(), 0600);
    holding = spawn_tool(rotation_command(s, true), s.dir, s.log);
    EXPECT_GT(holding, 0);
    std::ifstream held(s.dir + "/held");  // opened once the rotator holds the lock
    std::string line;
    std::getline(held, line);
  }
  const std::string trace = s.dir + "/trace";
  unlink(trace.c_str());
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, s.dir, "stop:write:out.txt:*", trace);
  if (waiting) {
    EXPECT_TRUE(await_flock_wait(p.pid)) << "the run never waited for the rotator's lock";
    std::ofstream(s.dir + "/go") << "go\n";
    ++rotations;
  }
  // A plain rotation at every other stop: one after every write would
  // break every attempt at a message larger than one write, and the run
  // rightly gives up on it after a few.
  bool rotated_last = false;
  while (wait_stopped(p)) {
    if (at_stops && !s.r->under_flock) {
      if (!rotated_last) {
        const pid_t rot = spawn_tool(rotation_command(s), s.dir, s.log);
        EXPECT_EQ(wait_tool(rot), 0) << "logrotate failed" << rotation_log(s);
        ++rotations;
      }
      rotated_last = !rotated_last;
    } else if (at_stops && pending < 0) {
      pending = spawn_tool(rotation_command(s), s.dir, s.log);
      EXPECT_TRUE(await_flock_wait(pending)) << "the rotator never waited for the run's lock";
      ++rotations;
    }
    resume(p);
  }
  const run_result r = finish(p);
  if (r.status != 0 || !r.out.empty()) {
    // The run's last operations, to tell where it stopped.
    const std::vector<std::string> ops = trace_lines(trace);
    std::string tail;
    for (size_t i = ops.size() > 30 ? ops.size() - 30 : 0; i < ops.size(); ++i) tail += "\n  " + ops[i];
    ADD_FAILURE() << "the run ended with exit " << r.status << " and \"" << r.out << "\"; its last operations:" << tail;
  }
  EXPECT_EQ(r.err, "");
  if (holding > 0) {
    EXPECT_EQ(wait_tool(holding), 0) << "the rotation holding the lock failed" << rotation_log(s);
  }
  if (pending > 0) {
    EXPECT_EQ(wait_tool(pending), 0) << "the rotation under flock failed" << rotation_log(s);
  }
  unlink((s.dir + "/held").c_str());
  unlink((s.dir + "/go").c_str());
  return rotations;
}

bool compresses_without_flock(const rotator& rot) {
  return std::string(rot.directives).find("compress") != std::string::npos &&
         std::string(rot.directives).find("delaycompress") == std::string::npos && !rot.under_flock;
}

TEST_P(RealRotator, RotatedBetweenWritesAndWhileTheRunWaitsEveryMessageOnce) {
  if (compresses_without_flock(GetParam()))
    GTEST_SKIP() << "compressing at once without the flock is not safe, and not claimed to be";
  const rotation_base& b = the_base();
  temp_dir d(memory_tmp());
  write_control(d.path);
  const rotation_setup s = setup_rotation(GetParam(), d);
  ASSERT_NE(read_file(s.conf), "");
  int rotations = 0;
  for (size_t round = 0; round < std::size(ROUND_ENDS); ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1));
    // Under flock the first round leaves the output to the second's
    // rotations: one holding the lock the run waits for, one waiting for
    // the run's.
    const bool flock = GetParam().under_flock;
    rotations += stopped_round(s, round_end(round), !flock || round > 0, flock && round > 0);
    if (HasFailure()) return;
  }
  const size_t count = round_end(std::size(ROUND_ENDS) - 1);
  const selection sel = selection_to(b, count);
  const files_verdict v = check_files(output_files(d.path), sel, b.big, false);
  EXPECT_EQ(v.wrong, "");
  const uint32_t last = sel.numbers.back();
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  // The example leaves the new file to the run (nocreate): no empty live
  // file follows its last rotation.
  EXPECT_GE(v.files, GetParam().example ? 2 : GetParam().under_flock ? 3 : 5);
  RecordProperty("rotations", rotations);
  RecordProperty("files", v.files);
  RecordProperty("heads_left", v.heads);
}

// A rotator that rotates at random moments until stopped: a child process
// of its own, forked before the runs, while the test has one thread (a
// thread of the test rotating beside the runs' forks could hang a child
// under an emulator). It rotates, then waits a random pause on its stop
// pipe; when the test closes that pipe it writes its counts to the other
// and ends.
struct rotator_process {
  pid_t pid = -1;
  int stop = -1;    // closed by the test to stop it
  int counts = -1;  // "rotated failed" when it ends
};

struct rotator_counts {
  int rotated = 0, failed = 0;
};

rotator_process start_rotator(const rotation_setup& s, uint64_t seed, int max_delay_us) {
  int stop[2], counts[2];
  if (pipe2(stop, O_CLOEXEC) != 0 || pipe2(counts, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const std::vector<std::string> command = rotation_command(s);
  check_may_fork();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(stop[1]);
    close(counts[0]);
    std::mt19937_64 r(seed);
    std::uniform_int_distribution<int> pause(0, max_delay_us);
    int rotated = 0, failed = 0;
    for (;;) {
      pollfd p{stop[0], POLLIN, 0};
      const int us = pause(r);
      const timespec t{us / 1000000, (us % 1000000) * 1000L};
      if (ppoll(&p, 1, &t, nullptr) != 0) break;  // stopped (or a failed wait)
      const pid_t tool = spawn_tool(command, s.dir, s.log);
      (tool > 0 && wait_tool(tool) == 0 ? rotated : failed)++;
    }
    const std::string line = std::to_string(rotated) + " " + std::to_string(failed);
    const ssize_t put = write(counts[1], line.data(), line.size());
    _exit(put == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  close(stop[0]);
  close(counts[1]);
  return {pid, stop[1], counts[0]};
}

rotator_counts stop_rotator(const rotator_process& p) {
  close(p.stop);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(p.counts, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(p.counts);
  rotator_counts c;
  std::istringstream in(got);
  if (wait_tool(p.pid) != 0 || !(in >> c.rotated >> c.failed)) c.failed = -1;
  return c;
}

uint64_t kill_seed() {
  if (const char* s = std::getenv("ZOR_KILL_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

TEST_P(RealRotator, RandomKillsAndRotationsThenOneWholeRunEveryMessageOnce) {
  const rotator& rot = GetParam();
  if (compresses_without_flock(rot))
    GTEST_SKIP() << "compressing at once without the flock is not safe, and not claimed to be";
  const rotation_base& b = the_base();
  const size_t count = round_end(std::size(ROUND_ENDS) - 1);
  const selection sel = selection_to(b, count);
  const uint64_t seed = kill_seed();
  temp_dir base_dir(memory_tmp());
  write_base_to(base_dir / "MAIL", b, count);

  // The base grows by an eighth before each killed run, as a board's does
  // between two runs; the delays spread over two such runs' time.
  int max_delay_us = MIN_DELAY_RANGE_US;
  {
    temp_dir d(memory_tmp());
    write_control_file(d / "x.ctl", base_dir / "MAIL", "SYSOP", "out.txt");
    const auto t0 = std::chrono::steady_clock::now();
    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(r.status, 0) << r.out;
    max_delay_us = std::clamp(static_cast<int>(us.count()) * 2 / KILLS_PER_SEQUENCE, MIN_DELAY_RANGE_US,
                              20 * MIN_DELAY_RANGE_US);
  }

  int kills_sent = 0, kills_landed = 0, rotations = 0, heads = 0, pieces = 0, again = 0;
  for (int seq = 0; seq < KILL_SEQUENCES; ++seq) {
    const uint64_t seq_seed = seed + static_cast<uint64_t>(seq);
    SCOPED_TRACE("sequence " + std::to_string(seq) + ", ZOR_KILL_SEED=" + std::to_string(seed));
    std::mt19937_64 rng(seq_seed);
    temp_dir d(memory_tmp());
    write_control_file(d / "x.ctl", base_dir / "MAIL", "SYSOP", "out.txt");
    const rotation_setup s = setup_rotation(rot, d);

    // The rotator: rotations at random moments until told to stop.
    const rotator_process rotating = start_rotator(s, seq_seed ^ 0x5DEECE66Dull, max_delay_us);
    std::uniform_int_distribution<int> delay(0, max_delay_us);
    std::string log;
    for (int run = 1; run <= KILLS_PER_SEQUENCE; ++run) {
      write_base_to(base_dir / "MAIL", b, count * static_cast<size_t>(run) / KILLS_PER_SEQUENCE);
      const int us = delay(rng);
      zor_process p = start_zor(ZOR2FILE_BIN, d.path);
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      kill(p.pid, SIGKILL);
      ++kills_sent;
      const run_result r = finish(p);
      log += "\n  run " + std::to_string(run) + ": killed after " + std::to_string(us) + " us, exit " +
             std::to_string(r.status) + " \"" + r.out + "\"";
      if (r.status == 128 + SIGKILL) {
        ++kills_landed;
      } else if (r.status != 0 || !r.out.empty()) {
        ADD_FAILURE() << "a run failed" << log;
      }
    }
    const rotator_counts rc = stop_rotator(rotating);
    const int rotated = rc.rotated, failed = rc.failed;
    rotations += rotated;
    EXPECT_EQ(failed, 0) << "logrotate failed" << rotation_log(s);

    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.status, 0) << r.out << log;
    EXPECT_EQ(r.out, "");
    const files_verdict v = check_files(output_files(d.path), sel, b.big, true);
    EXPECT_EQ(v.wrong, "") << log;
    const uint32_t last = sel.numbers.back();
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
    heads += v.heads;
    pieces += v.pieces;
    again += v.again;
    if (HasFailure()) break;
  }
  RecordProperty("seed", std::to_string(seed));
  RecordProperty("kills_tried", kills_sent);
  RecordProperty("kills_landed", kills_landed);
  RecordProperty("rotations", rotations);
  RecordProperty("heads_left", heads);
  RecordProperty("pieces_left", pieces);
  RecordProperty("written_again", again);
}

INSTANTIATE_TEST_SUITE_P(Logrotate, RealRotator, ::testing::ValuesIn(ROTATORS),
                         [](const ::testing::TestParamInfo<rotator>& i) { return std::string(i.param.name); });

}  // namespace

// The README's rotation, `flock OUT logrotate` with the shipped example, its
// rename of the output held for half a second (strace's delay injection)
// while a run starts in that gap. The run makes the new output itself: its
// lock is on the new file, so it does not wait for the rotator. With the
// example's nocreate the rotator never makes the file too: every message
// stays in the rotated set and no file is moved aside. The same stanza with
// create shows the race the example leaves out: logrotate finds the name
// taken and moves the run's file aside as a .backup.
TEST(ShippedRotation, ARunInTheGapAfterTheRenameKeepsEveryMessageInTheRotatedSet) {
  const tools& t = found_tools();
  if (t.logrotate.empty()) GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh installs it)";
  const std::string strace = find_program("strace");
  if (strace.empty() || t.flock.empty()) GTEST_SKIP() << "strace or flock is missing";
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  for (const bool create : {false, true}) {
    SCOPED_TRACE(create ? "the example with create" : "the example as shipped");
    temp_dir d;
    write_control(d.path);
    std::string conf = config_for(ROTATORS[std::size(ROTATORS) - 1], d.path);
    const size_t directive = conf.find("    nocreate\n");
    ASSERT_NE(directive, std::string::npos) << "the example leaves the new file to the run";
    if (create) conf.replace(directive, 12, "    create\n");
    write_file(d / "rotate.conf", conf);
    write_base(d / "MAIL", sample_base({msgs[0]}));
    ASSERT_EQ(run_zor(ZOR2FILE_BIN, d.path).status, 0);
    write_base(d / "MAIL", sample_base(msgs));

    // Long enough for a run, also under a checking wrapper.
    const std::string delay = std::getenv("ZOR_TEST_WRAPPER") ? "5000000" : "500000";
    const pid_t rot = spawn_tool({t.flock, "out.txt", strace, "-f", "-qq", "-o", "/dev/null", "-P", d / "out.txt",
                                  "-e", "trace=rename", "-e", "inject=rename:delay_exit=" + delay, t.logrotate, "-f",
                                  "-s", d / "rotate.state", d / "rotate.conf"},
                                 d.path, d / "rotate.log");
    ASSERT_GT(rot, 0);
    const auto until = std::chrono::steady_clock::now() + WAIT_LIMIT;
    while (!file_exists(d / "out.txt.1") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(file_exists(d / "out.txt.1")) << "logrotate never renamed the output";
    ASSERT_FALSE(file_exists(d / "out.txt")) << "the gap closed before the run";
    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(wait_tool(rot), 0) << read_file(d / "rotate.log");

    std::vector<std::string> backups;
    for (const auto& e : std::filesystem::directory_iterator(d.path))
      if (e.path().filename().string().find(".backup") != std::string::npos) backups.push_back(e.path());
    EXPECT_EQ(read_file(d / "out.txt.1"), texts(sel, 0, 1));
    if (create) {
      // The race: the run's file moved aside, the new out.txt empty.
      std::string listing;
      for (const auto& e : std::filesystem::directory_iterator(d.path))
        listing += " " + e.path().filename().string();
      ASSERT_EQ(backups.size(), 1u) << "logrotate did not meet the run's file:" << listing << "\n"
                                    << read_file(d / "rotate.log");
      EXPECT_EQ(read_file(backups[0]), texts(sel, 1, n));
      EXPECT_EQ(read_file(d / "out.txt"), "");
    } else {
      EXPECT_EQ(backups, std::vector<std::string>{});
      EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 1, n));
    }
    EXPECT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), sel.numbers.back());
  }
}

// Two rotations by the real logrotate with delaycompress within one run,
// each between two of its writes (the run stopped there by the seam): the
// first renames the file the run writes, the second renames the file the
// first made and compresses the run's first file. At each the run commits
// what it wrote and starts over in the new file; every message once across
// out.txt.2.gz, out.txt.1 and out.txt.
TEST(RotationsInOneRun, TwoDelayedCompressionsBetweenWritesEveryMessageOnce) {
  const tools& t = found_tools();
  if (t.logrotate.empty()) GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh installs it)";
  if (t.gzip.empty() || t.sh.empty()) GTEST_SKIP() << "gzip or sh is missing";
  const rotator& rot = ROTATORS[4];
  ASSERT_EQ(std::string(rot.name), "delaycompress");
  const rotation_base& b = the_base();
  const size_t count = round_end(std::size(ROUND_ENDS) - 1);
  temp_dir d(memory_tmp());
  write_control(d.path);
  const rotation_setup s = setup_rotation(rot, d);
  write_base_to(d / "MAIL", b, count);
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:*", d / "trace");
  // Rotations at the first and third stops: a stop between them lets the
  // run write a whole message larger than one write into the new file.
  int stops = 0, rotations = 0;
  while (wait_stopped(p)) {
    if (++stops == 1 || stops == 3) {
      const pid_t r = spawn_tool(rotation_command(s), d.path, s.log);
      EXPECT_EQ(wait_tool(r), 0) << "logrotate failed" << rotation_log(s);
      ++rotations;
    }
    resume(p);
  }
  const run_result r = finish(p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(rotations, 2);
  EXPECT_GT(stops, 3) << "no write after the second rotation";
  EXPECT_TRUE(file_exists(d / "out.txt.2.gz")) << "the second rotation did not compress the first file";
  EXPECT_TRUE(file_exists(d / "out.txt.1"));
  const selection sel = selection_to(b, count);
  const auto files = output_files(d.path);
  const files_verdict v = check_files(files, sel, b.big, false);
  EXPECT_EQ(v.wrong, "");
  EXPECT_EQ(v.files, 3);
  // The run wrote into each file in turn: it started over at each rotation.
  for (const auto& [name, bytes] : files) EXPECT_NE(bytes, "") << name;
  const uint32_t last = sel.numbers.back();
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  RecordProperty("writes", stops);
  RecordProperty("heads_left", v.heads);
}
