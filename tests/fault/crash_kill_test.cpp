// Proves exactly-once export under real SIGKILLs that land at random
// moments: inside a write (which Linux stops at a page boundary, leaving a
// piece of a message), inside a sync, inside recovery. Each sequence runs
// the real zor2file over a base of 3,000 messages (2,000 to SYSOP, texts
// from a few bytes to about 180 KiB), each run killed after a random delay
// (up to the time of one whole run, at least 30 ms), until one ends before
// its kill or six were killed; then once more to completion. After every
// kill the output must be a byte prefix of "every selected message once,
// in index order" and the pointer must count no message the output does
// not hold whole; after the last run the output must be exactly every
// message once, the pointer at the last, no journal left, exit 0 and
// nothing printed. A second test does the same for SYSOP and then ALICE
// writing one output: ALICE's runs meet SYSOP's bytes before their own.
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
#include "sanitizer.h"
#include "workers.h"

using namespace testing_support;

namespace {

constexpr size_t MESSAGES = 3000;
// Under AddressSanitizer a third and a half of them, under an emulator a
// tenth and a sixth (workers.h).
constexpr int SEQUENCES = 150;  // 8 pieces were seen in 120
constexpr int TWO_NAME_SEQUENCES = 30;
constexpr int KILLS_PER_SEQUENCE = 6;
constexpr int MIN_DELAY_RANGE_US = 30000;

// One name's runs in a sequence.
struct kill_setup {
  std::string name;  // its control file is name + ".ctl"
  std::string base;  // absolute stem of the shared base
  int max_delay_us = MIN_DELAY_RANGE_US;
  selection sel;
  std::string all;           // every selected message once, in order
  std::vector<size_t> ends;  // ends[j]: length of the first j messages
};

kill_setup setup_for(const std::string& name, const std::string& base,
                     const std::vector<sample_message>& msgs) {
  kill_setup k;
  k.name = name;
  k.base = base;
  k.sel = selected(msgs);
  k.ends.push_back(0);
  for (const auto& t : k.sel.texts) {
    k.all += t;
    k.ends.push_back(k.all.size());
  }
  return k;
}

struct sequence_report {
  int kills_sent = 0;
  int kills_landed = 0;  // runs that the SIGKILL ended
  int pieces = 0;        // kills that left a piece of a message at the end
  std::string failure;   // empty when the sequence passed
};

std::string show(const run_result& r) {
  return "exit " + std::to_string(r.status) + ", stdout \"" + r.out + "\"";
}

std::string output_of(const temp_dir& d) {
  return file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
}

// Kills runs for k's name until one ends before its kill (at most
// KILLS_PER_SEQUENCE), checking after each, then runs it to completion.
// The output held `before` when the first began. Returns what went wrong,
// or "".
std::string kill_then_finish(const temp_dir& d, const kill_setup& k, const std::string& before,
                             std::mt19937_64& rng, sequence_report& rep) {
  const std::string ctl = k.name + ".ctl", ptr_name = k.name + ".PTR";
  std::uniform_int_distribution<int> delay(0, k.max_delay_us);
  std::string log;
  // What the output holds, told against this name's messages.
  auto describe = [&](const std::string& out) {
    if (out.compare(0, before.size(), before) != 0)
      return std::string("the bytes before this name's are changed");
    return describe_output(out.substr(before.size()), k.sel);
  };
  for (int run = 1; run <= KILLS_PER_SEQUENCE; ++run) {
    const int us = delay(rng);
    zor_process p = start_zor(ZOR2FILE_BIN, d.path, "", "", ctl);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    kill(p.pid, SIGKILL);  // not yet reaped: the pid is still this child's
    ++rep.kills_sent;
    const run_result r = finish(p);
    log += "\n  " + k.name + " run " + std::to_string(run) + ": killed after " + std::to_string(us) +
           " us, " + show(r);
    bool completed = false;  // the run ended before the kill came
    if (r.status == 128 + SIGKILL) {
      ++rep.kills_landed;
    } else if (r.status == 0 && r.out.empty()) {
      completed = true;
    } else {
      return "a killed sequence's run failed" + log;
    }
    const std::string out = output_of(d);
    log += ", output " + std::to_string(out.size()) + " bytes";
    if (out.size() < before.size() || out.size() > before.size() + k.all.size() ||
        out.compare(0, before.size(), before) != 0 ||
        k.all.compare(0, out.size() - before.size(), out, before.size()) != 0)
      return "after " + k.name + " run " + std::to_string(run) +
             " the output is not a prefix of every message once: " + describe(out) + log;
    if (!std::binary_search(k.ends.begin(), k.ends.end(), out.size() - before.size())) ++rep.pieces;
    if (file_exists(d / ptr_name)) {
      const std::string ptr = read_file(d / ptr_name);
      if (!ptr.empty() && ptr.size() != 10)
        return "after " + k.name + " run " + std::to_string(run) + " the pointer file holds " +
               std::to_string(ptr.size()) + " bytes" + log;
      const int at = ptr.size() == 10 ? pointer_position(ptr_last(ptr), k.sel) : 0;
      if (at < 0 || before.size() + k.ends[static_cast<size_t>(at)] > out.size())
        return "after " + k.name + " run " + std::to_string(run) + " the pointer (" +
               std::to_string(ptr_last(ptr)) + ") counts a message the output does not hold whole" + log;
    }
    if (completed) break;  // the runs after it would find nothing to do
  }
  const run_result r = run_zor(ZOR2FILE_BIN, d.path, "", "", ctl);
  log += "\n  " + k.name + " last run: " + show(r);
  const std::string out = output_of(d);
  const uint32_t last = k.sel.numbers.back();
  std::string wrong;
  if (r.status != 0 || !r.out.empty()) wrong += "\n  the last run did not end cleanly";
  if (out != before + k.all) wrong += "\n  output: " + describe(out);
  if (!file_exists(d / ptr_name) || read_file(d / ptr_name) != ptr_record(last, last, 0xFD))
    wrong += "\n  the pointer does not name the last message";
  if (journal_counts(d / (ptr_name + "-journal"))) wrong += "\n  " + ptr_name + "-journal left that counts";
  return wrong.empty() ? "" : "after " + k.name + "'s last run:" + wrong + log;
}

// One sequence in its own directory: each name's kills and last run in
// turn, all writing one out.txt.
sequence_report run_sequence(const std::vector<kill_setup>& names, uint64_t seed) {
  sequence_report rep;
  temp_dir d;
  for (const auto& k : names) write_control_file(d / (k.name + ".ctl"), k.base, k.name, "out.txt");
  std::mt19937_64 rng(seed);
  std::string before;
  for (const auto& k : names) {
    rep.failure = kill_then_finish(d, k, before, rng, rep);
    if (!rep.failure.empty()) break;
    before += k.all;
  }
  return rep;
}

uint64_t kill_seed() {
  if (const char* s = std::getenv("ZOR_KILL_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

// Delays spread over a whole run's time (at least 30 ms), so that kills
// land in recovery, in the appends and in the syncs at the end.
int delay_range_us(const kill_setup& k) {
  temp_dir d;
  write_control_file(d / "x.ctl", k.base, k.name, "out.txt");
  const auto t0 = std::chrono::steady_clock::now();
  const run_result r = run_zor(ZOR2FILE_BIN, d.path);
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(output_of(d), k.all);
  return std::clamp(static_cast<int>(us.count()), MIN_DELAY_RANGE_US, 20 * MIN_DELAY_RANGE_US);
}

// Runs the sequences on up to 15 threads (inline under an emulator), then reports the first failures
// with the seed, and the figures as properties.
void run_sequences(const std::vector<kill_setup>& names, int count) {
  const uint64_t seed = kill_seed();
  std::vector<sequence_report> reports(static_cast<size_t>(count));
  std::atomic<int> next = 0;
  run_workers(test_workers(1, 15), [&](unsigned) {
    for (int i; (i = next++) < count;)
      reports[static_cast<size_t>(i)] = run_sequence(names, seed + static_cast<uint64_t>(i));
  });

  int sent = 0, landed = 0, pieces = 0, failed = 0;
  for (int i = 0; i < count; ++i) {
    const sequence_report& rep = reports[static_cast<size_t>(i)];
    sent += rep.kills_sent;
    landed += rep.kills_landed;
    pieces += rep.pieces;
    if (rep.failure.empty()) continue;
    if (++failed <= 3)
      ADD_FAILURE() << "sequence " << i << " (ZOR_KILL_SEED=" << seed << ", its seed "
                    << seed + static_cast<uint64_t>(i) << "): " << rep.failure;
  }
  EXPECT_EQ(failed, 0) << failed << " of " << count << " sequences failed; ZOR_KILL_SEED=" << seed;
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  ::testing::Test::RecordProperty("sequences", count);
  ::testing::Test::RecordProperty("max_delay_us", names.front().max_delay_us);
  ::testing::Test::RecordProperty("kills_tried", sent);
  ::testing::Test::RecordProperty("kills_landed", landed);
  ::testing::Test::RecordProperty("kills_leaving_a_piece", pieces);
}

}  // namespace

TEST(CrashKills, RandomSigkillsThenOneWholeRunLeaveEveryMessageOnce) {
  const auto msgs = paged_messages(MESSAGES, {"SYSOP", "OTHER", "SYSOP"}, "SYSOP");
  temp_dir base_dir;
  write_base(base_dir / "MAIL", sample_base(msgs));
  ASSERT_LE((base_dir / "MAIL").size(), 80u) << "the base path must fit a control line";
  kill_setup k = setup_for("SYSOP", base_dir / "MAIL", msgs);
  ASSERT_EQ(k.sel.numbers.size(), 2000u);
  k.max_delay_us = delay_range_us(k);
  run_sequences({k}, SEQUENCES / static_cast<int>(UNDER_ASAN ? 3 : sweep_stride(10)));
}

// SYSOP's runs killed and resumed, then ALICE's, over one output: ALICE's
// runs must never take SYSOP's bytes for a piece of their own.
TEST(CrashKills, TwoNamesOverOneOutputEachKilledThenResumed) {
  const std::vector<std::string> names = {"SYSOP", "ALICE", "OTHER"};
  const auto msgs = paged_messages(MESSAGES, names, "SYSOP");
  temp_dir base_dir;
  write_base(base_dir / "MAIL", sample_base(msgs));
  ASSERT_LE((base_dir / "MAIL").size(), 80u) << "the base path must fit a control line";
  kill_setup sysop = setup_for("SYSOP", base_dir / "MAIL", msgs);
  kill_setup alice = setup_for("ALICE", base_dir / "MAIL", paged_messages(MESSAGES, names, "ALICE"));
  sysop.max_delay_us = alice.max_delay_us = delay_range_us(sysop);
  run_sequences({sysop, alice}, TWO_NAME_SEQUENCES / static_cast<int>(UNDER_ASAN ? 2 : sweep_stride(6)));
}
