// What a run does with the journal an earlier run left beside the pointer,
// end to end: a pending record that counts has the whole messages past its
// recorded length counted and a torn fragment cut; one that does not count
// (cut short, damaged, zeros, settled, naming another output, another
// pointer file or another last_msg, a directory, left behind after the
// pointer moved) counts nothing and the export goes on from the pointer.
// Either way every message ends up in the output once, and the journal is
// left settled. Also the record format itself: a round trip, and a checksum
// that catches a change.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "e2e_fixture.h"
#include "journal.h"

namespace testing_support {
namespace {

// Four messages to SYSOP; the pointer starts after the first.
struct recovery_base {
  base_image image;
  std::string m1, m2, m3, m4;
};

recovery_base make_base() {
  recovery_base b;
  const std::string long_body(9000, 'q');
  b.image = build_base({plain_message(10, "SYSOP", "one", {"first body"}),
                        plain_message(11, "OTHER", "not ours", {"x"}),
                        plain_message(20, "SYSOP", "two", {long_body}),
                        plain_message(30, "SYSOP", "three", {"third body", "more"}),
                        plain_message(40, "SYSOP", "four", {"fourth"})});
  b.m1 = exported_text("one", {"first body"});
  b.m2 = exported_text("two", {long_body});
  b.m3 = exported_text("three", {"third body", "more"});
  b.m4 = exported_text("four", {"fourth"});
  return b;
}

uint32_t ptr_last_of(const std::string& ptr) {
  return static_cast<uint32_t>(static_cast<uint8_t>(ptr[0])) | static_cast<uint32_t>(static_cast<uint8_t>(ptr[1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(ptr[2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(ptr[3])) << 24;
}

enum class spoil { none, cut_short, checksum, zeros, settled, other_output, other_pointer, other_last_msg };

// The journal a run writes for out.txt and SYSOP.PTR in d as they are now.
std::string journal_for(const temp_dir& d, uint64_t out_length, uint32_t last_msg, spoil how) {
  journal_rec r;
  r.state = how == spoil::settled ? journal_state::settled : journal_state::pending;
  r.out_id = journal_id_of(file_stat_path(d / "out.txt"));
  r.dir_id = journal_id_of(file_stat_path(d.path));
  r.out_length = out_length;
  r.ptr_id = journal_id_of(file_stat_path(d / "SYSOP.PTR"));
  r.last_msg = last_msg;
  if (how == spoil::other_output) r.out_id.ino += 1;
  if (how == spoil::other_pointer) r.ptr_id.ino += 1;
  if (how == spoil::other_last_msg) r.last_msg = 0;
  std::string bytes = encode_journal(r);
  if (how == spoil::cut_short) bytes.resize(bytes.size() - 5);
  if (how == spoil::checksum) bytes[10] = static_cast<char>(bytes[10] ^ 1);
  if (how == spoil::zeros) bytes.assign(bytes.size(), '\0');
  return bytes;
}

// The journal a finished run leaves counts nothing: none, a settled record,
// or a pending one the pointer has moved past (an idle run writes nothing).
bool journal_settled(const temp_dir& d) {
  if (!std::filesystem::exists(d / "SYSOP.PTR-journal")) return true;
  journal_rec r;
  if (!decode_journal(read_file(d / "SYSOP.PTR-journal"), r)) return true;
  const std::string ptr = read_file(d / "SYSOP.PTR");
  return r.state == journal_state::settled || r.last_msg != ptr_last_of(ptr);
}

TEST(JournalRecord, RoundTripAndChecksum) {
  journal_rec r;
  r.state = journal_state::pending;
  r.out_id = {123456789, true, 1700000000, 42};
  r.dir_id = {2, false, 0, 0};
  r.out_length = 1ull << 40;
  r.ptr_id = {987, false, 0, 0};
  r.last_msg = 0xFFFFFFFE;
  const std::string bytes = encode_journal(r);
  journal_rec back;
  ASSERT_TRUE(decode_journal(bytes, back));
  EXPECT_EQ(back.out_id.ino, r.out_id.ino);
  EXPECT_EQ(back.out_id.btime_sec, r.out_id.btime_sec);
  EXPECT_EQ(back.out_id.btime_nsec, r.out_id.btime_nsec);
  EXPECT_TRUE(back.out_id.has_btime);
  EXPECT_FALSE(back.ptr_id.has_btime);
  EXPECT_EQ(back.state, journal_state::pending);
  EXPECT_EQ(back.dir_id.ino, 2u);
  EXPECT_EQ(back.out_length, r.out_length);
  EXPECT_EQ(back.last_msg, r.last_msg);
  EXPECT_EQ(bytes.size(), JOURNAL_SIZE);
  // Every single-bit change and every cut is caught.
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = bytes;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      EXPECT_FALSE(decode_journal(bad, back)) << "byte " << i << " bit " << bit;
    }
    EXPECT_FALSE(decode_journal(bytes.substr(0, i), back)) << "cut to " << i;
  }
  EXPECT_FALSE(decode_journal(std::string(JOURNAL_SIZE, '\0'), back));
  // Written in place over a longer file, the bytes after the record are not its.
  EXPECT_TRUE(decode_journal(bytes + "x", back));
}

TEST(JournalRecovery, EachJournalIsHandledAndNothingIsLostOrDoubled) {
  const recovery_base b = make_base();
  const std::string pre = "earlier\r\n" + b.m1;  // what the pointer (at 10) counts
  const std::string zeros(b.m3.size(), '\0');
  struct {
    const char* what;
    std::string tail;       // bytes past the recorded length, as a killed run left them
    spoil how;
    uint32_t ptr_last;      // the pointer as the next run finds it
    bool journal_is_dir;    // an empty directory in the journal's place
    std::string want;       // the output after the run
    uint32_t want_last;
  } cases[] = {
      {"counts: nothing appended yet", "", spoil::none, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      {"counts: two whole messages", b.m2 + b.m3, spoil::none, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      {"counts: a whole message and a torn one", b.m2 + b.m3.substr(0, 7), spoil::none, 10, false,
       pre + b.m2 + b.m3 + b.m4, 40},
      {"counts: torn at a page boundary", b.m2.substr(0, 4096), spoil::none, 10, false, pre + b.m2 + b.m3 + b.m4,
       40},
      {"counts: a whole message, then pages read back as zeros", b.m2 + zeros, spoil::none, 10, false,
       pre + b.m2 + b.m3 + b.m4, 40},
      {"counts: zeros inside the first message", std::string(50, '\0') + b.m2.substr(50), spoil::none, 10, false,
       pre + b.m2 + b.m3 + b.m4, 40},
      {"counts: every message whole", b.m2 + b.m3 + b.m4, spoil::none, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      // Some other program's bytes are never cut; the messages follow them.
      {"counts: another program's bytes", "not ours\r\n", spoil::none, 10, false,
       pre + "not ours\r\n" + b.m2 + b.m3 + b.m4, 40},
      {"counts: a whole message, then another program's bytes", b.m2 + "not ours", spoil::none, 10, false,
       pre + b.m2 + "not ours" + b.m3 + b.m4, 40},
      {"counts: more bytes than the messages", b.m2 + b.m3 + b.m4 + std::string(3, '\0'), spoil::none, 10, false,
       pre + b.m2 + b.m3 + b.m4 + std::string(3, '\0'), 40},
      // Journals that do not count: the output holds what the pointer says.
      {"cut short", "", spoil::cut_short, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      {"damaged", "", spoil::checksum, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      {"zeros", b.m2, spoil::zeros, 10, false, pre + b.m2 + b.m2 + b.m3 + b.m4, 40},
      {"settled", b.m2, spoil::settled, 10, false, pre + b.m2 + b.m2 + b.m3 + b.m4, 40},
      {"naming another output", "", spoil::other_output, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      {"naming another pointer file", "", spoil::other_pointer, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      {"naming another last_msg", "", spoil::other_last_msg, 10, false, pre + b.m2 + b.m3 + b.m4, 40},
      {"a directory", "", spoil::none, 10, true, pre + b.m2 + b.m3 + b.m4, 40},
      // Killed between the pointer's sync and the journal's removal.
      {"left after the pointer moved", b.m2 + b.m3 + b.m4, spoil::none, 40, false, pre + b.m2 + b.m3 + b.m4, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", b.image);
    write_file(d / "out.txt", pre);
    write_file(d / "SYSOP.PTR", ptr_bytes(c.ptr_last, c.ptr_last, 0xFD));
    if (c.journal_is_dir) {
      std::filesystem::create_directory(d / "SYSOP.PTR-journal");
    } else {
      write_file(d / "SYSOP.PTR-journal", journal_for(d, pre.size(), 10, c.how));
    }
    write_file(d / "out.txt", pre + c.tail);  // rewritten in place: the same file

    run_result r = run_in(d);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(read_file(d / "out.txt") == c.want) << read_file(d / "out.txt").size() << " bytes, want "
                                                     << c.want.size();
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(c.want_last, c.want_last, 0xFD));
    EXPECT_TRUE(journal_settled(d));
  }
}

TEST(JournalRecovery, PointerFileMadeByThisRunCountsNoJournal) {
  // A reset that deleted the pointer but left its journal: every message is
  // exported again, once, after the earlier copies.
  const recovery_base b = make_base();
  temp_dir d;
  write_base(d / "MAIL", b.image);
  write_file(d / "out.txt", b.m1);
  write_file(d / "SYSOP.PTR", ptr_bytes(0, 0, 0xFD));
  write_file(d / "SYSOP.PTR-journal", journal_for(d, 0, 0, spoil::none));
  std::filesystem::remove(d / "SYSOP.PTR");
  run_result r = run_in(d);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), b.m1 + b.m1 + b.m2 + b.m3 + b.m4);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(40, 40, 0xFD));
  EXPECT_TRUE(journal_settled(d));
}

TEST(JournalRecovery, ReplayStopsAtAFailureOfTheBase) {
  // The message after the whole one cannot be read: the run stops with that
  // message, cuts nothing and leaves pointer and journal as they were.
  const recovery_base b = make_base();
  temp_dir d;
  base_image img = b.image;
  img.zdt.resize(img.zdt.size() - 40);  // the end of the data file is gone
  write_base(d / "MAIL", img);
  write_file(d / "out.txt", "");
  write_file(d / "SYSOP.PTR", ptr_bytes(10, 10, 0xFD));
  const std::string journal = journal_for(d, 0, 10, spoil::none);
  write_file(d / "SYSOP.PTR-journal", journal);
  const std::string left = b.m2 + b.m3.substr(0, 5);
  write_file(d / "out.txt", left);
  run_result r = run_in(d);
  EXPECT_EQ(r.out, "\nError reading message text\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "out.txt"), left);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(10, 10, 0xFD));
  EXPECT_EQ(read_file(d / "SYSOP.PTR-journal"), journal);
}

TEST(JournalRecovery, OutputThatRefusesTheCutKeepsTheFragment) {
  // An append-only output: the fragment stays and the whole message follows.
  const recovery_base b = make_base();
  temp_dir d;
  write_base(d / "MAIL", b.image);
  write_file(d / "out.txt", "");
  write_file(d / "SYSOP.PTR", ptr_bytes(10, 10, 0xFD));
  write_file(d / "SYSOP.PTR-journal", journal_for(d, 0, 10, spoil::none));
  const std::string fragment = b.m2.substr(0, 100);
  write_file(d / "out.txt", fragment);
  const std::string chattr = "chattr +a " + (d / "out.txt") + " 2>/dev/null";
  if (std::system(chattr.c_str()) != 0) GTEST_SKIP() << "the file system has no append-only files";
  run_result r = run_in(d);
  (void)!std::system(("chattr -a " + (d / "out.txt")).c_str());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), fragment + b.m2 + b.m3 + b.m4);
  EXPECT_TRUE(journal_settled(d));
}

}  // namespace
}  // namespace testing_support
