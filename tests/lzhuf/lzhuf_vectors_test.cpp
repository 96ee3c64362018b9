// Proves the stream format byte for byte: each known input compresses to its
// exact stream and each stream expands to its exact bytes, including streams
// that are only a header and matches that reach into the start fill.
#include <gtest/gtest.h>

#include <string>

#include "lzhuf_test_support.h"

using namespace lzhuf_test;

namespace {

struct vector_case {
  const char* name;
  bytes input;
  bytes stream;
};

bytes repeat(char c, size_t n) { return bytes(n, uint8_t(c)); }

const std::vector<vector_case>& cases() {
  static const std::vector<vector_case> all = {
      {"empty", {}, {0x00, 0x00, 0x00, 0x00}},
      {"A", from_string("A"), {0x01, 0x00, 0x00, 0x00, 0xE6, 0x80}},
      {"abc", from_string("abc"), {0x03, 0x00, 0x00, 0x00, 0xF6, 0xFB, 0xBD, 0xE0}},
      {"aaa", from_string("aaa"), {0x03, 0x00, 0x00, 0x00, 0xF6, 0xE2, 0xE1}},
      {"4 a", repeat('a', 4), {0x04, 0x00, 0x00, 0x00, 0xF6, 0xC6, 0x00, 0x00}},
      {"10 a", repeat('a', 10), {0x0A, 0x00, 0x00, 0x00, 0xF6, 0xC9, 0x00, 0x00}},
      {"61 x", repeat('x', 61), {0x3D, 0x00, 0x00, 0x00, 0x04, 0x04, 0x00, 0x00}},
      {"60 spaces", repeat(' ', 60), {0x3C, 0x00, 0x00, 0x00, 0xC5, 0x1D, 0x80}},
      {"abcXabcYabcZ", from_string("abcXabcYabcZ"),
       {0x0C, 0x00, 0x00, 0x00, 0xF6, 0xFB, 0xBD, 0xFE, 0x48, 0xC0, 0x1F, 0x97, 0x04, 0x07, 0xE6}},
      {"abcabcabcabc", from_string("abcabcabcabc"), {0x0C, 0x00, 0x00, 0x00, 0xF6, 0xFB, 0xBD, 0xF2, 0x40, 0x20}},
  };
  return all;
}

}  // namespace

TEST(LzhufVectors, CompressWritesTheExactStream) {
  auto st = std::make_unique<lzhuf_state>();
  for (const vector_case& c : cases()) {
    EXPECT_EQ(compress(*st, c.input), c.stream) << c.name;
    EXPECT_LE(c.stream.size(), lzhuf_compress_bound(c.input.size())) << c.name;
  }
}

TEST(LzhufVectors, ExpandGivesTheExactBytes) {
  auto st = std::make_unique<lzhuf_state>();
  for (const vector_case& c : cases()) {
    EXPECT_EQ(expand(*st, c.stream), c.input) << c.name;
    // Each stream's codes end in its last byte: none is short, and one
    // byte less is (a header alone is whole at length 0).
    EXPECT_EQ(lzhuf_bytes_needed(*st), c.stream.size()) << c.name;
    if (c.input.empty()) continue;
    bytes cut(c.stream.begin(), c.stream.end() - 1);
    (void)expand(*st, cut);
    EXPECT_GT(lzhuf_bytes_needed(*st), cut.size()) << c.name;
  }
}

TEST(LzhufVectors, HeaderOnlyStreams) {
  // Zero bits select symbol 116 ('t'), then length symbols at distance 0;
  // the last match is cut at the declared length.
  const struct {
    uint32_t declared;
    size_t header_bytes;
  } cases[] = {{70, 4}, {1, 4}, {1, 1}, {200, 4}};
  for (const auto& c : cases) {
    bytes stream = {uint8_t(c.declared), uint8_t(c.declared >> 8), uint8_t(c.declared >> 16), uint8_t(c.declared >> 24)};
    stream.resize(c.header_bytes);
    EXPECT_EQ(expand(stream), bytes(c.declared, 0x74)) << c.declared << " in " << c.header_bytes << " bytes";
    auto st = std::make_unique<lzhuf_state>();
    (void)expand(*st, stream);
    EXPECT_GT(lzhuf_bytes_needed(*st), stream.size()) << "a header alone is a stream cut short";
  }
}

TEST(LzhufVectors, ShortInputsReadMissingHeaderBytesAsZero) {
  const struct {
    bytes input;
    uint32_t length;
  } cases[] = {{{}, 0}, {{0x00}, 0}, {{0x02}, 2}, {{0x00, 0x01}, 256}, {{0x03, 0x00, 0x00}, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(lzhuf_expanded_length(c.input.data(), c.input.size()), c.length);
    EXPECT_EQ(expand(c.input), bytes(c.length, 0x74));
  }
}

TEST(LzhufVectors, EmptyStreamWritesNothing) {
  auto st = std::make_unique<lzhuf_state>();
  const uint8_t header[4] = {0, 0, 0, 0};
  uint8_t out[1] = {0x5A};
  EXPECT_EQ(lzhuf_expand(*st, header, 4, out), 0u);
  EXPECT_EQ(out[0], 0x5A);
  const uint8_t trailing[6] = {0, 0, 0, 0, 0xFF, 0xFF};
  EXPECT_EQ(lzhuf_expand(*st, trailing, 6, out), 0u);
  EXPECT_EQ(out[0], 0x5A);
}

TEST(LzhufVectors, MatchesReachingIntoTheStartFill) {
  // The 60-spaces stream copies the 60 spaces before the first position.
  // Its first step is one 60-byte match, so declaring fewer bytes cuts it.
  for (uint32_t declared : {1u, 3u, 59u, 60u}) {
    bytes stream = {uint8_t(declared), 0, 0, 0, 0xC5, 0x1D, 0x80};
    EXPECT_EQ(expand(stream), repeat(' ', declared)) << declared;
  }
  // A first step of symbol 313 (11000101) at distance 0 (000 000000)
  // copies the space before the first position over and over.
  const bytes spaces = {0x3C, 0, 0, 0, 0xC5, 0x00, 0x00};
  EXPECT_EQ(expand(spaces), repeat(' ', 60));
  // Ring positions 4036-4095 hold zeros until written: a first match at
  // distance 4095 (H = 63, low bits 63) copies them.
  // Symbol 313 in the start tree is 11000101, then 11111111 111111.
  const bytes zeros = {0x3C, 0, 0, 0, 0xC5, 0xFF, 0xFC};
  EXPECT_EQ(expand(zeros), bytes(60, 0x00));
  // At distance 4036 the copy starts at ring position 4095 (zero), then
  // wraps to position 0 (a space).  H = 63, low bits 4036 - 63 * 64 = 4.
  const bytes wrap = {0x03, 0, 0, 0, 0xC5, 0xFF, 0x10};
  EXPECT_EQ(expand(wrap), (bytes{0x00, 0x20, 0x20}));
}

TEST(LzhufVectors, InputWithoutRepeatsIsAllLiterals) {
  // No 3-byte string occurs twice, so every byte is a literal step; with
  // codes of at most 16 bits that costs at most two bytes each.
  bytes in;
  for (uint64_t seed = 1; in.empty(); ++seed) {
    in = random_bytes(3000, seed);
    std::vector<bool> seen(1 << 24);
    for (size_t i = 0; i + 2 < in.size() && !in.empty(); ++i) {
      const uint32_t key = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
      if (seen[key]) in.clear();
      else seen[key] = true;
    }
  }
  auto st = std::make_unique<lzhuf_state>();
  const bytes stream = compress(*st, in);
  EXPECT_EQ(count_steps(stream), in.size());
  EXPECT_LE(st->longest_code, 16u);
  EXPECT_LE(stream.size(), 4 + 2 * in.size());
  EXPECT_EQ(expand(stream), in);
}
