// The LZHUF stream format: window geometry and the distance code.
//
// A match distance D (0-4095) is sent as its upper six bits H = D / 64 in a
// fixed canonical prefix code, then its lower six bits plain, most
// significant first. The code is given by the length of each H's word; the
// words follow canonically (the first is 000, each next one is the previous
// plus one, shifted left by the growth in length). Every table here is
// computed from that list of lengths at compile time:
//  - dist_high_length[H], dist_high_bits[H]: length and word of H, the word
//    left-aligned in a byte (encoder side);
//  - dist_high_by_byte[b], dist_code_len_by_byte[b]: the H whose word begins
//    the 8 bits b, and that word's length (decoder side).
#pragma once

#include <array>
#include <cstdint>

inline constexpr int WINDOW_SIZE = 4096;
inline constexpr int LOOKAHEAD = 60;
inline constexpr int MATCH_THRESHOLD = 2;
inline constexpr int WINDOW_START = WINDOW_SIZE - LOOKAHEAD;     // 4036
inline constexpr int WINDOW_BYTES = WINDOW_SIZE + LOOKAHEAD - 1;  // 4155: ring plus mirror
inline constexpr int MIRROR_SIZE = LOOKAHEAD - 1;                 // 59
inline constexpr uint8_t START_FILL = 0x20;

// Symbols 256-313 are match lengths 3-60.
inline constexpr int LENGTH_SYMBOL_BASE = 256 - (MATCH_THRESHOLD + 1);  // 253

namespace lzhuf_detail {

// Word length of H, by ranges: 0 | 1-3 | 4-11 | 12-23 | 24-47 | 48-63.
constexpr uint8_t distance_word_length(int high) {
  return high < 1 ? 3 : high < 4 ? 4 : high < 12 ? 5 : high < 24 ? 6 : high < 48 ? 7 : 8;
}

struct distance_tables {
  std::array<uint8_t, 64> high_length{};
  std::array<uint8_t, 64> high_bits{};
  std::array<uint8_t, 256> high_by_byte{};
  std::array<uint8_t, 256> code_len_by_byte{};
};

constexpr distance_tables make_distance_tables() {
  distance_tables t;
  unsigned code = 0;
  int length = distance_word_length(0);
  for (int high = 0; high < 64; ++high) {
    const int next_length = distance_word_length(high);
    if (high > 0) code = (code + 1) << (next_length - length);
    length = next_length;
    t.high_length[high] = uint8_t(length);
    t.high_bits[high] = uint8_t(code << (8 - length));
    const unsigned first = code << (8 - length);
    for (unsigned b = first; b < first + (1u << (8 - length)); ++b) {
      t.high_by_byte[b] = uint8_t(high);
      t.code_len_by_byte[b] = uint8_t(length);
    }
  }
  return t;
}

inline constexpr distance_tables DISTANCE_TABLES = make_distance_tables();

}  // namespace lzhuf_detail

inline constexpr const std::array<uint8_t, 64>& dist_high_length = lzhuf_detail::DISTANCE_TABLES.high_length;
inline constexpr const std::array<uint8_t, 64>& dist_high_bits = lzhuf_detail::DISTANCE_TABLES.high_bits;
inline constexpr const std::array<uint8_t, 256>& dist_high_by_byte = lzhuf_detail::DISTANCE_TABLES.high_by_byte;
inline constexpr const std::array<uint8_t, 256>& dist_code_len_by_byte =
    lzhuf_detail::DISTANCE_TABLES.code_len_by_byte;

// The code is complete: the last word is all ones.
static_assert(lzhuf_detail::DISTANCE_TABLES.high_bits[63] == 0xFF);
