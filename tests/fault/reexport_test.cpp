// Proves that a sysop can have every message exported again: deleting the
// pointer file (and NAME.PTR-journal beside it) or writing zeros into its
// first 8 bytes makes the next run append every selected message once more,
// whole and in order, after what the output already holds; a journal left
// by a killed run then does not count, since the pointer it was written
// for is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "fault_support.h"

using namespace testing_support;

namespace {

enum class reset { remove_both, remove_pointer_only, zero_first_8 };

}  // namespace

TEST(Reexport, AfterThePointerIsResetEveryMessageAgainOnce) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  const std::string all = texts(sel, 0, n);
  const uint32_t last = sel.numbers.back();
  struct {
    const char* what;
    reset how;
    int killed_at;         // 0: the earlier run went to the end; else it was killed once this many messages were written
    size_t done_before;    // messages an even earlier run exported (the pointer after them)
    std::string ptr_tail;  // bytes after the record, kept as found
    uint16_t flags;
  } cases[] = {
      {"pointer and journal deleted", reset::remove_both, 0, 0, "", 0xFD},
      {"first 8 bytes zeroed", reset::zero_first_8, 0, 0, "", 0xFD},
      {"first 8 bytes zeroed, flags and tail kept", reset::zero_first_8, 0, 0, "tail", 0x1234},
      {"deleted after a killed run", reset::remove_both, 2, 0, "", 0xFD},
      {"deleted after a killed run, its journal left", reset::remove_pointer_only, 2, 0, "", 0xFD},
      {"zeroed after a killed run, its journal left", reset::zero_first_8, 2, 1, "", 0xFD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    const uint32_t before = c.done_before ? sel.numbers[c.done_before - 1] : 0;
    write_file(d / "SYSOP.PTR", ptr_record(before, before, c.flags) + c.ptr_tail);
    write_file(d / "out.txt", texts(sel, 0, c.done_before));

    std::string earlier;
    if (c.killed_at) {
      // Killed once killed_at messages reached the output (their one
      // gathered write stopped there).
      earlier = texts(sel, 0, c.done_before + static_cast<size_t>(c.killed_at));
      const size_t keep = earlier.size() - texts(sel, 0, c.done_before).size();
      const run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "tear:write:out.txt:1:" + std::to_string(keep));
      ASSERT_EQ(r.status, 128 + SIGKILL);
    } else {
      const run_result r = run_zor(ZOR2FILE_BIN, d.path);
      ASSERT_EQ(r.status, 0) << r.out;
      earlier = all;
      ASSERT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, c.flags) + c.ptr_tail);
    }
    ASSERT_EQ(read_file(d / "out.txt"), earlier);

    switch (c.how) {
      case reset::remove_both:
        unlink((d / "SYSOP.PTR-journal").c_str());
        [[fallthrough]];
      case reset::remove_pointer_only:
        ASSERT_EQ(unlink((d / "SYSOP.PTR").c_str()), 0);
        break;
      case reset::zero_first_8:
        write_file(d / "SYSOP.PTR", std::string(8, '\0') + read_file(d / "SYSOP.PTR").substr(8));
        break;
    }

    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(byte_difference(read_file(d / "out.txt"), earlier + all), "");
    const std::string kept = c.how == reset::zero_first_8 ? ptr_record(last, last, c.flags) + c.ptr_tail
                                                          : ptr_record(last, last, 0xFD);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), kept);
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
    if (::testing::Test::HasFailure()) return;
  }
}
