// Proves the distance code tables against the code's table of lengths and
// left-aligned words, and the bit level of distances and of the reader and
// writer (bit order, zero fill past the input, padding).
#include <gtest/gtest.h>

#include <string>

#include "lzhuf_bits.h"
#include "lzhuf_format.h"
#include "lzhuf_test_support.h"

using namespace lzhuf_test;

namespace {

// Spells bytes as '0' and '1', highest bit first, the order in which the stream is read: 0x05
// gives "00000101".
std::string bits_of(const std::vector<uint8_t>& b, size_t from_byte = 0) {
  std::string s;
  for (size_t i = from_byte; i < b.size(); ++i)
    for (int k = 7; k >= 0; --k) s += char('0' + ((b[i] >> k) & 1));
  return s;
}

// The inverse of bits_of: the first character goes to the top bit of byte 0, and unused low bits
// of the last byte stay zero. "1011" gives the single byte 0xB0.
std::vector<uint8_t> pack(const std::string& bits) {
  std::vector<uint8_t> b((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') b[i / 8] |= uint8_t(0x80 >> (i % 8));
  return b;
}

}  // namespace

TEST(LzhufDistanceCode, TablesFollowTheCodeTable) {
  struct group {
    int first, last, length, first_word, step;
  };
  // H range, word length, first left-aligned word, step between words.
  const group groups[] = {{0, 0, 3, 0x00, 0},   {1, 3, 4, 0x20, 0x10},   {4, 11, 5, 0x50, 0x08},
                          {12, 23, 6, 0x90, 0x04}, {24, 47, 7, 0xC0, 0x02}, {48, 63, 8, 0xF0, 0x01}};
  int covered = 0;
  for (const group& g : groups) {
    for (int h = g.first; h <= g.last; ++h) {
      const int word = g.first_word + (h - g.first) * g.step;
      EXPECT_EQ(dist_high_length[h], g.length) << "H " << h;
      EXPECT_EQ(dist_high_bits[h], word) << "H " << h;
      // Every byte that begins with the word must lead back to it. H 13 has the word 0x90 + 4 =
      // 0x94 in 6 bits, so the four bytes 0x94 to 0x97 all decode to 13.
      const int span = 1 << (8 - g.length);
      for (int b = word; b < word + span; ++b) {
        EXPECT_EQ(dist_high_by_byte[b], h) << "byte " << b;
        EXPECT_EQ(dist_code_len_by_byte[b], g.length) << "byte " << b;
      }
      covered += span;
    }
  }
  // 32 + 48 + 64 + 48 + 48 + 16 over the six groups. As each byte maps to one H, a full count also
  // means that no two words overlap.
  EXPECT_EQ(covered, 256);  // the code is complete
}

TEST(LzhufDistanceCode, CanonicalWordsAtEachGrowth) {
  const struct {
    int h;
    const char* word;
  } words[] = {{0, "000"}, {1, "0010"}, {4, "01010"}, {12, "100100"}, {24, "1100000"}, {48, "11110000"}, {63, "11111111"}};
  for (const auto& w : words) {
    // The table holds words left-aligned in a byte, so only the leading bits count: H 12 is 0x90,
    // "10010000", and its first six bits are "100100".
    const std::string all = bits_of({dist_high_bits[w.h]});
    EXPECT_EQ(all.substr(0, dist_high_length[w.h]), w.word) << "H " << w.h;
  }
}

TEST(LzhufDistanceCode, DistanceBits) {
  // Each pattern is the word for H followed by the low six bits, joined by literal concatenation:
  // "1100000" is H 24 and "101010" is 42, so the distance is 24 * 64 + 42 = 1578.
  const struct {
    const char* bits;
    uint32_t distance;
  } cases[] = {{"000" "000101", 5},         {"11111111" "111111", 4095}, {"000" "000000", 0},
               {"0010" "000000", 64},       {"01010" "000011", 4 * 64 + 3}, {"100100" "111111", 12 * 64 + 63},
               {"1100000" "101010", 24 * 64 + 42}};
  for (const auto& c : cases) {
    // Written as the encoder writes it.
    std::vector<uint8_t> buf(8, 0);
    bit_writer w = bit_writer_start(buf.data(), 0);
    encode_distance(w, c.distance);
    flush_bits(w);
    // `out_size` is read only after flush_bits, which brings out the bits still held in the
    // writer.
    buf.resize(w.out_size);
    EXPECT_EQ(bits_of(buf).substr(0, std::string(c.bits).size()), c.bits) << c.distance;

    // Read back, followed by a marker bit pattern that must stay unread.
    const std::vector<uint8_t> stream = pack(std::string(c.bits) + "1011");
    bit_reader r = bit_reader_start(stream.data(), stream.size(), 0);
    EXPECT_EQ(decode_distance(r), c.distance) << c.bits;
    // Getting the marker whole shows that decode_distance took exactly its own bits; one too many
    // or too few would shift this value.
    EXPECT_EQ(read_bits(r, 4), 0b1011u) << c.bits;
  }
}

TEST(LzhufBits, ReaderReadsZerosPastTheInputAndNothingOutsideIt) {
  // Exact-size heap buffer: an overread shows under the address sanitizer.
  for (size_t n = 0; n <= 20; ++n) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[n > 0 ? n : 1]);
    for (size_t i = 0; i < n; ++i) in[i] = uint8_t(0x81 + i);
    bit_reader r = bit_reader_start(in.get(), n, 0);
    // Goes twelve bytes beyond the end, so the zero fill must last and not merely complete the
    // final load.
    for (size_t i = 0; i < n + 12; ++i) {
      // The input bytes run from 0x81 to at most 0x94, never zero, so a real byte cannot pass for
      // fill.
      const uint32_t expected = i < n ? uint32_t(0x81 + i) & 0xFF : 0;
      ASSERT_EQ(read_bits(r, 8), expected) << "length " << n << " byte " << i;
    }
  }
}

TEST(LzhufBits, ReaderStartingPastTheInputReadsZeros) {
  const uint8_t in[2] = {0xFF, 0xFF};
  // The start, 4, lies beyond the size, 2. A remaining count worked out as 2 - 4 in unsigned
  // arithmetic would be huge; the 0xFF bytes would show up if they were read.
  bit_reader r = bit_reader_start(in, 2, 4);
  EXPECT_EQ(read_bits(r, 32), 0u);
}

TEST(LzhufBits, WriterKeepsBitOrderAcrossWordsAndPadsWithZeros) {
  prng g{11};
  std::string expected;
  // 500 fields of at most 32 bits take 2000 bytes at most, so the buffer suffices. The 0xEE
  // filling marks bytes that were not written.
  std::vector<uint8_t> buf(4096, 0xEE);
  bit_writer w = bit_writer_start(buf.data(), 0);
  for (int i = 0; i < 500; ++i) {
    const uint32_t count = 1 + g.below(32);
    // `count` is at least 1, which keeps the shift at 31 or less; shifting a 32-bit value by 32 is
    // undefined.
    const uint32_t value = uint32_t(g.next()) >> (32 - count);
    // put_bits takes the field left-aligned in 32 bits: the value 5 in 3 bits is passed as
    // 0xA0000000.
    put_bits(w, count, count == 32 ? value : value << (32 - count));
    for (int k = int(count) - 1; k >= 0; --k) expected += char('0' + ((value >> k) & 1));
  }
  flush_bits(w);
  ASSERT_EQ(w.out_size, (expected.size() + 7) / 8);
  EXPECT_EQ(buf[w.out_size], 0xEE) << "wrote past the stream";
  buf.resize(w.out_size);
  const std::string got = bits_of(buf);
  EXPECT_EQ(got.substr(0, expected.size()), expected);
  // Beyond the expected bits only padding remains, and no '1' may occur in it.
  EXPECT_EQ(got.find('1', expected.size()), std::string::npos);

  // Reads bit by bit what was written in fields of mixed width, so the result cannot depend on
  // where the fields began.
  bit_reader r = bit_reader_start(buf.data(), buf.size(), 0);
  std::string read_back;
  for (size_t i = 0; i < expected.size(); ++i) read_back += char('0' + read_bit(r));
  EXPECT_EQ(read_back, expected);
}
