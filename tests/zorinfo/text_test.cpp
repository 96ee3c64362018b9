// Proves the text helpers behind zorinfo's output: control bytes made
// visible as \xHH, code page 437 turned into UTF-8, and the widths that
// keep columns aligned.
#include <gtest/gtest.h>

#include <set>

#include "info_text.h"

TEST(ZorinfoText, PrintableText) {
  struct {
    std::string in;
    bool utf8;
    std::string out;
  } cases[] = {
      {"SYSOP", false, "SYSOP"},
      {std::string("a\0b", 3), false, "a\\x00b"},
      {"\x01\x1F \x7F~", false, "\\x01\\x1F \\x7F~"},
      {"\r\n\t\x1B", true, "\\x0D\\x0A\\x09\\x1B"},
      {"J\x94rg \x82", false, "J\x94rg \x82"},
      {"J\x94rg \x82", true, "Jörg é"},
      {"back\\slash", true, "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable_text(c.in, c.utf8), c.out) << c.in;
}

TEST(ZorinfoText, CodePage437IsOneToOneAndLeavesAsciiAlone) {
  std::set<char32_t> seen;
  for (int b = 0x80; b <= 0xFF; ++b) {
    const char32_t c = cp437_char(static_cast<uint8_t>(b));
    EXPECT_GE(c, char32_t{0xA0}) << b;  // no C1 control, no ASCII
    seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 128u);
  std::string ascii;
  for (int b = 0; b < 0x80; ++b) ascii += static_cast<char>(b);
  EXPECT_EQ(cp437_to_utf8(ascii), ascii);
  EXPECT_EQ(cp437_to_utf8("\xB0\xDB\xFE"), "░█■");
  EXPECT_EQ(cp437_to_utf8("\x9E\xE6\xFF"), "₧µ\u00A0");
}

TEST(ZorinfoText, DisplayWidthCountsCharacters) {
  EXPECT_EQ(display_width("Jörg", true), 4u);
  EXPECT_EQ(display_width("J\x94rg", false), 4u);
  EXPECT_EQ(display_width("░▒▓", true), 3u);
  EXPECT_EQ(display_width("", true), 0u);
}
