// Proves how far a run reads its control file: a line with no LF only as
// far as it takes to find it too long, so that a control file of 1 GiB
// without LF costs one read of 4 KiB (two when the line began inside the
// first); and three lines that fit one read cost that one read, whatever
// follows them. A read of the control file that failed would stop the run
// with its own reason, so a plan that fails the next read shows that none
// is made.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

size_t control_reads(const std::vector<std::string>& trace) {
  size_t n = 0;
  // A read's line is "read PATH BYTES".
  for (const std::string& line : trace)
    if (line.rfind("read ", 0) == 0 && line.find("/x.ctl ") != std::string::npos) ++n;
  return n;
}

}  // namespace

TEST(ControlReads, NoFurtherThanTheLinesNeed) {
  const std::vector<sample_message> msgs = sample_messages();
  const std::string sysop = texts(selected(msgs), 0, selected(msgs).numbers.size());
  struct {
    const char* what;
    std::string bytes;     // the control file's start, extended to 1 GiB with zeros
    std::string out;       // the run's standard output
    std::string reason;    // its reason line
    int status;
    size_t reads;          // of the control file: 4096 bytes, then what line 3 still needs
  } cases[] = {
      {"1 GiB of zeros, no LF", "", "\nError opening control file x.ctl\n",
       "zor2file: x.ctl: line 1 is longer than 4095 bytes\n", 1, 1},
      {"two lines, then 1 GiB with no LF", "MAIL\nSYSOP\n", "\nError opening control file x.ctl\n",
       "zor2file: x.ctl: line 3 is longer than 4095 bytes\n", 1, 2},
      {"three lines, then 1 GiB", "MAIL\nSYSOP\nout.txt\n", "", "", 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_file(d / "x.ctl", c.bytes);
    ASSERT_EQ(::truncate((d / "x.ctl").c_str(), off_t{1} << 30), 0);
    const std::string next_read = "fail:read:x.ctl:" + std::to_string(c.reads + 1);
    const run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, next_read, d / "trace");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.reason);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(control_reads(trace_lines(d / "trace")), c.reads);
    EXPECT_EQ(file_exists(d / "out.txt") ? read_file(d / "out.txt") : "<none>", c.status == 0 ? sysop : "<none>");
  }
}
