// Golden cases: a control file whose output line names the pointer file or
// its journal, by any spelling (a symbolic or hard link included), is
// refused before anything is written: "Error opening output file, <line 3
// as given>", exit 2, the pointer's bytes as they were, no journal made.
// An output line that only looks like the pointer's name, but names
// another file, is an ordinary output.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fault_support.h"

using namespace testing_support;

TEST(OutputIsPointer, RefusedBeforeAnythingIsWritten) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const std::string record = ptr_record(sel.numbers[0], sel.numbers[0], 0xFD);
  struct {
    const char* ctl;       // the control file's path, from the run's directory
    const char* out_path;  // line 3
    const char* pointer;   // where the pointer file lies
    const char* stdout_text;
  } cases[] = {
      {"x.ctl", "SYSOP.PTR", "SYSOP.PTR", "Error opening output file, SYSOP.PTR\n"},
      {"x.ctl", "SYSOP.PTR-journal", "SYSOP.PTR", "Error opening output file, SYSOP.PTR-journal\n"},
      {"x.ctl", "./SYSOP.PTR", "SYSOP.PTR", "Error opening output file, ./SYSOP.PTR\n"},
      {"x.ctl", "./SYSOP.PTR-journal", "SYSOP.PTR", "Error opening output file, ./SYSOP.PTR-journal\n"},
      {"sub/x.ctl", "sub/SYSOP.PTR", "sub/SYSOP.PTR", "Error opening output file, sub/SYSOP.PTR\n"},
      {"sub/x.ctl", "link.PTR", "sub/SYSOP.PTR", "Error opening output file, link.PTR\n"},
      {"sub/x.ctl", "hard.PTR", "sub/SYSOP.PTR", "Error opening output file, hard.PTR\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ctl) + " naming " + c.out_path);
    temp_dir d;
    mkdir((d / "sub").c_str(), 0755);
    write_base(d / "MAIL", sample_base(msgs));
    write_control_file(d / c.ctl, d / "MAIL", "SYSOP", c.out_path);
    write_file(d / c.pointer, record);
    ASSERT_EQ(symlink("sub/SYSOP.PTR", (d / "link.PTR").c_str()), 0);
    if (std::string(c.pointer) == "sub/SYSOP.PTR") {
      ASSERT_EQ(link((d / c.pointer).c_str(), (d / "hard.PTR").c_str()), 0);
    }

    const run_result r = run_zor(ZOR2FILE_BIN, d.path, "", "", c.ctl);
    EXPECT_EQ(r.out, c.stdout_text);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / c.pointer), record);
    EXPECT_FALSE(file_exists(d / (std::string(c.pointer) + "-journal")));
  }
}

TEST(OutputIsPointer, APointerNameInAnotherDirectoryIsAnOrdinaryOutput) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const std::string record = ptr_record(sel.numbers[0], sel.numbers[0], 0xFD);
  temp_dir d;
  mkdir((d / "sub").c_str(), 0755);
  write_base(d / "MAIL", sample_base(msgs));
  write_control_file(d / "sub/x.ctl", d / "MAIL", "SYSOP", "SYSOP.PTR");
  write_file(d / "sub/SYSOP.PTR", record);

  const run_result r = run_zor(ZOR2FILE_BIN, d.path, "", "", "sub/x.ctl");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), texts(sel, 1, sel.texts.size()));
  const uint32_t last = sel.numbers.back();
  EXPECT_EQ(read_file(d / "sub/SYSOP.PTR"), ptr_record(last, last, 0xFD));
  EXPECT_FALSE(journal_counts(d / "sub/SYSOP.PTR-journal"));
}
