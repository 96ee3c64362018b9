// Proves exactly-once export under real SIGKILLs that land at random
// moments: inside a write (which Linux stops at a page boundary, leaving a
// piece of a message), inside a sync, inside recovery. Each sequence runs
// the real zor2file over a base of 3,000 messages (2,000 to SYSOP, texts
// from a few bytes to about 180 KiB) several times, each run killed after a
// random delay (up to the time of one whole run, at least 30 ms) until
// one ends before its kill, then once more to completion. After every kill the output must
// be a byte prefix of "every selected message once, in index order" and
// the pointer must count no message the output does not hold whole; after
// the last run the output must be exactly every message once, the pointer
// at the last, no journal left, exit 0 and nothing printed.
//
// Sequences run in parallel, each in its own directory over one shared
// base (zor2file only reads it). The delays come from a seeded PRNG:
// ZOR_KILL_SEED=n gives the seed (printed on failure), else it is drawn.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

constexpr size_t MESSAGES = 3000;  // every third one to OTHER
constexpr int SEQUENCES = 150;  // the issue saw 8 pieces in 120
constexpr int KILLS_PER_SEQUENCE = 6;
constexpr int MIN_DELAY_RANGE_US = 30000;

struct kill_setup {
  std::string base;  // absolute stem of the shared base
  int max_delay_us = MIN_DELAY_RANGE_US;
  selection sel;
  std::string all;            // every selected message once, in order
  std::vector<size_t> ends;   // ends[j]: length of the first j messages
};

struct sequence_report {
  int kills_sent = 0;
  int kills_landed = 0;  // runs that the SIGKILL ended
  int pieces = 0;        // kills that left a piece of a message at the end
  std::string failure;   // empty when the sequence passed
};

std::string show(const run_result& r) {
  return "exit " + std::to_string(r.status) + ", stdout \"" + r.out + "\"";
}

// One sequence: the kills, the checks after each, the final run.
sequence_report run_sequence(const kill_setup& k, uint64_t seed) {
  sequence_report rep;
  temp_dir d;
  write_control_file(d / "x.ctl", k.base, "SYSOP", "out.txt");
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> delay(0, k.max_delay_us);
  std::string log;
  for (int run = 1; run <= KILLS_PER_SEQUENCE; ++run) {
    const int us = delay(rng);
    zor_process p = start_zor(ZOR2FILE_BIN, d.path);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    kill(p.pid, SIGKILL);  // not yet reaped: the pid is still this child's
    ++rep.kills_sent;
    const run_result r = finish(p);
    log += "\n  run " + std::to_string(run) + ": killed after " + std::to_string(us) + " us, " + show(r);
    bool completed = false;  // the run ended before the kill came
    if (r.status == 128 + SIGKILL) {
      ++rep.kills_landed;
    } else if (r.status == 0 && r.out.empty()) {
      completed = true;
    } else {
      rep.failure = "a killed sequence's run failed" + log;
      return rep;
    }
    const std::string out = file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
    log += ", output " + std::to_string(out.size()) + " bytes";
    if (out.size() > k.all.size() || k.all.compare(0, out.size(), out) != 0) {
      rep.failure = "after run " + std::to_string(run) + " the output is not a prefix of every message once: " +
                    describe_output(out, k.sel) + log;
      return rep;
    }
    const bool boundary = std::binary_search(k.ends.begin(), k.ends.end(), out.size());
    if (!boundary) ++rep.pieces;
    if (file_exists(d / "SYSOP.PTR")) {
      const std::string ptr = read_file(d / "SYSOP.PTR");
      const int at = ptr.size() == 10 ? pointer_position(ptr_last(ptr), k.sel) : 0;
      if (!ptr.empty() && ptr.size() != 10) {
        rep.failure = "after run " + std::to_string(run) + " the pointer file holds " + std::to_string(ptr.size()) +
                      " bytes" + log;
        return rep;
      }
      if (at < 0 || k.ends[static_cast<size_t>(at)] > out.size()) {
        rep.failure = "after run " + std::to_string(run) + " the pointer (" + std::to_string(ptr_last(ptr)) +
                      ") counts a message the output does not hold whole" + log;
        return rep;
      }
    }
    if (completed) break;  // the runs after it would find nothing to do
  }
  const run_result r = run_zor(ZOR2FILE_BIN, d.path);
  log += "\n  last run: " + show(r);
  const std::string out = file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
  const uint32_t last = k.sel.numbers.back();
  std::string wrong;
  if (r.status != 0 || !r.out.empty()) wrong += "\n  the last run did not end cleanly";
  if (out != k.all) wrong += "\n  output: " + describe_output(out, k.sel);
  if (!file_exists(d / "SYSOP.PTR") || read_file(d / "SYSOP.PTR") != ptr_record(last, last, 0xFD))
    wrong += "\n  the pointer does not name the last message";
  if (file_exists(d / "SYSOP.PTR-journal")) wrong += "\n  SYSOP.PTR-journal is left";
  if (!wrong.empty()) rep.failure = "after the last run:" + wrong + log;
  return rep;
}

uint64_t kill_seed() {
  if (const char* s = std::getenv("ZOR_KILL_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

}  // namespace

TEST(CrashKills, RandomSigkillsThenOneWholeRunLeaveEveryMessageOnce) {
  const auto msgs = paged_messages(MESSAGES, {"SYSOP", "OTHER", "SYSOP"}, "SYSOP");
  temp_dir base_dir;
  write_base(base_dir / "MAIL", sample_base(msgs));
  kill_setup k;
  k.base = base_dir / "MAIL";
  ASSERT_LE(k.base.size(), 80u) << "the base path must fit a control line";
  k.sel = selected(msgs);
  ASSERT_EQ(k.sel.numbers.size(), 2000u);
  k.ends.push_back(0);
  for (const auto& t : k.sel.texts) {
    k.all += t;
    k.ends.push_back(k.all.size());
  }

  // Delays spread over a whole run's time (at least 30 ms), so that kills
  // land in recovery, in the appends and in the syncs at the end.
  {
    temp_dir d;
    write_control_file(d / "x.ctl", k.base, "SYSOP", "out.txt");
    const auto t0 = std::chrono::steady_clock::now();
    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_EQ(read_file(d / "out.txt"), k.all);
    k.max_delay_us = std::clamp(static_cast<int>(us.count()), MIN_DELAY_RANGE_US, 20 * MIN_DELAY_RANGE_US);
  }

  const uint64_t seed = kill_seed();
  std::vector<sequence_report> reports(SEQUENCES);
  std::atomic<int> next = 0;
  std::vector<std::thread> workers;
  const unsigned n_workers = std::clamp(std::thread::hardware_concurrency(), 1u, 15u);
  for (unsigned w = 0; w < n_workers; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < SEQUENCES;) reports[i] = run_sequence(k, seed + static_cast<uint64_t>(i));
    });
  }
  for (auto& t : workers) t.join();

  int sent = 0, landed = 0, pieces = 0, failed = 0;
  for (int i = 0; i < SEQUENCES; ++i) {
    const sequence_report& rep = reports[i];
    sent += rep.kills_sent;
    landed += rep.kills_landed;
    pieces += rep.pieces;
    if (rep.failure.empty()) continue;
    if (++failed <= 3)
      ADD_FAILURE() << "sequence " << i << " (ZOR_KILL_SEED=" << seed << ", its seed " << seed + i
                    << "): " << rep.failure;
  }
  EXPECT_EQ(failed, 0) << failed << " of " << SEQUENCES << " sequences failed; ZOR_KILL_SEED=" << seed;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  ::testing::Test::RecordProperty("sequences", SEQUENCES);
  ::testing::Test::RecordProperty("max_delay_us", k.max_delay_us);
  ::testing::Test::RecordProperty("kills_tried", sent);
  ::testing::Test::RecordProperty("kills_landed", landed);
  ::testing::Test::RecordProperty("kills_leaving_a_piece", pieces);
}
