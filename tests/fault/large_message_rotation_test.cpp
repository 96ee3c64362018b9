// Proves that a message larger than one write never spans a rotation
// unnoticed: the output renamed away, or copied and truncated, between two
// of its pieces or between the look before a piece and that piece, leaves
// the message whole in one file (the renamed file, when the rename came
// after the look before its last piece) or written again whole in the new
// file with its head left in the old one; the pointer counts every message
// once, and no piece lands in the emptied file after a head. A piece that
// lands out of place (the file emptied after the look) is taken back and
// the run stops; the next one writes the message whole.
//
// The run is stopped by the seam after a given operation on the output (its
// writes and the stats that look at out_path), rotated, and continued: in
// a run of this base, the writes to out.txt are message 1, the big
// message's three pieces, then message 3; the stats of out.txt are eight
// before the first write (the check against standard output, two of the
// refusal at the start and two more before the open, two of the open's own
// look at where the path leads, the look once the lock is granted), then
// one look before each later write.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "fault_support.h"

using namespace testing_support;

namespace {
// How many times in a row a run starts over, after a look found the output
// changed, without counting a message.
constexpr int RUN_TRIES_OF_THE_TOOL = 10;
}  // namespace

namespace {

struct big_base {
  base_image image;
  std::string one, big, after;
};

big_base make_big_base() {
  // 9 MiB of numbered lines, so that any piece out of place shows.
  std::string body;
  for (unsigned i = 0; body.size() < (9u << 20); ++i)
    body += "line " + std::to_string(i) + " of the big one\r\n";
  big_base b;
  b.image = build_base({plain_message(1, "SYSOP", "small", {"one"}), plain_message(2, "SYSOP", "big", {body}),
                        plain_message(3, "SYSOP", "after", {"three"})});
  b.one = exported_text("small", {"one"});
  b.big = exported_text("big", {body});
  b.after = exported_text("after", {"three"});
  return b;
}

// What the rotated file holds.
enum class old_holds {
  head,        // message 1 and a head of the big message (it was written again)
  big_whole,   // message 1 and the whole big message
  first_only,  // message 1 alone
};

std::string describe_old(const std::string& old, const big_base& b) {
  if (old == b.one) return "message 1 alone";
  if (old == b.one + b.big) return "message 1 and the big message whole";
  if (old.size() > b.one.size() && old.size() < b.one.size() + b.big.size() &&
      old.compare(0, b.one.size(), b.one) == 0 &&
      b.big.compare(0, old.size() - b.one.size(), old, b.one.size()) == 0)
    return "message 1 and a head of the big message";
  return "something else, " + std::to_string(old.size()) + " bytes";
}

}  // namespace

TEST(LargeMessageRotation, RotatedBetweenPiecesOrBetweenALookAndAPiece) {
  const big_base b = make_big_base();
  struct {
    const char* what;
    rotation how;
    std::string stop;
    old_holds old;
    bool stops = false;  // a piece lands out of place: "Error writing output file", exit 2
  } cases[] = {
      {"renamed after the first piece", rotation::rename, "stop:write:out.txt:2", old_holds::head},
      {"renamed after the second piece", rotation::rename, "stop:write:out.txt:3", old_holds::head},
      {"copied and truncated after the first piece", rotation::copy_truncate, "stop:write:out.txt:2",
       old_holds::head},
      {"copied and truncated after the second piece", rotation::copy_truncate, "stop:write:out.txt:3",
       old_holds::head},
      // The second piece goes to the renamed file; the look before the last
      // sees the rename.
      {"renamed between the look and the second piece", rotation::rename, "stop:stat:out.txt:10",
       old_holds::head},
      // The last piece goes to the renamed file, where the message is whole.
      {"renamed between the look and the last piece", rotation::rename, "stop:stat:out.txt:11",
       old_holds::big_whole},
      // The piece lands at the start of the emptied file; it is taken back.
      {"copied and truncated between the look and the second piece", rotation::copy_truncate,
       "stop:stat:out.txt:10", old_holds::head, true},
      {"copied and truncated between the look and the last piece", rotation::copy_truncate,
       "stop:stat:out.txt:11", old_holds::head, true},
      // The first piece goes to the renamed file, and the look before the
      // second sees the rename.
      {"renamed between the look and the first piece", rotation::rename, "stop:stat:out.txt:9",
       old_holds::head},
      // The first piece lands at the start of the emptied file: taken back.
      {"copied and truncated between the look and the first piece", rotation::copy_truncate,
       "stop:stat:out.txt:9", old_holds::first_only, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", b.image);
    write_control(d.path);
    zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, c.stop);
    ASSERT_TRUE(wait_stopped(p));
    rotate(d, c.how);
    resume(p);
    run_result r = finish(p);
    if (c.stops) {
      EXPECT_EQ(r.out, "\nError writing output file\n");
      EXPECT_EQ(r.status, 2);
      r = run_zor(ZOR2FILE_BIN, d.path);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    const std::string old = read_file(d / "old.txt");
    const std::string want_old = c.old == old_holds::head        ? "message 1 and a head of the big message"
                                 : c.old == old_holds::big_whole ? "message 1 and the big message whole"
                                                                 : "message 1 alone";
    EXPECT_EQ(describe_old(old, b), want_old);
    const std::string want_new = c.old == old_holds::big_whole ? b.after : b.big + b.after;
    EXPECT_EQ(byte_difference(read_file(d / "out.txt"), want_new), "");
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));

    // Nothing is left for the next run.
    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt").size(), want_new.size());
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(LargeMessageRotation, KilledAfterTheRotationInItsMiddle) {
  // A kill after any operation from a copy-and-truncate between two pieces
  // to the end: once the next run has finished, the big message is whole
  // in the new file, each of the others in one of the two files, and the
  // pointer counts all three.
  const big_base b = make_big_base();
  std::vector<std::string> trace;
  size_t stop_at = 0;
  {
    temp_dir d;
    write_base(d / "MAIL", b.image);
    write_control(d.path);
    zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:2", d / "trace");
    ASSERT_TRUE(wait_stopped(p));
    stop_at = trace_lines(d / "trace").size();
    rotate(d, rotation::copy_truncate);
    resume(p);
    ASSERT_EQ(finish(p).status, 0);
    trace = trace_lines(d / "trace");
  }
  for (size_t k = stop_at + 1; k <= trace.size(); ++k) {
    SCOPED_TRACE("killed after operation " + std::to_string(k) + " (" + trace[k - 1] + ")");
    temp_dir d;
    write_base(d / "MAIL", b.image);
    write_control(d.path);
    zor_process p =
        start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:2,kill:*:*:" + std::to_string(k));
    ASSERT_TRUE(wait_stopped(p));
    rotate(d, rotation::copy_truncate);
    resume(p);
    EXPECT_EQ(finish(p).status, 128 + SIGKILL);
    run_result r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    const std::string old = read_file(d / "old.txt");
    EXPECT_EQ(describe_old(old, b), "message 1 and a head of the big message");
    // Message 1 is in the copy; the killed run may not yet have counted it,
    // and then it is written again before the big one.
    const std::string out = read_file(d / "out.txt");
    const bool again = out.size() == b.one.size() + b.big.size() + b.after.size();
    EXPECT_EQ(byte_difference(out, (again ? b.one : std::string()) + b.big + b.after), "");
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(LargeMessageRotation, RotatedAfterEveryPieceGivesUpOnTheMessage) {
  // The output renamed away after every write: the run starts over at each
  // rename, the big message is torn each time and written again, and after
  // ten starts that count nothing the run stops at it with the pointer past
  // message 1 and every file holding message 1 or a head.
  const big_base b = make_big_base();
  temp_dir d;
  write_base(d / "MAIL", b.image);
  write_control(d.path);
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:*");
  int renamed = 0;
  while (wait_stopped(p)) {
    std::filesystem::rename(d / "out.txt", d / ("gone." + std::to_string(++renamed)));
    resume(p);
  }
  run_result r = finish(p);
  EXPECT_EQ(r.out, "\nError writing output file\n");
  EXPECT_EQ(r.status, 2);
  // Message 1 (its start counted it), then the first piece of the message
  // in each of the ten starts after it.
  EXPECT_EQ(renamed, 1 + RUN_TRIES_OF_THE_TOOL);
  EXPECT_EQ(read_file(d / "gone.1"), b.one);
  for (int i = 2; i <= renamed; ++i) {
    const std::string head = read_file(d / ("gone." + std::to_string(i)));
    EXPECT_TRUE(!head.empty() && head.size() < b.big.size() && b.big.compare(0, head.size(), head) == 0)
        << "gone." << i << " is not a head of the big message";
  }
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(1, 1, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));

  // Left alone, the next run writes the rest whole.
  r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(byte_difference(read_file(d / "out.txt"), b.big + b.after), "");
}
