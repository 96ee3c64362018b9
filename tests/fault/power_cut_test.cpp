// Proves that a power cut at any moment of a run loses and doubles nothing:
// for every state the cut may leave (power_cut.h), the next run of the real
// zor2file brings the output to every selected message exactly once, whole,
// in index order, the pointer to the last of them, and leaves no journal.
//
// Each scenario is recorded by the seam (ZOR_FAULT_RECORD) over the sample
// base with one message of 9,500 bytes, so that writes straddle pages. A
// run that recovers checks the output's and the pointer's identity (inode
// and birth time), so a state is made over hard links kept of the files
// the recorded run left, which hold its inodes. Two states of one worker
// cannot share those inodes at once: each worker records the scenario in a
// directory of its own (the runs are deterministic, and the workers check
// that their tables agree) and tries its share of the states one by one.
#include "power_cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "workers.h"

using namespace testing_support;

namespace {

// Where a run before the recorded one was killed, if one was.
enum class kill_point {
  none,
  messages_written,  // just after the messages reached the output (one write)
  pointer_synced,  // just after the pointer's last sync
};

struct scenario {
  const char* what;
  size_t done_before;  // selected messages that an earlier run exported
  kill_point killed;
  // After the kill the output lost the end of its last message: cut to the
  // last page boundary inside it, the page before read back as zeros (as
  // far as it holds that message).
  bool torn = false;
};

// The operation after which each kill point falls, in a first run.
struct kill_points {
  long messages_written = 0, pointer_synced = 0;
  long at(kill_point k) const {
    return k == kill_point::messages_written ? messages_written
           : k == kill_point::pointer_synced ? pointer_synced
                                             : 0;
  }
};

void prepare(const std::string& dir, const std::vector<sample_message>& msgs, const selection& sel,
             const scenario& sc) {
  write_base(dir + "/MAIL", sample_base(msgs));
  write_control(dir);
  if (sc.done_before) {
    const uint32_t last = sel.numbers[sc.done_before - 1];
    write_file(dir + "/out.txt", texts(sel, 0, sc.done_before));
    write_file(dir + "/SYSOP.PTR", ptr_record(last, last, 0xFD));
  }
}

// The pointer file a run to completion leaves over ptr (the bytes it
// found, "" for none): slot 0 names the last message, every other byte as
// it was (a file shorter than a record first gets a default record after
// its bytes).
std::string pointer_after(std::string ptr, uint32_t last) {
  if (ptr.size() < 10) ptr += ptr_record(0, 0, 0xFD);
  return ptr_record(last, last, 0).substr(0, 8) + ptr.substr(8);
}

std::string pointer_in(const pc_state& s) {
  for (const auto& e : s.files)
    if (e.name == "SYSOP.PTR") return *e.bytes;
  return "";
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : bytes) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// Cuts the output, in place, to the last page boundary before its end, and
// reads the page before that back as zeros from keep_whole on.
void tear(const std::string& path, uint64_t keep_whole) {
  const uint64_t length = std::filesystem::file_size(path);
  const uint64_t boundary = (length - 1) / PC_PAGE_SIZE * PC_PAGE_SIZE;
  ASSERT_GT(boundary, keep_whole) << "no page boundary inside the last message";
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(boundary)), 0);
  const uint64_t from = std::max(keep_whole, boundary - PC_PAGE_SIZE);
  const std::string zeros(boundary - from, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(from)),
            static_cast<ssize_t>(zeros.size()));
  ::close(fd);
}

// One worker's copy of a scenario: its recorded run and its share of the
// table.
struct worker {
  std::string root;  // holds run/, keep/, the record and each state's dir
  pc_snapshot before;
  pc_table table;
  std::map<size_t, std::string> linked;  // object -> its hard link in keep/
  size_t tried = 0;
  std::vector<std::string> failures;
};

// What is wrong with the directory a run left, given the pointer file it
// found, or "" when nothing is.
std::string check_run(const std::string& dir, const std::string& ptr_before, const run_result& r,
                      const selection& sel) {
  std::string wrong;
  if (r.status != 0) wrong += " exit status " + std::to_string(r.status) + ";";
  if (!r.out.empty()) wrong += " printed \"" + r.out + "\";";
  const std::string want = texts(sel, 0, sel.texts.size());
  if (!file_exists(dir + "/out.txt")) {
    wrong += " no output;";
  } else {
    const std::string out = read_file(dir + "/out.txt");
    if (out != want) {
      const int whole = whole_prefix(out, sel);
      wrong += " output of " + std::to_string(out.size()) + " bytes, not the " + std::to_string(want.size()) +
               " of every message once" +
               (whole >= 0 ? " (only the first " + std::to_string(whole) + " messages)" : "") + ";";
    }
  }
  const std::string ptr_want = pointer_after(ptr_before, sel.numbers.back());
  if (!file_exists(dir + "/SYSOP.PTR")) {
    wrong += " no pointer file;";
  } else if (const std::string ptr = read_file(dir + "/SYSOP.PTR"); ptr != ptr_want) {
    wrong += " pointer " + hex(ptr) + ", not " + hex(ptr_want) + ";";
  }
  if (journal_counts(dir + "/SYSOP.PTR-journal")) wrong += " journal left that counts;";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "x.ctl" && name.rfind("MAIL.", 0) != 0 && name != "out.txt" &&
        name.rfind("SYSOP.PTR", 0) != 0)
      wrong += " " + name + " left;";
  }
  return wrong;
}

void try_states(worker& w, const selection& sel, size_t stride) {
  // Each state is made in the recorded run's directory, which keeps the
  // inode the journal names.
  const std::string dir = w.root + "/run";
  for (size_t i = 0; i < w.table.states.size(); i += stride) {
    const pc_state& s = w.table.states[i];
    try {
      clear_files_keep_dirs(dir);
      materialize(s, w.before, dir, w.linked);
      const run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, dir);
      ++w.tried;
      const std::string wrong = check_run(dir, pointer_in(s), r, sel);
      if (!wrong.empty()) w.failures.push_back(s.what + ":" + wrong);
    } catch (const std::exception& e) {
      w.failures.push_back(s.what + ": the state could not be tried: " + e.what());
      return;
    }
  }
}

}  // namespace

TEST(PowerCuts, EveryStateACutMayLeave) {
  const auto msgs = sample_messages_paged();
  const selection sel = selected(msgs);
  ASSERT_EQ(sel.numbers.back(), 12u);

  // Under a checking wrapper (valgrind) each run costs a hundred times as
  // much: then four workers try every fifth state. Under an emulator every
  // state is tried, by one worker (workers.h).
  const bool wrapped = std::getenv("ZOR_TEST_WRAPPER") != nullptr;
  const size_t workers = wrapped ? test_workers(4, 4) : test_workers(1, 15);
  const size_t stride = wrapped ? 5 : 1;

  // The kill points, from the trace of a first run to completion.
  kill_points kills;
  {
    temp_dir d;
    prepare(d.path, msgs, sel, {"", 0, kill_point::none});
    ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace").status, 0);
    char real[PATH_MAX];
    ASSERT_TRUE(realpath(d.path.c_str(), real));
    const std::string out_write = "write " + std::string(real) + "/out.txt ";
    const std::string ptr_sync = "sync " + std::string(real) + "/SYSOP.PTR";
    int writes = 0;
    const auto lines = trace_lines(d / "trace");
    for (size_t i = 0; i < lines.size(); ++i) {
      const long op = static_cast<long>(i + 1);
      if (lines[i].rfind(out_write, 0) == 0 && ++writes == 1) kills.messages_written = op;
      if (lines[i] == ptr_sync) kills.pointer_synced = op;
    }
    // The five messages are gathered into one write.
    ASSERT_EQ(writes, 1) << "not one gathered write";
    ASSERT_GT(kills.pointer_synced, kills.messages_written) << "the pointer not synced after the messages";
  }

  const scenario scenarios[] = {
      {"first_run", 0, kill_point::none},    // output and pointer made
      {"resumed_run", 1, kill_point::none},  // output and pointer there
      // The run recovers what the killed one wrote.
      {"after_a_kill", 0, kill_point::messages_written},
      // The killed run's write cut at a page boundary inside the long
      // message, and the page before it read back as zeros.
      {"after_a_torn_write", 0, kill_point::messages_written, true},
      {"after_a_kill_at_the_end", 0, kill_point::pointer_synced},
  };
  size_t states_tried = 0;
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    temp_dir top;
    std::vector<worker> ws(workers);
    std::string recorded_wrong;
    // The record goes beside each run's directory, named from inside it.
    setenv("ZOR_FAULT_RECORD", "../record", 1);
    for (size_t i = 0; i < workers; ++i) {
      worker& w = ws[i];
      w.root = top / ("w" + std::to_string(i));
      const std::string run = w.root + "/run", keep = w.root + "/keep";
      std::filesystem::create_directories(run);
      std::filesystem::create_directories(keep);
      prepare(run, msgs, sel, sc);
      if (sc.killed != kill_point::none) {
        const run_result k =
            run_zor(ZOR2FILE_FAULT_BIN, run, "kill:*:*:" + std::to_string(kills.at(sc.killed)));
        ASSERT_EQ(k.status, 128 + SIGKILL) << k.out;
      }
      if (sc.torn) tear(run + "/out.txt", texts(sel, 0, 3).size());
      w.before = take_snapshot(run);
      const run_result r = run_program(ZOR2FILE_FAULT_BIN, {"zor2file", "x.ctl"}, run);
      // The recorded run itself leaves what every state's next run must.
      const auto ptr = w.before.files.find("SYSOP.PTR");
      const std::string wrong = check_run(run, ptr == w.before.files.end() ? "" : ptr->second.bytes, r, sel);
      if (recorded_wrong.empty() && !wrong.empty()) recorded_wrong = "the recorded run:" + wrong;
      w.table = power_cut_table(w.before, parse_power_log(read_file(w.root + "/record")), i, workers);
      // Hard links keep the inodes of the files the run left.
      const pc_snapshot after = take_snapshot(run);
      for (const auto& [name, id] : w.table.final_names) {
        ASSERT_EQ(after.files.count(name), 1u) << name;
        ASSERT_EQ(after.files.at(name).ino, w.table.objects[id].ino) << name;
        const std::string link = keep + "/o" + std::to_string(id);
        ASSERT_EQ(::link((run + "/" + name).c_str(), link.c_str()), 0) << name;
        w.linked[id] = link;
      }
      ASSERT_EQ(w.table.distinct, ws[0].table.distinct) << "worker " << i << " recorded another run";
      ASSERT_EQ(w.table.shape, ws[0].table.shape) << "worker " << i << " recorded another run";
      ASSERT_EQ(w.table.cuts, ws[0].table.cuts) << "worker " << i << " recorded another run";
    }
    unsetenv("ZOR_FAULT_RECORD");
    EXPECT_EQ(recorded_wrong, "");
    // After a kill past the pointer's sync the run finds nothing new, and
    // writes and syncs nothing: there is nothing for a cut to undo.
    if (sc.killed == kill_point::pointer_synced) ASSERT_EQ(ws[0].table.cuts.size(), 1u) << "an idle run wrote";
    else ASSERT_GT(ws[0].table.cuts.size(), 2u) << "the record holds too little";

    run_workers(static_cast<unsigned>(workers), [&](unsigned i) { try_states(ws[i], sel, stride); });

    size_t failed = 0, tried = 0;
    for (const auto& w : ws) {
      tried += w.tried;
      for (const auto& f : w.failures)
        if (++failed <= 20) ADD_FAILURE() << f;
    }
    EXPECT_EQ(failed, 0u) << "of " << tried << " states tried (" << ws[0].table.cuts.size()
                          << " cuts) of this scenario";
    ::testing::Test::RecordProperty(std::string(sc.what) + "_states", static_cast<int>(tried));
    states_tried += tried;
  }
  ::testing::Test::RecordProperty("power_cut_states_tried", static_cast<int>(states_tried));
}
