// zorinfo list --for NAME --ptr FILE with FILE-journal beside it: one line
// before the table says whether the record counts (if not, why; settled, at
// which last_msg) and, if it does, from which length the next run of
// zor2file replays the output; and zorinfo changes nothing. Each forecast is
// checked against what a real run then does.
#include <string>

#include "journal.h"
#include "zorinfo_fixture.h"

namespace testing_support {
namespace {

struct journal_case {
  const char* what;
  std::string tail;       // the output past its recorded length
  bool damaged = false;   // the journal's checksum spoiled
  uint32_t journal_last = 10;
  bool output_gone = false;
  std::string line;       // the line before the table
  std::string out_after;  // the output once zor2file has run
};

TEST_F(zorinfo_e2e, ListForecastsWhatTheNextRunDoesWithTheJournal) {
  const std::string body2(5000, 'b');
  base({plain_message(10, "SYSOP", "one", {"first"}), plain_message(20, "SYSOP", "two", {body2}),
        plain_message(30, "SYSOP", "three", {"third"})});
  const std::string m1 = exported_text("one", {"first"}), m2 = exported_text("two", {body2}),
                    m3 = exported_text("three", {"third"});
  const std::string head = "journal SYSOP.PTR-journal: ";
  const std::string counts = head + "counts: the next run replays the output past its recorded " +
                             std::to_string(m1.size()) + " bytes\n";
  const journal_case cases[] = {
      {"a whole message and a fragment", m2 + m3.substr(0, 4), false, 10, false, counts, m1 + m2 + m3},
      {"every message whole", m2 + m3, false, 10, false, counts, m1 + m2 + m3},
      {"another program's bytes", "not ours", false, 10, false, counts, m1 + "not ours" + m2 + m3},
      {"nothing appended", "", false, 10, false, counts, m1 + m2 + m3},
      {"damaged", "", true, 10, false,
       head + "does not count: not a whole journal record; the next run writes a new one\n", m1 + m2 + m3},
      {"another last_msg", "", false, 0, false,
       head + "does not count: it was written at last_msg 0, the pointer holds 10\n", m1 + m2 + m3},
      {"its output gone", "", false, 10, true, counts, m2 + m3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(path("out.txt"), m1);
    write_file(path("SYSOP.PTR"), le32(10) + le32(10) + le16(0xFD));
    journal_rec r;
    r.state = journal_state::pending;
    r.out_id = journal_id_of(file_stat_path(path("out.txt")));
    r.dir_id = journal_id_of(file_stat_path(dir.path));
    r.out_length = m1.size();
    r.ptr_id = journal_id_of(file_stat_path(path("SYSOP.PTR")));
    r.last_msg = c.journal_last;
    std::string journal = encode_journal(r);
    if (c.damaged) journal[6] = static_cast<char>(journal[6] ^ 0x40);
    write_file(path("SYSOP.PTR-journal"), journal);
    write_file(path("out.txt"), m1 + c.tail);
    if (c.output_gone) std::remove(path("out.txt").c_str());
    const auto before = snapshot(dir.path);

    run_result r1 = info({"list", "MAIL", "--for", "SYSOP", "--ptr", "SYSOP.PTR"});
    EXPECT_EQ(r1.status, 0) << r1.err;
    EXPECT_EQ(r1.out.substr(0, r1.out.find('\n') + 1), c.line);
    EXPECT_EQ(snapshot(dir.path), before) << "zorinfo changed a file";

    write_file(path("x.ctl"), "MAIL\nSYSOP\nout.txt\n");
    run_result r2 = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, dir.path);
    EXPECT_EQ(r2.out, "");
    EXPECT_EQ(r2.status, 0);
    EXPECT_EQ(read_file(path("out.txt")), c.out_after);
    journal_rec left;
    ASSERT_TRUE(decode_journal(read_file(path("SYSOP.PTR-journal")), left));
    EXPECT_EQ(left.state, journal_state::settled);
    r1 = info({"list", "MAIL", "--for", "SYSOP", "--ptr", "SYSOP.PTR"});
    EXPECT_EQ(r1.out.substr(0, r1.out.find('\n') + 1), head + "settled at last_msg 30\n");
    std::remove(path("SYSOP.PTR-journal").c_str());
    std::remove(path("x.ctl").c_str());
    std::remove(path("out.txt").c_str());
  }
}

TEST_F(zorinfo_e2e, ListWithoutAJournalPrintsNoJournalLine) {
  base({plain_message(10, "SYSOP", "one", {"first"})});
  write_file(path("SYSOP.PTR"), le32(0) + le32(0) + le16(0xFD));
  run_result r = info({"list", "MAIL", "--for", "SYSOP", "--ptr", "SYSOP.PTR"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("REC ", 0), 0u) << r.out;
}

}  // namespace
}  // namespace testing_support
