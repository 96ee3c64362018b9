// Proves that a run killed after any one of its file operations leaves
// only whole messages in the output and a pointer that names one of them
// (or none), never a message past the last one written; and that the next
// run then brings the output to every selected message whole, in order.
#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "fault_support.h"

using namespace testing_support;

TEST(Crashes, KilledAfterEveryOperation) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  struct {
    const char* what;
    size_t done_before;  // selected messages already exported by an earlier run
  } cases[] = {{"first run", 0}, {"resumed run", 1}};
  int crash_points = 0;
  for (const auto& c : cases) {
    auto prepare = [&](const temp_dir& d) {
      write_base(d / "MAIL", sample_base(msgs));
      write_control(d.path);
      if (c.done_before) {
        const uint32_t last = sel.numbers[c.done_before - 1];
        write_file(d / "out.txt", texts(sel, 0, c.done_before));
        write_file(d / "SYSOP.PTR", ptr_record(last, last, 0xFD));
      }
    };
    size_t operations = 0;
    {
      temp_dir d;
      prepare(d);
      run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
      ASSERT_EQ(r.status, 0);
      ASSERT_EQ(read_file(d / "out.txt"), texts(sel, 0, n));
      operations = trace_lines(d / "trace").size();
      ASSERT_GT(operations, 10u);
    }
    for (size_t k = 1; k <= operations; ++k) {
      SCOPED_TRACE(std::string(c.what) + ", killed after operation " + std::to_string(k));
      temp_dir d;
      prepare(d);
      run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:*:*:" + std::to_string(k));
      ++crash_points;
      EXPECT_EQ(r.status, 128 + SIGKILL);

      const std::string out = file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
      const int whole = whole_prefix(out, sel);
      EXPECT_GE(whole, static_cast<int>(c.done_before)) << "output not whole messages: " << out;
      int pointer = static_cast<int>(c.done_before);
      if (file_exists(d / "SYSOP.PTR")) {
        const std::string ptr = read_file(d / "SYSOP.PTR");
        // Created but not yet given its default record, or a whole record.
        EXPECT_TRUE(ptr.empty() || ptr.size() == 10) << ptr.size();
        if (ptr.size() == 10) pointer = pointer_position(ptr_last(ptr), sel);
      }
      EXPECT_GE(pointer, static_cast<int>(c.done_before)) << "pointer moved back";
      EXPECT_LE(pointer, whole) << "pointer past the messages written";
      if (::testing::Test::HasFailure()) return;

      r = run_zor(ZOR2FILE_BIN, d.path);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, whole) + texts(sel, pointer, n));
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(sel.numbers.back(), sel.numbers.back(), 0xFD));
      if (::testing::Test::HasFailure()) return;
    }
  }
  ::testing::Test::RecordProperty("crash_points_tried", crash_points);
}
