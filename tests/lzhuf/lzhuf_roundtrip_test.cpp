// Proves that every input expands back to itself (random and text inputs at
// the sizes around the window and block limits, mid-stream rebuilds, codes
// longer than 16 bits), that damaged, cut and padded streams expand to
// exactly their declared length without reading outside the input, that
// every call depends only on its arguments, and that the compressed bytes
// of larger corpora stay the same (golden hashes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "lzhuf_test_support.h"

using namespace lzhuf_test;

namespace {

struct input_kind {
  const char* name;
  bytes (*make)(size_t n, uint64_t seed);
};

const input_kind KINDS[] = {{"random", random_bytes}, {"text", synthetic_text}};

bytes runs_and_text(size_t n, uint64_t seed) {
  // Text broken by long runs: 60-byte matches back to back, and strings
  // that equal earlier ones over the whole look-ahead.
  bytes t = synthetic_text(n, seed);
  prng g{seed};
  for (size_t at = 0; at + 300 < n; at += 1000 + g.below(3000)) std::memset(&t[at], 'z', 61 + g.below(200));
  return t;
}

}  // namespace

TEST(LzhufRoundTrip, SizesAroundTheLimits) {
  const size_t sizes[] = {0, 1, 2, 3, 59, 60, 61, 4095, 4096, 4097, 65535, 65536, 200000};
  auto st = std::make_unique<lzhuf_state>();
  for (const input_kind& kind : KINDS)
    for (size_t n : sizes) {
      const bytes in = kind.make(n, n + 1);
      const bytes stream = compress(*st, in);
      ASSERT_LE(stream.size(), lzhuf_compress_bound(n)) << kind.name << " " << n;
      ASSERT_EQ(lzhuf_expanded_length(stream.data(), stream.size()), n);
      ASSERT_EQ(expand(*st, stream), in) << kind.name << " " << n;
    }
}

TEST(LzhufRoundTrip, RunsAndRepeatedLookAheads) {
  auto st = std::make_unique<lzhuf_state>();
  for (size_t n : {100u, 5000u, 70000u}) {
    const bytes in = runs_and_text(n, n);
    EXPECT_EQ(expand(*st, compress(*st, in)), in) << n;
  }
  // Periodic inputs of every short period: overlapping copies.
  for (size_t period = 1; period <= 70; ++period) {
    bytes in(3 * 4096 + period);
    for (size_t i = 0; i < in.size(); ++i) in[i] = uint8_t("q3#Zk"[i % period % 5] + i % period);
    ASSERT_EQ(expand(*st, compress(*st, in)), in) << "period " << period;
  }
}

TEST(LzhufRoundTrip, RebuildInTheMiddleOfTheStream) {
  // 40,000 random bytes: 3-byte repeats are rare, so nearly every step is
  // a literal and the model reaches its limit partway through.
  const bytes in = random_bytes(40000, 99);
  const bytes stream = compress(in);
  EXPECT_GT(count_steps(stream), size_t(32454));
  EXPECT_EQ(expand(stream), in);
}

TEST(LzhufRoundTrip, CodesLongerThan16Bits) {
  auto st = std::make_unique<lzhuf_state>();
  const bytes in = deep_code_input(3);
  const bytes stream = compress(*st, in);
  EXPECT_GT(st->longest_code, 16u);
  EXPECT_LE(st->longest_code, uint32_t(HUF_MAX_CODE_LENGTH));
  EXPECT_LE(stream.size(), lzhuf_compress_bound(in.size()));
  EXPECT_EQ(expand(*st, stream), in);
}

TEST(LzhufRoundTrip, BoundHoldsForIncompressibleInput) {
  // Literals only, with the codes that uniform bytes get: well inside the
  // bound; the bound itself covers the deepest possible codes.
  for (size_t n : {1u, 7u, 1000u, 100000u}) {
    const bytes stream = compress(random_bytes(n, n));
    EXPECT_LE(stream.size(), lzhuf_compress_bound(n));
  }
  EXPECT_EQ(lzhuf_compress_bound(0), 4u);
  EXPECT_EQ(lzhuf_compress_bound(8), 4u + 21u);
  EXPECT_EQ(lzhuf_compress_bound(1), 4u + 3u);
  EXPECT_EQ(lzhuf_compress_bound(size_t(1) << 30), 4u + ((uint64_t{21} << 30) / 8));
}

TEST(LzhufRoundTrip, BoundIsExactOrZeroForLargeInputs) {
  // 4 + ceil(21n / 8) wherever it fits in size_t, else 0; worked out here
  // in 64 bits. The inputs straddle the points where 5n, 21n and the bound
  // itself pass 2^32, and reach the top of a 64-bit size_t.
  const uint64_t size_limit = SIZE_MAX;
  const struct {
    uint64_t n;
    uint64_t bound;  // 0: does not fit in 64 bits
  } cases[] = {
      {858993458, 2254857832},
      {858993459, 2254857834},
      {1636178015, 4294967294},
      {1636178016, 4294967296},
      {uint64_t{1} << 32, 4 + (uint64_t{21} << 29)},
      {(uint64_t{1} << 63) - 1, 0},
      {~uint64_t{0}, 0},
  };
  for (const auto& c : cases) {
    if (c.n > size_limit) continue;
    const uint64_t expected = c.bound <= size_limit ? c.bound : 0;
    EXPECT_EQ(uint64_t{lzhuf_compress_bound(size_t(c.n))}, expected) << c.n;
  }
}

TEST(LzhufDamagedStreams, CutShortOrPaddedExpandsToTheDeclaredLength) {
  const bytes in = synthetic_text(20000, 5);
  const bytes stream = compress(in);
  auto st = std::make_unique<lzhuf_state>();
  for (size_t cut : {size_t(0), size_t(1), size_t(3), size_t(4), size_t(5), size_t(100), stream.size() / 2,
                     stream.size() - 1}) {
    const bytes truncated(stream.begin(), stream.begin() + cut);
    const bytes out = expand(*st, truncated);
    const uint32_t declared = lzhuf_expanded_length(truncated.data(), truncated.size());
    ASSERT_EQ(out.size(), declared) << "cut at " << cut;
    if (cut >= 4) {
      // Bytes decoded from bits that were all present are the input's.
      const size_t safe = (cut - 4) / 8;
      EXPECT_TRUE(std::equal(out.begin(), out.begin() + std::min(safe, out.size()), in.begin())) << cut;
    }
  }
  for (size_t pad : {1u, 7u, 1000u}) {
    bytes padded = stream;
    const bytes junk = random_bytes(pad, pad);
    padded.insert(padded.end(), junk.begin(), junk.end());
    EXPECT_EQ(expand(*st, padded), in) << "padded by " << pad;
  }
}

TEST(LzhufDamagedStreams, GarbageExpandsToTheDeclaredLength) {
  auto st = std::make_unique<lzhuf_state>();
  for (uint64_t seed = 0; seed < 200; ++seed) {
    prng g{seed};
    bytes stream = random_bytes(g.below(300), seed);
    const uint32_t declared = g.below(5000);
    for (int i = 0; i < 4 && i < int(stream.size()); ++i) stream[size_t(i)] = uint8_t(declared >> (8 * i));
    const bytes out = expand(*st, stream);
    ASSERT_EQ(out.size(), lzhuf_expanded_length(stream.data(), stream.size())) << seed;
  }
}

TEST(LzhufIndependence, EachCallDependsOnlyOnItsArguments) {
  // A compression of fewer than 60 bytes compares past its end; an earlier
  // call on the same record must not change what it finds there.
  auto used = std::make_unique<lzhuf_state>();
  const bytes priors[] = {random_bytes(5000, 1), synthetic_text(70, 2), bytes(4096, 'a'), bytes(100, 0xFF)};
  const bytes subjects[] = {from_string("aaaa"), from_string("abcab"), from_string("      "), bytes(59, 'a'),
                            synthetic_text(57, 3), bytes(50, 0), synthetic_text(4100, 4)};
  for (const bytes& subject : subjects) {
    const bytes fresh = compress(subject);
    for (const bytes& prior : priors) {
      compress(*used, prior);
      ASSERT_EQ(compress(*used, subject), fresh);
      expand(*used, compress(prior));
      ASSERT_EQ(compress(*used, subject), fresh);
    }
  }
}

TEST(LzhufIndependence, DamagedStreamReadsZerosNotAnEarlierCall) {
  // First step: a 60-byte match at distance 4095, which reaches ring
  // positions 4036-4095 before this stream has written them.
  const bytes damaged = {0x3C, 0, 0, 0, 0xC5, 0xFF, 0xFC};
  auto st = std::make_unique<lzhuf_state>();
  EXPECT_EQ(expand(*st, damaged), bytes(60, 0));
  const bytes prior = bytes(200, 'Q');
  expand(*st, compress(*st, prior));
  EXPECT_EQ(expand(*st, damaged), bytes(60, 0));
  compress(*st, prior);
  EXPECT_EQ(expand(*st, damaged), bytes(60, 0));
}

TEST(LzhufIndependence, TwoRecordsInterleaved) {
  auto a = std::make_unique<lzhuf_state>();
  auto b = std::make_unique<lzhuf_state>();
  const bytes x = synthetic_text(30000, 8), y = random_bytes(30000, 9);
  const bytes cx = compress(x), cy = compress(y);
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(compress(*a, x), cx);
    EXPECT_EQ(compress(*b, y), cy);
    EXPECT_EQ(expand(*b, cx), x);
    EXPECT_EQ(expand(*a, cy), y);
  }
}

TEST(LzhufGolden, CompressedBytesOfLargerCorpora) {
  // Guards the exact output while the codec is tuned. Each hash covers the
  // whole stream, header included.
  const struct {
    const char* name;
    bytes input;
    uint64_t size;
    uint64_t hash;
  } cases[] = {
      {"text 300000", synthetic_text(300000, 42), 92276, 0x73A8E285DBBE5EA9ull},
      {"text 4096", synthetic_text(4096, 43), 1571, 0xE11AFB331391524Dull},
      {"runs and text 100000", runs_and_text(100000, 44), 30456, 0x2968BBBDC81E24BEull},
      {"random 70000", random_bytes(70000, 45), 70161, 0x30E76C9F06E20735ull},
      {"deep codes", deep_code_input(3), 51831, 0x0DEAB602FB5BBB8Dull},
  };
  for (const auto& c : cases) {
    const bytes stream = compress(c.input);
    EXPECT_EQ(stream.size(), c.size) << c.name;
    EXPECT_EQ(fnv1a64(stream), c.hash) << c.name;
  }
}
