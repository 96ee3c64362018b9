// Proves the control file reading (CR dropped, Ctrl-Z, NUL, lines taken
// whole up to 4095 bytes and a longer one refused, never split) and the
// path helpers dir_part, strip_extension and the PTR path.
#include <gtest/gtest.h>

#include "control.h"
#include "fs_helpers.h"

using namespace testing_support;

// The result keeps its closing separator, so a file name can be appended as it stands. The last
// slash of either kind decides: "a\b/c" gives "a\b/". A drive's colon is no separator, so
// "C:EXPORT.CTL" has an empty directory part.
TEST(DirPart, Table) {
  struct {
    std::string path, dir;
  } cases[] = {
      {"C:\\MAIL\\EXPORT.CTL", "C:\\MAIL\\"},
      {"\\EXPORT.CTL", "\\"},
      {"EXPORT.CTL", ""},
      {"C:EXPORT.CTL", ""},
      {"/srv/mail/export.ctl", "/srv/mail/"},
      {"/export.ctl", "/"},
      {"a\\b/c", "a\\b/"},
      {"a/b\\c", "a/b\\"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dir_part(c.path), c.dir) << c.path;
}

// A dot starts an extension only after the last separator, so C:\MSGS.OLD\GENERAL stays whole, and
// just the last such dot is used: GENERAL.A.B becomes GENERAL.A. A name whose one dot comes first,
// such as .hidden, is stripped to nothing.
TEST(StripExtension, Table) {
  struct {
    std::string line, base;
  } cases[] = {
      {"C:\\MSGS\\GENERAL.ZID", "C:\\MSGS\\GENERAL"},
      {"C:\\MSGS\\GENERAL", "C:\\MSGS\\GENERAL"},
      {"C:\\MSGS.OLD\\GENERAL", "C:\\MSGS.OLD\\GENERAL"},
      {"GENERAL.A.B", "GENERAL.A"},
      {"C:\\MSGS\\GENERAL.", "C:\\MSGS\\GENERAL"},
      {"/srv/bbs.old/GENERAL", "/srv/bbs.old/GENERAL"},
      {"/srv/bbs/GENERAL.ZID", "/srv/bbs/GENERAL"},
      {"C:GENERAL.ZID", "C:GENERAL"},
      {".hidden", ""},
      {"", ""},
  };
  for (auto& c : cases) {
    std::string p = c.line;
    strip_extension(p);
    EXPECT_EQ(p, c.base) << c.line;
  }
}

// The control file's directory part comes first, then the name with .PTR. Without a directory part
// the result is a bare file name, and a blank at the end of the name is kept.
TEST(PtrPath, BesideTheControlFileInFull) {
  EXPECT_EQ(ptr_path_for("C:\\MAIL\\EXPORT.CTL", "SYSOP"), "C:\\MAIL\\SYSOP.PTR");
  EXPECT_EQ(ptr_path_for("\\EXPORT.CTL", "SYSOP"), "\\SYSOP.PTR");
  EXPECT_EQ(ptr_path_for("EXPORT.CTL", "SYSOP"), "SYSOP.PTR");
  EXPECT_EQ(ptr_path_for("C:EXPORT.CTL", "SYSOP"), "SYSOP.PTR");
  EXPECT_EQ(ptr_path_for("/srv/mail/export.ctl", "SYSOP "), "/srv/mail/SYSOP .PTR");
  const std::string dir = "/" + std::string(100, 'd') + "/";
  EXPECT_EQ(ptr_path_for(dir + "x.ctl", std::string(80, 'N')), dir + std::string(80, 'N') + ".PTR");
}

TEST(PtrPath, LongNamesFitOneFileNameWithTheJournal) {
  // Up to PTR_NAME_MAX bytes the name is kept whole; past it, a prefix and
  // the whole name's hash, so that two long names with one prefix differ.
  const std::string at_limit(PTR_NAME_MAX, 'N');
  EXPECT_EQ(ptr_file_name(at_limit), at_limit + ".PTR");
  // a and b agree in their first 254 bytes, so both keep the same prefix and just the hash can
  // tell the two pointers apart.
  const std::string a = std::string(255, 'N'), b = std::string(254, 'N') + "M";
  const std::string pa = ptr_file_name(a), pb = ptr_file_name(b);
  EXPECT_EQ(pa.size(), PTR_NAME_MAX + 4);
  // The 17 bytes given up by the prefix hold the tilde and 16 hash digits, so a shortened name is
  // as long as the longest one kept whole.
  EXPECT_EQ(pa.substr(0, PTR_NAME_MAX - 17), std::string(PTR_NAME_MAX - 17, 'N'));
  EXPECT_EQ(pa.substr(PTR_NAME_MAX - 17, 1), "~");
  EXPECT_NE(pa, pb);
  // .PTR and -journal take 12 bytes together, so with 255 bytes for one file name PTR_NAME_MAX can
  // be at most 243.
  EXPECT_LE(pa.size() + std::string("-journal").size(), 255u);
  // A hash the same on every machine: the pointer is found again after a move.
  EXPECT_EQ(pa, std::string(PTR_NAME_MAX - 17, 'N') + "~00297feafc61d789.PTR");
  // An escape is not cut in two.
  const std::string slashes(200, '/');
  // Each slash is written as the three bytes %2F, so 200 of them would need 600 and the name is
  // shortened. The cut falls between two escapes, which can leave a byte or two unused, so the
  // length below is checked as a limit and not as an exact value.
  const std::string ps = ptr_file_name(slashes);
  const std::string kept = ps.substr(0, ps.find('~'));
  EXPECT_EQ(kept.size() % 3, 0u);
  for (size_t k = 0; k < kept.size(); k += 3) EXPECT_EQ(kept.substr(k, 3), "%2F");
  EXPECT_LE(ps.size(), PTR_NAME_MAX + 4);
}

TEST(ReadControlFile, Forms) {
  const std::string l80(80, 'B'), l85 = std::string(80, 'C') + "DEFGH", l4095(4095, 'L');
  struct {
    const char* what;
    std::string bytes;
    control_settings want;
  } cases[] = {
      {"LF lines", "BASE.ZID\nNAME\nOUT\n", {"BASE", "NAME", "OUT"}},
      {"CR LF lines", "BASE.ZID\r\nNAME\r\nOUT\r\n", {"BASE", "NAME", "OUT"}},
      {"CR inside a line is dropped", "A\rB\nAB\rC\nX\r\r\n", {"AB", "ABC", "X"}},
      {"lone CR does not end a line", "A\rB\rC\n", {"ABC", "", ""}},
      {"empty file", "", {"", "", ""}},
      {"one line", "BASE\n", {"BASE", "", ""}},
      {"last line without newline", "B\nN\nOUT", {"B", "N", "OUT"}},
      {"empty lines", "\n\r\nOUT\n", {"", "", "OUT"}},
      {"lines after the third unread", "B\nN\nO\nMORE\n", {"B", "N", "O"}},
      {"lines after the third unread, however long", "B\nN\nO\n" + std::string(10000, 'M') + "\n", {"B", "N", "O"}},
      {"Ctrl-Z inside line 2", "B\nNA\x1AME\nOUT\n", {"B", "NA", ""}},
      {"Ctrl-Z inside line 3", "B\nN\nOU\x1AT\n", {"B", "N", "OU"}},
      {"blanks kept", " B \n N \n O \n", {" B ", " N ", " O "}},
      // A line of 80 or more was once split into the next setting; now each
      // is taken whole.
      {"line of 80 is whole", l80 + "\nNAME\nOUT\n", {l80, "NAME", "OUT"}},
      {"line of 85 is whole", l85 + "\nNAME\nOUT\n", {l85, "NAME", "OUT"}},
      {"CRs do not count", std::string(79, 'B') + "\r\r\rB\nN\nO\n", {l80, "N", "O"}},
      {"extension stripped from a long line", std::string(78, 'B') + ".ZID\nN\nO\n", {std::string(78, 'B'), "N", "O"}},
      {"extension stripped from a line of 4095", l4095.substr(0, 4091) + ".ZID\n", {l4095.substr(0, 4091), "", ""}},
      {"4095 in each line", l4095 + "\n" + l4095 + "\r\n" + l4095, {l4095, l4095, l4095}},
      {"4095 with a CR every byte", [] {
         // The file holds 8190 bytes before the line end, but half of them are CRs, so the setting
         // is 4095 bytes and just fits.
         std::string b;
         for (int i = 0; i < 4095; ++i) b += "\rL";
         return b + "\r\nN\nO\n";
       }(), {l4095, "N", "O"}},
      {"Ctrl-Z ends a line at 4095", l4095 + "\x1A" + std::string(5000, 'X'), {l4095, "", ""}},
      {"Ctrl-Z ends a long line early", "B\nN\n" + std::string(100, 'O') + "\x1A" + std::string(5000, 'X') + "\n",
       {"B", "N", std::string(100, 'O')}},
      {"NUL ends a setting", std::string("BA\0SE.X\nNA\0ME\nOUT\n", 18), {"BA", "NA", "OUT"}},
      {"NUL in a line of 4095", "B\n" + std::string("NAME\0", 5) + std::string(4090, 'X') + "\nOUT\n", {"B", "NAME", "OUT"}},
      {"bytes from 0x80 pass", "\xC9T\xE9\n\x81\n\xFF\n", {"\xC9T\xE9", "\x81", "\xFF"}},
  };
  for (const auto& c : cases) {
    temp_dir d;
    write_file(d / "x.ctl", c.bytes);
    control_settings s;
    control_status st = read_control_file(d / "x.ctl", s);
    ASSERT_TRUE(st.ok()) << c.what;
    EXPECT_EQ(s.base_path, c.want.base_path) << c.what;
    EXPECT_EQ(s.to_name, c.want.to_name) << c.what;
    EXPECT_EQ(s.out_path, c.want.out_path) << c.what;
  }
}

// A line of more than 4095 bytes, its CRs dropped, is refused, naming the
// line; the settings are left as they were.
TEST(ReadControlFile, LongLineRefused) {
  const std::string l4096(4096, 'L');
  // Several rows pass the limit by a single byte: 2048 + 2048 letters around two CRs make 4096,
  // and so do OUT, a NUL and 4092 letters, since the bytes after the NUL still count.
  struct {
    const char* what;
    std::string bytes;
    int line;
  } cases[] = {
      {"line 1 of 4096", l4096 + "\nN\nO\n", 1},
      {"line 2 of 4096", "B\n" + l4096 + "\nO\n", 2},
      {"line 3 of 4096, the last, without LF", "B\nN\n" + l4096, 3},
      {"line 3 of 4096 before CR LF", "B\nN\n" + l4096 + "\r\n", 3},
      {"line 1 of 10000", std::string(10000, 'L') + "\nN\nO\n", 1},
      {"CRs inside do not make room", "B\n" + std::string(2048, 'L') + "\r\r" + std::string(2048, 'L') + "\n", 2},
      {"a NUL does not shorten the line", "B\nN\n" + std::string("OUT\0", 4) + std::string(4092, 'X') + "\n", 3},
      {"Ctrl-Z after the 4096th byte", l4096 + "\x1A", 1},
      {"all NUL, no LF", std::string(20000, '\0'), 1},
  };
  for (const auto& c : cases) {
    temp_dir d;
    write_file(d / "x.ctl", c.bytes);
    control_settings s{"kept", "kept", "kept"};
    control_status st = read_control_file(d / "x.ctl", s);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.why.kind, reason_kind::long_line) << c.what;
    EXPECT_EQ(control_message(st), "\nError opening control file " + d / "x.ctl" + "\n") << c.what;
    EXPECT_EQ(reason_line("zor2file", st.why),
              "zor2file: " + d / "x.ctl" + ": line " + std::to_string(c.line) + " is longer than 4095 bytes\n")
        << c.what;
    EXPECT_EQ(s.base_path, "kept") << c.what;
  }
}

TEST(ReadControlFile, CannotOpen) {
  temp_dir d;
  control_settings s;
  // On Linux a directory can be opened for reading and fails only when it is read, so it is tried
  // beside a missing file and an empty path. The message must be the same for all three.
  for (std::string p : {d / "missing", d.path, std::string()}) {
    control_status st = read_control_file(p, s);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(control_message(st), "\nError opening control file " + p + "\n");
  }
}
