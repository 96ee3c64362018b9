// zor2file --skip beside other runs, the way they meet on a sysop's
// machine: a real run stopped while it holds the pointer's lock (the
// command is refused as "locked by another run" and changes nothing), and
// a real run killed by SIGKILL after its first append, whose journal counts
// (the command is refused until a normal run has recovered it; that run
// counts the killed run's messages and stops at the damaged one again).
// And a pending record that does not count now but would against the new
// value is settled first, so that the move never brings it back.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

// Messages 1 and 2 to SYSOP, 3 to SYSOP stored in a translation zor2file
// does not know (index record 2), then 4 to SYSOP.
struct damaged {
  std::string first_two;  // what a run writes before it stops
  std::string fourth;

  explicit damaged(const std::string& dir) {
    test_message bad = plain_message(3, "SYSOP", "three", {});
    bad.dfields = {text_dfield(listed_body({4}, "stored oddly"))};
    write_base(dir + "/MAIL", build_base({plain_message(1, "SYSOP", "one", {"first body"}),
                                          plain_message(2, "SYSOP", "two", {"second body"}), bad,
                                          plain_message(4, "SYSOP", "four", {"fourth body"})}));
    write_control(dir);
    first_two = exported_text("one", {"first body"}) + exported_text("two", {"second body"});
    fourth = exported_text("four", {"fourth body"});
  }
};

const std::string BAD_MODE = "\nUnsupported translation mode    4\n";
const std::string STOPS_HERE = "zor2file: MAIL.ZDT: message 3, index record 2\n";

run_result skip(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"zor2file", "--skip"});
  args.push_back("x.ctl");
  return run_program(ZOR2FILE_BIN, args, dir);
}

}  // namespace

TEST(SkipRuns, RefusedWhileARunHoldsThePointer) {
  temp_dir d;
  const damaged base(d.path);
  // The run stops itself once its first append is done: it holds the lock.
  zor_process held = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:1");
  ASSERT_TRUE(wait_stopped(held));
  const std::string ptr_before = read_file(d / "SYSOP.PTR");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"3"}, {"3", "--force"}}) {
    const run_result r = skip(d.path, args);
    EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n");
    EXPECT_EQ(r.err, "zor2file: SYSOP.PTR: locked by another run\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_before);
  }
  resume(held);
  const run_result ended = finish(held);
  EXPECT_EQ(ended.out, BAD_MODE);
  EXPECT_EQ(ended.status, 2);
  EXPECT_EQ(read_file(d / "out.txt"), base.first_two);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(2, 2, 0xFD));

  // Once the run is over the lock is free.
  const run_result s = skip(d.path, {"3"});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.status, 0);
  const run_result r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), base.first_two + base.fourth);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(4, 4, 0xFD));
}

TEST(SkipRuns, RefusedWhileAKilledRunsJournalCountsThenARunRecoversFirst) {
  temp_dir d;
  const damaged base(d.path);
  // Killed once its append of messages 1 and 2 is done, before the pointer
  // says so: the journal's pending record counts.
  ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:write:out.txt:1").status, 128 + SIGKILL);
  ASSERT_TRUE(journal_counts(d / "SYSOP.PTR-journal"));
  ASSERT_EQ(read_file(d / "out.txt"), base.first_two);
  const std::string ptr_before = read_file(d / "SYSOP.PTR");
  const std::string journal_before = read_file(d / "SYSOP.PTR-journal");
  ASSERT_EQ(ptr_last(ptr_before), 0u);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"3"}, {"2"}, {"0"}, {"3", "--force"}, {"2", "--force"}}) {
    const run_result r = skip(d.path, args);
    EXPECT_EQ(r.out, "\nPointer not moved, SYSOP.PTR\n");
    EXPECT_EQ(
        r.err,
        "zor2file: SYSOP.PTR-journal: holds a record of a killed run that counts: a run recovers it first\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_before);
    EXPECT_EQ(read_file(d / "SYSOP.PTR-journal"), journal_before);
    EXPECT_EQ(read_file(d / "out.txt"), base.first_two);
  }

  // A normal run recovers: the killed run's messages count, once; then it
  // stops at message 3 again.
  run_result r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, BAD_MODE);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "out.txt"), base.first_two);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(2, 2, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));

  const run_result s = skip(d.path, {"3"});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
  r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), base.first_two + base.fourth);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(4, 4, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}

TEST(SkipRuns, AMoveNeverRevivesAKilledRunsRecord) {
  temp_dir d;
  const damaged base(d.path);
  ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:write:out.txt:1").status, 128 + SIGKILL);
  ASSERT_TRUE(journal_counts(d / "SYSOP.PTR-journal"));
  // The pointer set to 1 by hand, in place: the record, pending at 0, no
  // longer counts.
  write_file(d / "SYSOP.PTR", ptr_record(1, 1, 0xFD));
  ASSERT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  // Moved back to 0, the sysop's number stands: the record is settled, not
  // counted again, and the next run exports from 0 as a pointer zeroed by
  // hand would have it.
  const run_result s = skip(d.path, {"0", "--force"});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  const run_result r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, BAD_MODE);
  EXPECT_EQ(r.err, STOPS_HERE);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "out.txt"), base.first_two + base.first_two);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(2, 2, 0xFD));
}
