// Proves that zorinfo show prints every record of a message number field by
// field and dfield by dfield, then exactly the bytes zor2file writes for
// it; that --utf8 turns bytes 0x80-0xFF into their code page 437
// characters; and that a message zor2file cannot write says why.
#include "zorinfo_fixture.h"

using namespace testing_support;

namespace {

// The 128 characters of code page 437 from 0x80 to 0xFF, in UTF-8.
const char CP437_HIGH_UTF8[] =
    "ÇüéâäàåçêëèïîìÄÅ"
    "ÉæÆôöòûùÿÖÜ¢£¥₧ƒ"
    "áíóúñÑªº¿⌐¬½¼¡«»"
    "░▒▓│┤╡╢╖╕╣║╗╝╜╛┐"
    "└┴┬├─┼╞╟╚╔╩╦╠═╬╧"
    "╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩"
    "≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00A0";

// The 128 bytes from 0x80 to 0xFF in ascending order, the same order as CP437_HIGH_UTF8, so a
// converted body can be compared with that table as a whole. The counter is an int because an
// unsigned char would wrap from 0xFF to 0 and never end the loop.
std::string high_bytes() {
  std::string s;
  for (int b = 0x80; b <= 0xFF; ++b) s += static_cast<char>(b);
  return s;
}

// Mixes parts that are shown with parts that are passed over: empty fields, a zero byte inside a
// value, a second subject, and a type 2 dfield between a plain and a compressed text.
test_message rich_message() {
  test_message m;
  m.number = 20;
  // The explicit length 5 keeps the bytes after the zero; built from the literal alone, the string
  // would stop at "ab". Show then has to count 5 bytes yet print two.
  m.fields = {recipient("SYSOP"), {0x11, ""}, {0x99, std::string("ab\0cd", 5)}, subject("Status"), subject("")};
  m.dfields = {text_dfield(plain_body("line one\r\nline two")), test_dfield{2, "zz", {}, {}},
               text_dfield(lzhuf_body("packed text"))};
  return m;
}

}  // namespace

TEST_F(zorinfo_e2e, ShowGoldenOutputIsWhatZor2fileWrites) {
  base({plain_message(1, "SYSOP", "first", {"one"}), rich_message()});
  run_result r = info({"show", "MAIL", "20"});
  // The expected text holds the compressed body in expanded form and nothing of the "zz" dfield.
  const std::string written = exported_text("Status", {"line one\r\nline two", "packed text"});
  // Message 1 comes first so that the offsets are not zero: its header takes 98 bytes and its data
  // 5, two more than "one". From there the dfields run on: 5 + 20 = 25, and 25 + 2 = 27.
  EXPECT_EQ(r.out,
            "record 1, message 20, header at 98\n"
            "  hdr_length 136, data_offset 5, dfield_count 3\n"
            "  field 0: recipient, 5 bytes: SYSOP\n"
            "  field 1: type 0x0011, 0 bytes (passed over)\n"
            "  field 2: type 0x0099, 5 bytes: ab (ends at a zero byte)\n"
            "  field 3: subject, 6 bytes: Status\n"
            "  field 4: subject, 0 bytes (passed over)\n"
            "  dfield #0: text, 20 bytes at 5: plain, 18 bytes\n"
            "  dfield #1: type 2, 2 bytes at 25\n"
            "  dfield #2: text, 20 bytes at 27: compressed, 16 bytes expanding to 11\n"
            "zor2file writes " + std::to_string(written.size()) + " bytes:\n" + written);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);

  // zor2file, run on the same base, writes those bytes after message 1's.
  write_file(path("x.ctl"), "MAIL\nSYSOP\nout.txt\n");
  // Both messages are addressed to SYSOP, the name in the control file, so out.txt receives them
  // one after the other.
  run_result e = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, dir.path);
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(read_file(path("out.txt")), exported_text("first", {"one"}) + written);
}

TEST_F(zorinfo_e2e, ShowConvertsCodePage437ToUtf8OnlyWhenAsked) {
  test_message m = plain_message(7, "J\x94rg", "Caf\x82\t!", {high_bytes(), "tab\there"});
  base({m});
  run_result raw = info({"show", "MAIL", "7"});
  // In a field line the tab is spelled \x09, while byte 0x82 stays raw without --utf8. The body
  // below the count keeps its real tab.
  EXPECT_NE(raw.out.find("  field 0: recipient, 4 bytes: J\x94rg\n"), std::string::npos);
  EXPECT_NE(raw.out.find("  field 1: subject, 6 bytes: Caf\x82\\x09!\n"), std::string::npos);
  const std::string bytes = exported_text("Caf\x82\t!", {high_bytes(), "tab\there"});
  // Must stop the test if the output is too short: the subtraction in the next line would wrap and
  // substr would throw.
  ASSERT_GE(raw.out.size(), bytes.size());
  EXPECT_EQ(raw.out.substr(raw.out.size() - bytes.size()), bytes);
  EXPECT_EQ(raw.status, 0);

  run_result utf8 = info({"show", "MAIL", "7", "--utf8"});
  EXPECT_NE(utf8.out.find("  field 0: recipient, 4 bytes: Jörg\n"), std::string::npos);
  EXPECT_NE(utf8.out.find("  field 1: subject, 6 bytes: Café\\x09!\n"), std::string::npos);
  const std::string text = std::string("Café\t!\r\n") + CP437_HIGH_UTF8 + "\r\ntab\there\r\n";
  // The count stays that of the bytes zor2file writes, here 8 + 130 + 10 = 148, although the UTF-8
  // text printed after it is longer.
  EXPECT_NE(utf8.out.find("zor2file writes " + std::to_string(bytes.size()) + " bytes:\n" + text),
            std::string::npos);
  EXPECT_EQ(utf8.out.substr(utf8.out.size() - text.size()), text);
  EXPECT_EQ(utf8.status, 0);
}

TEST_F(zorinfo_e2e, ShowEveryRecordOfTheNumberAndOnlyThose) {
  // Message 8 sits between the two sevens, so the second match is record 2 and its header starts
  // at 104 + 98 = 202. Its data starts at 6, after two bodies of 3 bytes.
  base({plain_message(7, "SYSOP", "first seven", {"a"}), plain_message(8, "SYSOP", "eight", {"b"}),
        plain_message(7, "BOB", "second seven", {"c"})});
  // The base is named with its extension here; the other tests pass the bare stem.
  run_result r = info({"show", "MAIL.ZID", "7"});
  EXPECT_EQ(r.out,
            "record 0, message 7, header at 0\n"
            "  hdr_length 104, data_offset 0, dfield_count 1\n"
            "  field 0: recipient, 5 bytes: SYSOP\n"
            "  field 1: subject, 11 bytes: first seven\n"
            "  dfield #0: text, 3 bytes at 0: plain, 1 bytes\n"
            "zor2file writes 16 bytes:\n"
            "first seven\r\na\r\n"
            "\n"
            "record 2, message 7, header at 202\n"
            "  hdr_length 103, data_offset 6, dfield_count 1\n"
            "  field 0: recipient, 3 bytes: BOB\n"
            "  field 1: subject, 12 bytes: second seven\n"
            "  dfield #0: text, 3 bytes at 6: plain, 1 bytes\n"
            "zor2file writes 17 bytes:\n"
            "second seven\r\nc\r\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(zorinfo_e2e, ShowOfMessagesZor2fileCannotWrite) {
  // An empty out marks the case where the number is not found. A message without dfields is passed
  // over with status 0, whereas one that cannot be written gives status 1.
  struct {
    const char* what;
    test_message m;
    std::string out;
    int status;
  } cases[] = {
      {"no such number", plain_message(1, "SYSOP", "s", {"x"}), "", 1},
      {"header past the end",
       [] {
         test_message m = plain_message(9, "SYSOP", "s", {"x"});
         // The base is far shorter than 1000 bytes, so reading the header fails and no field lines
         // are printed.
         m.hdr_offset = 1000;
         return m;
       }(),
       "record 0, message 9, header at 1000\n"
       "zor2file cannot write it: Error reading header\n",
       1},
      {"bad second body",
       [] {
         test_message m = plain_message(9, "SYSOP", "s", {"x"});
         // The first body is good, but mode 3 in the second stops the whole message: both dfields
         // are still listed, and no text follows.
         m.dfields.push_back(text_dfield(listed_body({9, 3}, "")));
         return m;
       }(),
       "record 0, message 9, header at 0\n"
       "  hdr_length 104, data_offset 0, dfield_count 2\n"
       "  field 0: recipient, 5 bytes: SYSOP\n"
       "  field 1: subject, 1 bytes: s\n"
       "  dfield #0: text, 3 bytes at 0: plain, 1 bytes\n"
       "  dfield #1: text, 4 bytes at 3: Unsupported translation mode    3\n"
       "zor2file cannot write it: Unsupported translation mode    3\n",
       1},
      {"no dfields", plain_message(9, "SYSOP", "s", {}),
       "record 0, message 9, header at 0\n"
       "  hdr_length 84, data_offset 0, dfield_count 0\n"
       "  field 0: recipient, 5 bytes: SYSOP\n"
       "  field 1: subject, 1 bytes: s\n"
       "zor2file passes over it: no dfields\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory per case keeps one base from reaching the next. The number asked for is
    // always 9, which the first case lacks.
    temp_dir d;
    write_base(d / "MAIL", build_base({c.m}));
    run_result r = run_program(ZORINFO_BIN, {"zorinfo", "show", "MAIL", "9"}, d.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.out.empty() ? "zorinfo: no message 9 in MAIL\n" : "");
    EXPECT_EQ(r.status, c.status);
  }
}
