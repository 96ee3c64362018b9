// Proves that a kill followed by a power cut in the next run loses and
// doubles nothing. The first run is killed after each of its operations in
// turn (the pointer's write before its sync among them), and once inside
// each write to the output (torn at a page boundary, as a fatal signal stops
// a write). What a kill leaves in the page cache is not on the disk: the
// seam's records of the killed run and of the run after it are joined into
// one sequence (join_power_logs), so the killed run's unsynced writes and
// names stay pending until the second run syncs them. For every state a
// power cut may leave after each operation of the second run, a third run
// of the real zor2file must bring the output to every selected message
// exactly once, whole, in order, the pointer to the last, and no journal.
// The base holds a message of 9,500 bytes, so that the gathered write spans
// several pages: the states read all of its pages back as zeros, and each
// page in turn within every prefix a cut keeps (power_cut.h).
//
// The scenarios put the output beside the pointer and in a directory of its
// own, which exists before both runs; there the output is made by the
// killed run or by the second one (the kill points before and after its
// open), or exists before both. Each worker takes every n-th kill point in
// directories of its own; a kill point's record, its table and its states
// are made and tried in turn, so nothing is shared between workers.
//
// A focused case takes the one kill point between the pointer's last write
// and its sync: the run after it finds nothing new and must write and sync
// nothing, so that a cut may still bring back the pointer's old value beside
// the pending record that covers it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "sanitizer.h"
#include "power_cut.h"
#include "workers.h"

using namespace testing_support;

namespace {

struct scenario {
  const char* what;
  const char* out_path;  // as the control file gives it
  size_t done_before;    // selected messages an earlier run exported, synced
  bool settled = false;  // that earlier run was a real one: its journal is settled
};

void prepare(const std::string& dir, const std::vector<sample_message>& msgs, const selection& sel,
             const scenario& sc) {
  write_control(dir, sc.out_path);
  std::filesystem::create_directories(std::filesystem::path(dir + "/" + sc.out_path).parent_path());
  if (sc.settled) {
    // A run to completion over the base up to the last message it exports.
    std::vector<sample_message> upto;
    size_t selected_seen = 0;
    for (const auto& m : msgs) {
      upto.push_back(m);
      if (m.selected && ++selected_seen == sc.done_before) break;
    }
    write_base(dir + "/MAIL", sample_base(upto));
    if (run_zor(ZOR2FILE_BIN, dir).status != 0) throw std::runtime_error("the earlier run failed");
  }
  write_base(dir + "/MAIL", sample_base(msgs));
  if (sc.done_before && !sc.settled) {
    const uint32_t last = sel.numbers[sc.done_before - 1];
    write_file(dir + "/" + sc.out_path, texts(sel, 0, sc.done_before));
    write_file(dir + "/SYSOP.PTR", ptr_record(last, last, 0xFD));
  }
}

// The pointer file a run to completion leaves over ptr (the bytes it found,
// "" for none): slot 0 names the last message, every other byte as it was.
std::string pointer_after(std::string ptr, uint32_t last) {
  if (ptr.size() < 10) ptr += ptr_record(0, 0, 0xFD);
  return ptr_record(last, last, 0).substr(0, 8) + ptr.substr(8);
}

// What is wrong with the directory a run to completion left, given the
// pointer file it found, or "" when nothing is.
std::string check_done(const std::string& dir, const scenario& sc, const std::string& ptr_before,
                       const run_result& r, const selection& sel) {
  std::string wrong;
  if (r.status != 0) wrong += " exit status " + std::to_string(r.status) + ";";
  if (!r.out.empty()) wrong += " printed \"" + r.out + "\";";
  const std::string out_file = dir + "/" + sc.out_path;
  if (!file_exists(out_file)) {
    wrong += " no output;";
  } else if (const std::string d = describe_output(read_file(out_file), sel); !d.empty()) {
    wrong += " output: " + d + ";";
  }
  if (!file_exists(dir + "/SYSOP.PTR")) {
    wrong += " no pointer file;";
  } else if (read_file(dir + "/SYSOP.PTR") != pointer_after(ptr_before, sel.numbers.back())) {
    wrong += " pointer at " + std::to_string(ptr_last(read_file(dir + "/SYSOP.PTR"))) + ";";
  }
  if (journal_counts(dir + "/SYSOP.PTR-journal")) wrong += " journal left that counts;";
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_directory()) continue;
    const std::string name = e.path().lexically_relative(dir).string();
    if (name != "x.ctl" && name.rfind("MAIL.", 0) != 0 && name != sc.out_path && name != "SYSOP.PTR" &&
        name != "SYSOP.PTR-journal" &&
        name.rfind(".run", 0) != 0)
      wrong += " " + name + " left;";
  }
  return wrong;
}

std::string pointer_in(const pc_state& s) {
  for (const auto& e : s.files)
    if (e.name == "SYSOP.PTR") return *e.bytes;
  return "";
}

struct worker_report {
  size_t kills = 0;   // kill points tried
  size_t met = 0;     // power-cut states met
  size_t states = 0;  // power-cut states tried
  size_t failed = 0;  // states (or kill points) that went wrong
  size_t output_left = 0;  // kill points after which the output was there
  // States tried with the pages of a write of several pages read as zeros,
  // and with a page read as zeros in a prefix that stops inside a write.
  size_t write_zeroed = 0, prefix_zeroed = 0;
  // States met whose pointer holds a value before the last message: the
  // cut undid a pointer write the killed run or the second one made.
  size_t pointer_back = 0;
  std::vector<std::string> failures;  // the first few
};

void fail(worker_report& rep, const std::string& what) {
  if (++rep.failed <= 5) rep.failures.push_back(what);
}

// One kill point: the killed run, the run after it (both recorded), then
// every state of the joined record from the kill on, each finished by a
// real run. Every stride-th state a worker meets is tried.
void try_kill_point(const std::string& root, const scenario& sc, const std::vector<sample_message>& msgs,
                    const selection& sel, const std::string& plan, size_t stride, worker_report& rep) {
  const std::string run = root + "/run", keep = root + "/keep";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(keep);
  prepare(run, msgs, sel, sc);
  const pc_snapshot before = take_snapshot(run);
  const auto ptr0 = before.files.find("SYSOP.PTR");
  const std::string ptr_before = ptr0 == before.files.end() ? "" : ptr0->second.bytes;
  const std::string label = std::string(sc.what) + ", first run " + plan;

  const run_result killed = run_zor(ZOR2FILE_FAULT_BIN, run, plan, root + "/trace1", "x.ctl", root + "/record1");
  if (killed.status != 128 + SIGKILL) return fail(rep, label + ": not killed: exit " + std::to_string(killed.status));
  const long ops1 = static_cast<long>(trace_lines(root + "/trace1").size());
  if (file_exists(run + "/" + sc.out_path)) ++rep.output_left;
  const run_result second = run_zor(ZOR2FILE_FAULT_BIN, run, "", "", "x.ctl", root + "/record2");
  ++rep.kills;
  if (const std::string w = check_done(run, sc, ptr_before, second, sel); !w.empty())
    return fail(rep, label + ", the second run itself:" + w);

  const auto log1 = parse_power_log(file_exists(root + "/record1") ? read_file(root + "/record1") : "");
  const auto log2 = parse_power_log(file_exists(root + "/record2") ? read_file(root + "/record2") : "");
  const pc_table table = power_cut_table_from(before, join_power_logs(log1, log2, ops1), ops1);
  // Hard links keep the inodes (and birth times) of the files the second
  // run left, which the journal and the recovery compare.
  std::map<size_t, std::string> linked;
  for (const auto& [name, id] : table.final_names) {
    const std::string link = keep + "/o" + std::to_string(id);
    if (::link((run + "/" + name).c_str(), link.c_str()) != 0) return fail(rep, label + ": cannot keep " + name);
    linked[id] = link;
  }
  for (const pc_state& s : table.states) {
    if (const std::string p = pointer_in(s); p.size() < 10 || ptr_last(p) != sel.numbers.back()) ++rep.pointer_back;
    if (rep.met++ % stride != 0) continue;
    try {
      // In the run's own directories, which keep the inodes the journal names.
      clear_files_keep_dirs(run);
      materialize(s, before, run, linked);
      const run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, run);
      ++rep.states;
      if (s.what.find(" of change ") != std::string::npos) ++rep.write_zeroed;
      if (s.what.find(" kept to byte ") != std::string::npos && s.what.find("read as zeros") != std::string::npos)
        ++rep.prefix_zeroed;
      if (const std::string w = check_done(run, sc, pointer_in(s), r, sel); !w.empty())
        fail(rep, label + ", " + s.what + ":" + w);
    } catch (const std::exception& e) {
      return fail(rep, label + ", " + s.what + ": the state could not be tried: " + e.what());
    }
  }
}

}  // namespace

TEST(KillThenPowerCut, EveryStateOfTheRunAfterAKill) {
  const auto msgs = sample_messages_paged();
  const selection sel = selected(msgs);

  // Under a checking wrapper (valgrind) each run costs a hundred times as
  // much, under AddressSanitizer (whose start-up maps its shadow memory)
  // ten times: then every fortieth, or every fourth, state is tried, a
  // different one of each kill point's table as the count runs on. The
  // plain build tries every state natively, every sixteenth under an emulator
  // (workers.h).
  const bool wrapped = std::getenv("ZOR_TEST_WRAPPER") != nullptr;
  const size_t workers = test_workers(1, 8);
  const size_t stride = wrapped ? 40 : UNDER_ASAN ? 4 : sweep_stride(16);

  const scenario scenarios[] = {
      {"beside_the_pointer", "out.txt", 0},
      {"in_its_own_directory", "logs/out.txt", 0},
      {"in_its_own_directory_made_before", "logs/out.txt", 1},
      {"a_settled_record_from_an_earlier_run", "out.txt", 1, true},
  };
  size_t kills = 0, states = 0;
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    temp_dir top(memory_tmp());
    // The kill points: after each operation of a first run to completion,
    // and inside each of its writes to the output.
    std::vector<std::string> plans;
    {
      const std::string run = top / "trace_run";
      std::filesystem::create_directories(run);
      prepare(run, msgs, sel, sc);
      ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, run, "", top / "trace").status, 0);
      const auto lines = trace_lines(top / "trace");
      const std::string out_name = std::filesystem::path(sc.out_path).filename().string();
      int out_writes = 0;
      for (size_t k = 1; k <= lines.size(); ++k) {
        plans.push_back("kill:*:*:" + std::to_string(k));
        const std::string& line = lines[k - 1];
        if (line.rfind("write ", 0) == 0 && line.find("/" + out_name + " ") != std::string::npos)
          plans.push_back("tear:write:" + out_name + ":" + std::to_string(++out_writes) + ":page");
      }
      ASSERT_GT(out_writes, 0) << "no write to the output";
    }
    std::vector<worker_report> reps(workers);
    run_workers(static_cast<unsigned>(workers), [&](unsigned w) {
      for (size_t p = w; p < plans.size(); p += workers)
        try_kill_point(top / ("w" + std::to_string(w)), sc, msgs, sel, plans[p], stride, reps[w]);
    });
    size_t failed = 0, tried = 0, sc_kills = 0, output_left = 0, write_zeroed = 0, prefix_zeroed = 0;
    for (const auto& rep : reps) {
      failed += rep.failed;
      tried += rep.states;
      sc_kills += rep.kills;
      output_left += rep.output_left;
      write_zeroed += rep.write_zeroed;
      prefix_zeroed += rep.prefix_zeroed;
      for (const auto& f : rep.failures) ADD_FAILURE() << f;
    }
    EXPECT_EQ(sc_kills, plans.size()) << "kill points that did not kill";
    // The output made by the killed run at some kill points, by the second
    // run at others; or there before both.
    if (sc.done_before) {
      EXPECT_EQ(output_left, sc_kills);
    } else {
      EXPECT_GT(output_left, 0u);
      EXPECT_LT(output_left, sc_kills);
    }
    if (stride == 1) {
      EXPECT_GT(write_zeroed, 0u) << "no write of several pages read as zeros";
      EXPECT_GT(prefix_zeroed, 0u) << "no page read as zeros in a prefix cut inside a write";
    }
    EXPECT_EQ(failed, 0u) << "of " << tried << " states after " << sc_kills << " kill points";
    ::testing::Test::RecordProperty(std::string(sc.what) + "_kill_points", static_cast<int>(sc_kills));
    ::testing::Test::RecordProperty(std::string(sc.what) + "_output_after_kill", static_cast<int>(output_left));
    ::testing::Test::RecordProperty(std::string(sc.what) + "_states", static_cast<int>(tried));
    ::testing::Test::RecordProperty(std::string(sc.what) + "_write_zeroed", static_cast<int>(write_zeroed));
    ::testing::Test::RecordProperty(std::string(sc.what) + "_prefix_zeroed", static_cast<int>(prefix_zeroed));
    kills += sc_kills;
    states += tried;
  }
  ::testing::Test::RecordProperty("kill_points", static_cast<int>(kills));
  ::testing::Test::RecordProperty("power_cut_states_tried", static_cast<int>(states));
}

TEST(KillThenPowerCut, APointerMovedByARunKilledBeforeItsSyncThenAnIdleRun) {
  // The first run is killed just after its last write of the pointer, before
  // that write's sync: the output is synced, the pointer moved past every
  // message in the page cache only, the pending record on the disk. The
  // second run reads the moved pointer, finds nothing new and must write
  // and sync nothing; so a cut after it may bring back the pointer's old
  // value, which the pending record covers. For every state of the joined
  // record, a third run brings every message once, whole.
  const auto msgs = sample_messages_paged();
  const selection sel = selected(msgs);
  const bool wrapped = std::getenv("ZOR_TEST_WRAPPER") != nullptr;
  const size_t stride = wrapped ? 10 : sweep_stride(4);
  const scenario scenarios[] = {
      {"beside_the_pointer", "out.txt", 0},
      {"in_its_own_directory_made_before", "logs/out.txt", 1},
      {"a_settled_record_from_an_earlier_run", "out.txt", 1, true},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    temp_dir top(memory_tmp());
    long kill_at = 0;
    {
      const std::string run = top / "trace_run";
      std::filesystem::create_directories(run);
      prepare(run, msgs, sel, sc);
      ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, run, "", top / "trace").status, 0);
      char real[PATH_MAX];
      ASSERT_TRUE(realpath(run.c_str(), real));
      const std::string ptr_write = "write " + std::string(real) + "/SYSOP.PTR ";
      const auto lines = trace_lines(top / "trace");
      long last_sync = 0;
      for (size_t k = 1; k <= lines.size(); ++k) {
        if (lines[k - 1].rfind(ptr_write, 0) == 0) kill_at = static_cast<long>(k);
        if (lines[k - 1] == "sync " + std::string(real) + "/SYSOP.PTR") last_sync = static_cast<long>(k);
      }
      ASSERT_GT(kill_at, 0) << "no write of the pointer";
      ASSERT_GT(last_sync, kill_at) << "the pointer's last write not synced after it";
    }
    worker_report rep;
    const std::string root = top / "w";
    try_kill_point(root, sc, msgs, sel, "kill:*:*:" + std::to_string(kill_at), stride, rep);
    for (const auto& f : rep.failures) ADD_FAILURE() << f;
    ASSERT_EQ(rep.kills, 1u) << "not killed";
    // The killed run moved the pointer (its page cache holds the new value),
    // and the second run found nothing to do.
    const std::string record2 = root + "/record2";
    EXPECT_EQ(file_exists(record2) ? read_file(record2) : "", "") << "the idle run wrote or synced";
    EXPECT_GT(rep.pointer_back, 0u) << "no state with the pointer's write undone";
    EXPECT_EQ(rep.failed, 0u) << "of " << rep.states << " states of " << rep.met;
    ::testing::Test::RecordProperty(std::string(sc.what) + "_states", static_cast<int>(rep.states));
  }
}
