// Proves that zorinfo check reads every header and body of a base, whoever
// the messages are addressed to, and prints each kind of damage as the
// system's own message for its record, with the summary and exit status.
#include <functional>
#include <optional>

#include "zorinfo_fixture.h"

using namespace testing_support;

// Each string given to plain_message becomes a body of its own, so the count is 2 + 2 + 0 + 1 = 5.
// Empty bodies count, plain or compressed, a message without dfields is no problem, and neither
// are the gaps in the numbers 1, 3, 4, 9.
TEST_F(zorinfo_e2e, CheckOfASoundBase) {
  test_message packed;
  packed.number = 3;
  packed.fields = {recipient("ALICE"), subject("packed")};
  packed.dfields = {text_dfield(lzhuf_body(std::string(5000, 'z'))), text_dfield(lzhuf_body(""))};
  test_message empty = plain_message(4, "BOB", "no dfields", {});
  base({plain_message(1, "SYSOP", "one", {"a", ""}), packed, empty, plain_message(9, "SYSOP", "nine", {"x"})});
  run_result r = info({"check", "MAIL"});
  EXPECT_EQ(r.out, "4 records, 5 text bodies, no problems\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // The base is replaced by one without records, which is sound and not an error; zero takes the
  // plural.
  base({});
  r = info({"check", "MAIL"});
  EXPECT_EQ(r.out, "0 records, 0 text bodies, no problems\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(zorinfo_e2e, CheckReportsEachKindOfDamage) {
  // Message 1 to ALICE, sound; then the damaged message 2 to BOB, whose
  // header and data end their files; then message 3, sound. The export for
  // any name would pass over or reject the damaged message; check reads it
  // all the same.
  struct damage_case {
    const char* what;
    // Applied to the message before the base is built, for wrong values inside otherwise whole
    // files.
    std::function<void(test_message&)> shape;
    // Applied to the finished files, for cutting bytes off their ends.
    std::function<void(base_image&)> damage;
    std::string problems;  // the lines before the summary
    std::string summary;
  };
  auto none = [](test_message&) {};
  auto intact = [](base_image&) {};
  // Makes a shape that gives the message one text dfield. With a length, the dfield states that
  // instead of the size of its data. The inner lambda copies both arguments, because it runs after
  // this call has returned.
  auto body = [](std::string data, std::optional<uint32_t> length = {}) {
    return [=](test_message& m) { m.dfields = {text_dfield(data, length)}; };
  };
  // Records count from 0, so the damaged message, second in the index, is record 1.
  const std::string r1 = "record 1, message 2: ";
  // The cuts rely on the damaged header being the last 103 bytes of its file. Keeping 69 leaves
  // the 70-byte fixed part one short; keeping 75 leaves half of the 10-byte dfield; dropping one
  // byte cuts the subject. When the header cannot be read, its bodies are not counted, so the
  // summary says 2; when only a body is bad it still counts, giving 3.
  std::vector<damage_case> cases = {
      {"header offset past the end", [](test_message& m) { m.hdr_offset = 0x7FFFFFF0u; }, intact,
       r1 + "Error reading header\n", "3 records, 2 text bodies, 1 problem\n"},
      {"fixed part cut short", none, [](base_image& b) { b.zhd.resize(b.zhd.size() - 103 + 69); },
       r1 + "Error reading header\n", "3 records, 2 text bodies, 1 problem\n"},
      {"dfields cut short", none, [](base_image& b) { b.zhd.resize(b.zhd.size() - 103 + 75); },
       r1 + "Error reading data fields\n", "3 records, 2 text bodies, 1 problem\n"},
      {"a field after a recipient that rejects it cut short", none, [](base_image& b) { b.zhd.pop_back(); },
       r1 + "Error reading header\n", "3 records, 2 text bodies, 1 problem\n"},
      {"first code 5", body(listed_body({5, 0}, "xx")), intact, r1 + "Unsupported translation mode    5\n",
       "3 records, 3 text bodies, 1 problem\n"},
      {"list 9 ABCD", body(listed_body({9, 0xABCD}, "xx")), intact,
       r1 + "Unsupported translation mode ABCD\n", "3 records, 3 text bodies, 1 problem\n"},
      {"plain length below its list", body(plain_body(""), 1), intact, r1 + "Bad length in dfield #0\n",
       "3 records, 3 text bodies, 1 problem\n"},
      {"compressed length below its header", body(listed_body({9, 0}, std::string("\0\0\0", 3)), 7), intact,
       r1 + "Bad length in dfield #0\n", "3 records, 3 text bodies, 1 problem\n"},
      {"length far past the data file", body(plain_body("abc"), 1000000000u), intact,
       r1 + "Error reading message text\n", "3 records, 3 text bodies, 1 problem\n"},
      {"body cut short", none, [](base_image& b) { b.zdt.pop_back(); }, r1 + "Error reading message text\n",
       "3 records, 3 text bodies, 1 problem\n"},
      {"every bad dfield of a message",
       [](test_message& m) {
         // Not a text dfield, so it is neither counted nor reported. The message adds three text
         // bodies to the two of its neighbours, and check goes on past the first bad one to find
         // the last.
         test_dfield other;
         other.type = 3;
         other.data = "zz";
         m.dfields = {text_dfield(listed_body({9, 0}, le32(65536) + "junk")), other,
                      text_dfield(plain_body("fine")), text_dfield(listed_body({7}, ""))};
       },
       intact, r1 + "Data too large in dfield #0\n" + r1 + "Unsupported translation mode    7\n",
       "3 records, 5 text bodies, 2 problems\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test_message bad = plain_message(2, "ALICE", "bad", {"body2"});
    // Two differing recipients make an export reject the message for every name.
    bad.fields = {recipient("ALICE"), recipient("BOB"), subject("bad")};  // header 70+10+9+7+7 = 103
    c.shape(bad);
    // The damaged message is built last so that its header and data end their files.
    base_image img = build_base({plain_message(1, "ALICE", "one", {"a"}), plain_message(3, "BOB", "three", {"c"}), bad});
    // Index records are 20 bytes. Built as 1, 3, 2, the last two are swapped so the index reads 1,
    // 2, 3 while headers and data stay put; otherwise message 2 would also be reported as not
    // above 3.
    std::string rec2 = img.zid.substr(20, 20), rec3 = img.zid.substr(40, 20);
    img.zid = img.zid.substr(0, 20) + rec3 + rec2;
    c.damage(img);
    // Each row has its own directory, so nothing one row's runs leave reaches the next.
    temp_dir d;
    write_base(d / "MAIL", img);
    run_result r = run_program(ZORINFO_BIN, {"zorinfo", "check", "MAIL"}, d.path);
    EXPECT_EQ(r.out, c.problems + c.summary);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    // show's verdict on each message is what a run for its addressee does.
    for (const auto& [number, name] : {std::pair<uint32_t, const char*>{1, "ALICE"}, {2, "ALICE"}, {3, "BOB"}}) {
      SCOPED_TRACE("message " + std::to_string(number));
      // The helper returns an empty string on agreement, so a failure prints the text of the
      // difference.
      EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, d.path, number, name), "");
    }
  }
}

// Numbers are compared with the highest so far, not with the record before. Record 3 holds 12,
// which is above the 11 just before it, yet it is reported against the 12 of record 1, since an
// equal number is passed over too. Record 4, with 13, is fine.
TEST_F(zorinfo_e2e, CheckFlagsNumbersAnExportWouldPassOver) {
  base({plain_message(10, "SYSOP", "a", {"a"}), plain_message(12, "SYSOP", "b", {"b"}),
        plain_message(11, "SYSOP", "c", {"c"}), plain_message(12, "SYSOP", "d", {"d"}),
        plain_message(13, "SYSOP", "e", {"e"})});
  run_result r = info({"check", "MAIL"});
  EXPECT_EQ(r.out,
            "record 2, message 11: number not above message 12 of record 1, so an export passes over it\n"
            "record 3, message 12: number not above message 12 of record 1, so an export passes over it\n"
            "5 records, 5 text bodies, 2 problems\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(zorinfo_e2e, CheckReportsAPartialIndexRecord) {
  base_image img = build_base({plain_message(1, "SYSOP", "a", {"a"})});
  // The index is now 27 bytes: one whole record and 7 over. The rest is reported under the
  // position it would have had, record 1, but is not counted as a record.
  img.zid += std::string(7, '\x01');
  write_base(path("MAIL"), img);
  run_result r = info({"check", "MAIL"});
  EXPECT_EQ(r.out,
            "record 1: 7 bytes at the end of the index, not a whole record\n"
            "1 record, 1 text body, 1 problem\n");
  EXPECT_EQ(r.status, 1);
}
