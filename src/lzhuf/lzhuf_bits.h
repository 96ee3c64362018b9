// Bit reader and bit writer of the LZHUF stream, and the coding of symbols
// and distances on top of them.
//
// The bit stream runs through the bytes in increasing order, each byte from
// bit 7 down. Both sides keep a 64-bit buffer so that a whole symbol code
// (at most HUF_MAX_CODE_LENGTH bits) or a whole distance (at most 14 bits)
// is read or written with one refill or one store check.
//
// bit_reader invariant: the next in_bit_count stream bits stand at the top
// of in_bits, the next one at bit 63. Bits below them are either zero or
// copies of the stream bits that follow, so a later refill ORs the same
// values into them. Bytes at in_pos and above have not been consumed; a
// byte at or beyond input_length reads as 0 and nothing past it is touched.
//
// bit_writer invariant: out_size bytes of output are final; out_bit_count
// (0-31 between calls) pending bits stand at the top of out_bits, zeros
// below them. flush_bits writes the pending bits padded with zeros.
//
// The stream's bytes are moved eight (reader) or four (writer) at a time,
// as the first byte most significant whatever the host's byte order:
// load_be64 and store_be32 swap only on a little-endian host.
//
// These records live in lzhuf_state between calls; each call starts them
// afresh and works on a local copy, which lets the compiler keep them in
// registers while the output is written byte by byte.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "huf_model.h"
#include "lzhuf_format.h"

struct bit_reader {
  const uint8_t* input;
  size_t input_length;
  size_t in_pos;
  uint64_t in_bits;
  uint32_t in_bit_count;
  // Zero bytes taken in past the input's end. The bits read so far are
  // (in_pos + past_end) * 8 - in_bit_count.
  uint32_t past_end;
};

struct bit_writer {
  uint8_t* output;
  size_t out_size;
  uint64_t out_bits;
  uint32_t out_bit_count;
};

inline bit_reader bit_reader_start(const uint8_t* input, size_t input_length, size_t in_pos) {
  return bit_reader{input, input_length, in_pos, 0, 0, 0};
}

inline bit_writer bit_writer_start(uint8_t* output, size_t out_size) { return bit_writer{output, out_size, 0, 0}; }

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big,
              "the stream's words are loaded for a little- or big-endian host only");

// The eight bytes at p, the first one most significant.
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word;
}

// Stores word at p, its most significant byte first.
inline void store_be32(uint8_t* p, uint32_t word) {
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap32(word);
  std::memcpy(p, &word, 4);
}

// Brings in_bit_count to at least 56. While eight bytes remain it loads
// them whatever the count, with no test of it to mispredict: at a count of
// 56 or more the word adds no byte and ORs into the pending bits what they
// hold already. (The count is at most 63 there: only the byte loop below
// takes it to 64, near the end of the input, which the word load never
// reaches again.)
inline void refill(bit_reader& r) {
  if (r.in_pos <= r.input_length && r.input_length - r.in_pos >= 8) {
    r.in_bits |= load_be64(r.input + r.in_pos) >> r.in_bit_count;
    r.in_pos += (63 - r.in_bit_count) >> 3;
    r.in_bit_count |= 56;
    return;
  }
  if (r.in_bit_count >= 56) return;
  while (r.in_bit_count <= 56) {
    uint64_t b = 0;
    if (r.in_pos < r.input_length) b = r.input[r.in_pos++];
    else ++r.past_end;
    r.in_bits |= b << (56 - r.in_bit_count);
    r.in_bit_count += 8;
  }
}

// Reads count (1-32) bits, first read most significant.
inline uint32_t read_bits(bit_reader& r, uint32_t count) {
  refill(r);
  const uint32_t v = uint32_t(r.in_bits >> (64 - count));
  r.in_bits <<= count;
  r.in_bit_count -= count;
  return v;
}

inline uint32_t read_bit(bit_reader& r) { return read_bits(r, 1); }

// Appends count (1-32) bits: the top count bits of code, the first at bit
// 31; the other bits of code are zero.
inline void put_bits(bit_writer& w, uint32_t count, uint32_t code) {
  w.out_bits |= uint64_t(code) << (32 - w.out_bit_count);
  w.out_bit_count += count;
  if (w.out_bit_count >= 32) {
    store_be32(w.output + w.out_size, uint32_t(w.out_bits >> 32));
    w.out_size += 4;
    w.out_bits <<= 32;
    w.out_bit_count -= 32;
  }
}

// Writes the pending bits, zero-padded to whole bytes.
inline void flush_bits(bit_writer& w) {
  while (w.out_bit_count > 0) {
    w.output[w.out_size++] = uint8_t(w.out_bits >> 56);
    w.out_bits <<= 8;
    w.out_bit_count = w.out_bit_count > 8 ? w.out_bit_count - 8 : 0;
  }
}

// Longest path kept for huf_update_on_path; deeper codes (which the weight
// limit rules out) would fall back to huf_update.
inline constexpr int HUF_PATH_SIZE = 32;

// Reads one symbol code with the current tree, then counts the symbol.
inline int decode_symbol(huf_model& model, bit_reader& r) {
  refill(r);
  const uint16_t* const child = model.child;
  uint16_t path[HUF_PATH_SIZE];
  int depth = 0;
  unsigned n = child[ROOT];
  uint64_t bits = r.in_bits;
  while (n < unsigned(NODE_COUNT)) {
    const unsigned node = n + unsigned(bits >> 63);
    path[depth & (HUF_PATH_SIZE - 1)] = uint16_t(node);
    ++depth;
    n = child[node];
    bits <<= 1;
  }
  r.in_bits = bits;
  r.in_bit_count -= uint32_t(depth);
  const int symbol = int(n) - NODE_COUNT;
  if (depth <= HUF_PATH_SIZE)
    huf_update_on_path(model, symbol, path, depth);
  else
    huf_update(model, symbol);
  return symbol;
}

// The two distance tables in one, for one load: H << 4 | the word's length.
inline constexpr std::array<uint16_t, 256> dist_by_byte = [] {
  std::array<uint16_t, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = uint16_t(dist_high_by_byte[b] << 4 | dist_code_len_by_byte[b]);
  return t;
}();

// Reads one distance, 0-4095, from at least 14 pending bits.
inline uint32_t decode_distance_pending(bit_reader& r) {
  const uint32_t e = dist_by_byte[r.in_bits >> 56];
  const uint32_t length = (e & 15u) + 6u;
  const uint32_t low = uint32_t(r.in_bits >> (64 - length)) & 63u;
  r.in_bits <<= length;
  r.in_bit_count -= length;
  return (e >> 4) << 6 | low;
}

// Reads one distance, 0-4095.
inline uint32_t decode_distance(bit_reader& r) {
  refill(r);
  return decode_distance_pending(r);
}

// Writes a symbol's code with the current tree, then counts the symbol.
// Returns the code length.
inline uint32_t encode_symbol(huf_model& model, bit_writer& w, int symbol) {
  // Walk up from the leaf; the code comes out leaf end first, so each bit
  // enters at the top of the word and the earlier ones move down. The
  // nodes are kept, root end first, for the update.
  uint16_t path[HUF_PATH_SIZE];
  uint32_t code = 0;
  int depth = 0;
  unsigned n = model.parent[NODE_COUNT + symbol];
  do {
    code = (code >> 1) | (uint32_t(n & 1u) << 31);
    path[(HUF_PATH_SIZE - 1 - depth) & (HUF_PATH_SIZE - 1)] = uint16_t(n);
    ++depth;
    n = model.parent[n];
  } while (n != unsigned(ROOT));
  put_bits(w, uint32_t(depth), code);
  if (depth <= HUF_PATH_SIZE)
    huf_update_on_path(model, symbol, path + (HUF_PATH_SIZE - depth), depth);
  else
    huf_update(model, symbol);
  return uint32_t(depth);
}

// Writes a distance, 0-4095: H's word, then the six low bits.
inline void encode_distance(bit_writer& w, uint32_t distance) {
  const uint32_t high = distance >> 6;
  const uint32_t length = dist_high_length[high];
  const uint32_t code = uint32_t(dist_high_bits[high]) << 24 | (distance & 63u) << (26 - length);
  put_bits(w, length + 6, code);
}
