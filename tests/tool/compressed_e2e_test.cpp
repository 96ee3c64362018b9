// Proves that compressed bodies are expanded into the export byte for byte,
// at the sizes that matter, and that an expanded size above 65535 is refused.
#include <random>

#include "e2e_fixture.h"

using namespace testing_support;

namespace {

std::string text_of(size_t n, uint32_t seed) {
  static const char* words[] = {"the ", "board ", "message ", "sysop ", "file ", "area ", "echo ",
                                "net ",  "node ",  "\r\n",      "reply ", "zone ", "mail "};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) s += words[rng() % 13];
  s.resize(n);
  return s;
}

std::string random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

test_message packed(uint32_t n, const std::vector<std::string>& bodies) {
  test_message m;
  m.number = n;
  m.fields = {recipient("SYSOP"), subject("packed " + std::to_string(n))};
  for (const auto& b : bodies) m.dfields.push_back(text_dfield(lzhuf_body(b)));
  return m;
}

}  // namespace

TEST_F(zor_e2e, CompressedBodiesAreExpanded) {
  const std::vector<std::string> bodies[] = {
      {""},
      {"A"},
      {text_of(3000, 1)},
      {text_of(65535, 2)},
      {random_bytes(65535, 3)},  // its stream is longer than 65535 bytes
      {text_of(100, 4), "", random_bytes(10, 5)},
  };
  std::vector<test_message> msgs;
  std::string want;
  uint32_t n = 1;
  for (const auto& b : bodies) {
    msgs.push_back(packed(n, b));
    want += exported_text("packed " + std::to_string(n), b);
    ++n;
  }
  ASSERT_GT(lzhuf_body(random_bytes(65535, 3)).size(), 65535u + 4);
  run_result r = run_base(msgs);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), want);
  EXPECT_EQ(ptr(), ptr_bytes(n - 1, n - 1, 0xFD));
}

TEST_F(zor_e2e, MixedPlainAndCompressedBodiesKeepDfieldOrder) {
  test_message m;
  m.number = 7;
  m.fields = {recipient("SYSOP"), subject("mixed")};
  m.dfields = {text_dfield(plain_body("plain first")), text_dfield(lzhuf_body("packed second")),
               text_dfield(plain_body("plain third"))};
  run_result r = run_base({m});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out(), exported_text("mixed", {"plain first", "packed second", "plain third"}));
}

TEST_F(zor_e2e, ExpandedSizeAbove65535IsRefused) {
  test_message big = packed(2, {"small", text_of(65536, 6)});
  run_result r = run_base({packed(1, {"ok"}), big, packed(3, {"after"})});
  EXPECT_EQ(r.out, "\nData too large in dfield #1\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(out(), exported_text("packed 1", {"ok"}));
  EXPECT_EQ(ptr(), ptr_bytes(1, 1, 0xFD));
}

TEST_F(zor_e2e, CompressedStreamCutShortExpandsToItsDeclaredLength) {
  // The dfield holds only the header and two bytes of the stream: the
  // missing bits read as zeros and the body still has expanded_length bytes.
  std::string body = lzhuf_body("abcdefghijklmnopqrstuvwxyz");
  test_message m;
  m.number = 1;
  m.fields = {recipient("SYSOP")};
  m.dfields = {text_dfield(body.substr(0, 4 + 4 + 2))};
  run_result r = run_base({m});
  EXPECT_EQ(r.out, "");
  std::string got = out();
  ASSERT_EQ(got.size(), 2 + 26 + 2u);
  EXPECT_EQ(got.substr(0, 3), "\r\na");  // the 9-bit code of a is whole
  EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
}
