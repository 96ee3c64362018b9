// Proves that an output on a full device or in a directory that vanishes,
// before or during a run, gives the right message and exit status 2 and
// leaves the pointer unmoved, and that once the fault is gone the next run
// writes every message: none is lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fault_support.h"

using namespace testing_support;

namespace {

std::string all_texts(const selection& sel) {
  std::string s;
  for (const auto& t : sel.texts) s += t;
  return s;
}

}  // namespace

TEST(OutputFaults, FullDeviceThenAFile) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path, "/dev/full");
  run_result r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "\nError writing output file\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));

  write_control(d.path, "out.txt");
  r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), all_texts(sel));
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
}

TEST(OutputFaults, DirectoryThatVanishes) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  struct {
    const char* what;
    std::string plan;  // where the run stops for the directory to go
    std::string message;
  } cases[] = {
      {"missing from the start", "", "Error opening output file, outdir/out.txt\n"},
      // The look before the open finds no file, so the first open makes it.
      // Once locked, that file is no longer named by out_path; the open
      // tried again finds no directory.
      {"removed after the output was made", "stop:open:out.txt:1", "Error opening output file, outdir/out.txt\n"},
      // The messages go to a file that is gone: they cannot be made durable.
      {"removed after it was opened", "stop:open:outdir:1", "\nError writing output file\n"},
      // Synced, but unlinked: nothing in it counts, and the run that starts
      // over finds no directory.
      {"removed after the output's sync", "stop:sync:out.txt:1", "Error opening output file, outdir/out.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path, "outdir/out.txt");
    run_result r;
    if (c.plan.empty()) {
      r = run_zor(ZOR2FILE_BIN, d.path);
    } else {
      std::filesystem::create_directory(d / "outdir");
      zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, c.plan);
      ASSERT_TRUE(wait_stopped(p));
      std::filesystem::remove_all(d / "outdir");
      resume(p);
      r = finish(p);
    }
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));

    std::filesystem::create_directory(d / "outdir");
    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "outdir/out.txt"), all_texts(sel));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
  }
}

TEST(OutputFaults, MessageWrittenInPiecesIsTakenBackWhenAPieceFails) {
  // A 9 MiB body goes out in pieces of about 4 MiB; message 1 is write 1.
  const std::string big(9u << 20, 'b');
  const std::vector<test_message> base = {plain_message(1, "SYSOP", "small", {"one"}),
                                          plain_message(2, "SYSOP", "big", {big}),
                                          plain_message(3, "SYSOP", "after", {"three"})};
  const std::string one = exported_text("small", {"one"});
  const std::string all = one + exported_text("big", {big}) + exported_text("after", {"three"});
  for (int piece = 1; piece <= 3; ++piece) {
    SCOPED_TRACE("piece " + std::to_string(piece) + " fails");
    temp_dir d;
    write_base(d / "MAIL", build_base(base));
    write_control(d.path);
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "fail:write:out.txt:" + std::to_string(piece + 1));
    EXPECT_EQ(r.out, "\nError writing output file\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "out.txt"), one);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(1, 1, 0xFD));

    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(d / "out.txt") == all) << "output not every message once";
  }
}

TEST(OutputFaults, GatheredWriteThatFailsKeepsTheWholeMessagesBeforeItsCut) {
  // The four selected messages go out in one write. It fails outright, or
  // after its first system call stored only part of it, ending inside each
  // message in turn (or just after one): the messages wholly stored stay
  // and the pointer counts them, the one cut is taken back, and the next
  // run writes each of the others once.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  struct plan_case {
    std::string what, plan;
    size_t whole;  // messages kept
  };
  std::vector<plan_case> plans = {{"fails outright", "fail:write:out.txt:1", 0}};
  size_t start = 0;
  for (size_t i = 0; i < sel.texts.size(); ++i) {
    for (size_t keep : {start + 1, start + sel.texts[i].size() / 2, start + sel.texts[i].size()}) {
      plans.push_back({"stops after " + std::to_string(keep) + " bytes, in message " + std::to_string(i + 1),
                       "short:write:out.txt:1:" + std::to_string(keep) + ",fail:write:out.txt:2",
                       keep == start + sel.texts[i].size() ? i + 1 : i});
    }
    start += sel.texts[i].size();
  }
  plans.pop_back();  // the last keep is the whole write: nothing fails
  for (const auto& c : plans) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, c.plan);
    EXPECT_EQ(r.out, "\nError writing output file\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, c.whole));
    const uint32_t last = c.whole ? sel.numbers[c.whole - 1] : 0;
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));

    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), all_texts(sel));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
  }
}
