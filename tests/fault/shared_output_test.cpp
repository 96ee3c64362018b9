// Proves what runs for two names that write one output leave, when runs
// are killed: control files for SYSOP and ALICE beside each other, one base,
// one out.txt. A run is killed right after its n-th message reached the
// output (the fault build's tear rule: its one gathered write stops there);
// where the row says so, the output is then cut back to the last 4 KiB page
// boundary inside that message, as Linux leaves a write() that a fatal
// signal stopped.
//
// - Each name killed and resumed before the other name's run takes the
//   output: every message of each once, whole, SYSOP's before ALICE's.
// - The other name's run in between: the killed run's piece stays where it
//   is, its message follows whole after the other name's messages, and the
//   other name's messages are whole, once.
// - Another program's bytes after a kill: never cut; the run appends after
//   them.
// - Runs for both names at once: the output is locked from a run's first
//   look at it to its end, so one run's messages all follow the other's.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

constexpr size_t MESSAGES = 120;
constexpr uint64_t PAGE = 4096;

struct two_names {
  temp_dir d;
  selection sysop, alice;
  two_names() {
    const std::vector<std::string> names = {"SYSOP", "ALICE", "OTHER"};
    const auto msgs = paged_messages(MESSAGES, names, "SYSOP");
    write_base(d / "MAIL", sample_base(msgs));
    sysop = selected(msgs);
    alice = selected(paged_messages(MESSAGES, names, "ALICE"));
    write_control_file(d / "sysop.ctl", "MAIL", "SYSOP", "out.txt");
    write_control_file(d / "alice.ctl", "MAIL", "ALICE", "out.txt");
  }
  std::string out() const { return file_exists(d / "out.txt") ? read_file(d / "out.txt") : ""; }
};

// Appends as another program does: one write at the file's end.
void append_bytes(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
}

const char* ctl_of(const std::string& name) {
  return name == "SYSOP" ? "sysop.ctl" : "alice.ctl";
}

// Where a killed run stopped: `whole` of the name's messages lie whole in
// the output, and `piece` is the start of the next one after them.
struct stop_point {
  size_t whole = 0;
  std::string piece;
};

// Kills a run for name that appends message `first` of sel on at offset
// `at` (after any recovery), after the write of its n-th message; with a piece,
// n is moved on to the first message from there that crosses a page
// boundary, and the output is cut back to that boundary.
stop_point kill_run(const two_names& t, const std::string& name, const selection& sel, size_t first, size_t n,
                    bool piece, uint64_t at) {
  size_t j = first + n - 1;  // the message the n-th write appends
  uint64_t start = at + texts(sel, first, j).size();
  for (; piece; start += sel.texts[j++].size()) {
    if (j >= sel.texts.size()) {
      ADD_FAILURE() << "no message of " << name << " from " << first + n << " crosses a page";
      return {};
    }
    const uint64_t end = start + sel.texts[j].size();
    if ((end - 1) / PAGE * PAGE > start) break;
  }
  // The run's messages go out in one write (they are far below the gather
  // limit): it is stopped right after message j.
  const std::string plan = "tear:write:out.txt:1:" + std::to_string(start + sel.texts[j].size() - at);
  const run_result r = run_zor(ZOR2FILE_FAULT_BIN, t.d.path, plan, "", ctl_of(name));
  EXPECT_EQ(r.status, 128 + SIGKILL) << name << ": " << r.out;
  EXPECT_EQ(t.out().size(), start + sel.texts[j].size())
      << name << " killed after message " << sel.numbers[j];
  if (!piece) return {j + 1, ""};
  const uint64_t cut = (start + sel.texts[j].size() - 1) / PAGE * PAGE;
  EXPECT_EQ(truncate((t.d / "out.txt").c_str(), static_cast<off_t>(cut)), 0);
  return {j, sel.texts[j].substr(0, cut - start)};
}

void run_clean(const two_names& t, const std::string& name) {
  const run_result r = run_zor(ZOR2FILE_BIN, t.d.path, "", "", ctl_of(name));
  EXPECT_EQ(r.out, "") << name;
  EXPECT_EQ(r.status, 0) << name;
}

// Both pointers at their last message, no journal left.
void expect_committed(const two_names& t) {
  const uint32_t s = t.sysop.numbers.back(), a = t.alice.numbers.back();
  EXPECT_EQ(read_file(t.d / "SYSOP.PTR"), ptr_record(s, s, 0xFD));
  EXPECT_EQ(read_file(t.d / "ALICE.PTR"), ptr_record(a, a, 0xFD));
  EXPECT_FALSE(journal_counts(t.d / "SYSOP.PTR-journal"));
  EXPECT_FALSE(journal_counts(t.d / "ALICE.PTR-journal"));
}

// A run for each name again changes nothing.
void expect_settled(const two_names& t, const std::string& want) {
  const std::string before_s = read_file(t.d / "SYSOP.PTR"), before_a = read_file(t.d / "ALICE.PTR");
  run_clean(t, "SYSOP");
  run_clean(t, "ALICE");
  EXPECT_EQ(byte_difference(t.out(), want), "");
  EXPECT_EQ(read_file(t.d / "SYSOP.PTR"), before_s);
  EXPECT_EQ(read_file(t.d / "ALICE.PTR"), before_a);
}

}  // namespace

TEST(SharedOutput, EachNameKilledAndResumedBeforeTheOther) {
  struct {
    const char* what;
    size_t sysop_write, alice_write;  // the write after which each run is killed
    bool sysop_piece, alice_piece;
    bool kill_resumed;  // the resumed SYSOP run is killed once more
  } cases[] = {
      {"whole messages", 4, 6, false, false, false},
      {"pieces", 3, 5, true, true, false},
      {"first write, last write", 1, 40, true, false, false},
      {"two kills in a row", 2, 7, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    two_names t;
    const std::string all_s = texts(t.sysop, 0, t.sysop.texts.size());
    const std::string all_a = texts(t.alice, 0, t.alice.texts.size());
    stop_point s = kill_run(t, "SYSOP", t.sysop, 0, c.sysop_write, c.sysop_piece, 0);
    EXPECT_EQ(byte_difference(t.out(), texts(t.sysop, 0, s.whole) + s.piece), "");
    if (c.kill_resumed) {
      // Its recovery cuts the piece, so the next message goes where it began.
      s = kill_run(t, "SYSOP", t.sysop, s.whole, 2, true, texts(t.sysop, 0, s.whole).size());
      EXPECT_EQ(byte_difference(t.out(), texts(t.sysop, 0, s.whole) + s.piece), "")
          << "its recovery cut the first piece";
    }
    run_clean(t, "SYSOP");
    EXPECT_EQ(byte_difference(t.out(), all_s), "");

    const stop_point a = kill_run(t, "ALICE", t.alice, 0, c.alice_write, c.alice_piece, all_s.size());
    EXPECT_EQ(byte_difference(t.out(), all_s + texts(t.alice, 0, a.whole) + a.piece), "");
    run_clean(t, "ALICE");
    EXPECT_EQ(byte_difference(t.out(), all_s + all_a), "");
    expect_committed(t);
    expect_settled(t, all_s + all_a);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SharedOutput, TheOtherNamesRunInBetween) {
  struct {
    const char* what;
    bool piece;         // SYSOP's killed run leaves a piece
    bool alice_killed;  // ALICE's run is killed too, leaving a piece, and resumed
    bool sysop_first;   // with ALICE killed: SYSOP resumes before ALICE does
  } cases[] = {
      {"a whole message before the other's", false, false, false},
      {"a piece before the other's (the README case)", true, false, false},
      {"the other killed and resumed in between", true, true, false},
      {"both killed, resumed in the order they ran", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    two_names t;
    const size_t ns = t.sysop.texts.size(), na = t.alice.texts.size();
    const stop_point s = kill_run(t, "SYSOP", t.sysop, 0, 5, c.piece, 0);
    std::string want = texts(t.sysop, 0, s.whole) + s.piece;
    if (!c.alice_killed) {
      run_clean(t, "ALICE");
      want += texts(t.alice, 0, na);
      EXPECT_EQ(byte_difference(t.out(), want), "") << "ALICE's messages go after SYSOP's bytes";
      run_clean(t, "SYSOP");
      want += texts(t.sysop, s.whole, ns);
    } else {
      const stop_point a = kill_run(t, "ALICE", t.alice, 0, 3, true, want.size());
      EXPECT_EQ(byte_difference(t.out(), want + texts(t.alice, 0, a.whole) + a.piece), "");
      if (c.sysop_first) {
        run_clean(t, "SYSOP");
        run_clean(t, "ALICE");
        want +=
            texts(t.alice, 0, a.whole) + a.piece + texts(t.sysop, s.whole, ns) + texts(t.alice, a.whole, na);
      } else {
        run_clean(t, "ALICE");
        run_clean(t, "SYSOP");
        want += texts(t.alice, 0, na) + texts(t.sysop, s.whole, ns);
      }
    }
    EXPECT_EQ(byte_difference(t.out(), want), "");
    expect_committed(t);
    expect_settled(t, want);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SharedOutput, AnotherProgramsBytesAfterAKillAreNeverCut) {
  struct {
    const char* what;
    bool piece;
    std::string other;  // what another program appends after the kill; "+" stands for the
                        // bytes the run would write next, up to 100, short of the message's end
  } cases[] = {
      {"a line after a piece", true, "a line another program wrote\r\n"},
      {"after a whole message", false, "a line another program wrote\r\n"},
      {"the message's own next bytes, then one other", true, "+#"},
      {"zeros, then one other byte", true, std::string(300, '\0') + "#"},
      {"a single byte", true, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    two_names t;
    const size_t n = t.sysop.texts.size();
    const stop_point s = kill_run(t, "SYSOP", t.sysop, 0, 4, c.piece, 0);
    std::string other = c.other;
    if (other[0] == '+') {
      const std::string& next = t.sysop.texts[s.whole];
      const size_t rest = next.size() - s.piece.size();
      other = next.substr(s.piece.size(), std::min<size_t>(100, rest - 1)) + other.substr(1);
    }
    const std::string left = t.out() + other;
    append_bytes(t.d / "out.txt", other);
    run_clean(t, "SYSOP");
    EXPECT_EQ(byte_difference(t.out(), left + texts(t.sysop, s.whole, n)), "");
    const uint32_t last = t.sysop.numbers.back();
    EXPECT_EQ(read_file(t.d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
    EXPECT_FALSE(journal_counts(t.d / "SYSOP.PTR-journal"));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(SharedOutput, TwoNamesAtOnceAppendOneAfterTheOther) {
  // Long enough runs that the second starts while the first still writes.
  const std::vector<std::string> names = {"SYSOP", "ALICE", "OTHER"};
  const auto msgs = paged_messages(900, names, "SYSOP");
  const selection sysop = selected(msgs), alice = selected(paged_messages(900, names, "ALICE"));
  const std::string all_s = texts(sysop, 0, sysop.texts.size()), all_a = texts(alice, 0, alice.texts.size());
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control_file(d / "sysop.ctl", "MAIL", "SYSOP", "out.txt");
    write_control_file(d / "alice.ctl", "MAIL", "ALICE", "out.txt");
    const bool sysop_first = round % 2 == 0;
    const zor_process first =
        start_zor(ZOR2FILE_BIN, d.path, "", "", sysop_first ? "sysop.ctl" : "alice.ctl");
    const zor_process second =
        start_zor(ZOR2FILE_BIN, d.path, "", "", sysop_first ? "alice.ctl" : "sysop.ctl");
    for (const zor_process* p : {&first, &second}) {
      const run_result r = finish(*p);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
    }
    const std::string out = read_file(d / "out.txt");
    EXPECT_TRUE(out == all_s + all_a || out == all_a + all_s)
        << "not one run's messages after the other's: SYSOP first: " << byte_difference(out, all_s + all_a)
        << "\nALICE first: " << byte_difference(out, all_a + all_s);
    const uint32_t s = sysop.numbers.back(), a = alice.numbers.back();
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(s, s, 0xFD));
    EXPECT_EQ(read_file(d / "ALICE.PTR"), ptr_record(a, a, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
    EXPECT_FALSE(journal_counts(d / "ALICE.PTR-journal"));
    if (::testing::Test::HasFailure()) return;
  }
}
