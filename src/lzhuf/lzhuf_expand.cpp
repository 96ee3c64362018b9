// LZHUF decoder.
//
// Reads one symbol at a time with the adaptive model; a literal produces a
// byte, a length symbol is followed by a distance and copies that many
// bytes, one at a time, from the bytes produced before (so a copy that
// overlaps its own output repeats it).
//
// A code's first bits are read at once through huf_decode_table, kept right
// at every exchange: four while the tree is young, eight once it has grown
// (see huf_decode_table.h for why); the rest of a longer code is walked
// bit by bit. Table and walk read the same symbol from the same bits, so
// the bytes do not depend on which one is used.
//
// The ring window of the format is the tail of the output itself: output
// index i sits at ring position (WINDOW_START + i) mod 4096, and no ring
// position that a distance can reach has been overwritten since index i was
// written there. A distance that reaches back before the first output byte
// lands in the start fill: spaces at ring positions 0-4035, zeros at
// 4036-4095, which this call has not written. So the decoder reads no state
// left by an earlier call and does not keep a window copy of its own.
#include <algorithm>
#include <cstring>

#include "huf_decode_table.h"
#include "lzhuf.h"

namespace {

static_assert(56 - HUF_MAX_CODE_LENGTH >= 14, "a distance needs no refill after its symbol");

// Copies count bytes whose source starts back bytes before
// output[produced], reaching into the start fill when back exceeds
// produced. room is the output space from output[produced] on.
inline void copy_match(uint8_t* output, uint32_t produced, uint32_t back, uint32_t count, uint32_t room) {
  uint8_t* const dst = output + produced;
  if (back <= produced) {
    const uint8_t* const src = dst - back;
    if (back >= 16 && room >= ((count + 15) & ~15u)) {
      // Sixteen bytes at a time, the first block without a test (most
      // matches of text are shorter): each block read lies wholly before
      // the one being written, so overlapping copies still repeat byte by
      // byte. The bytes written past count are rewritten by the steps after.
      std::memcpy(dst, src, 16);
      for (uint32_t k = 16; k < count; k += 16) std::memcpy(dst + k, src + k, 16);
    } else if (back >= 8 && room >= ((count + 7) & ~7u)) {
      for (uint32_t k = 0; k < count; k += 8) std::memcpy(dst + k, src + k, 8);
    } else {
      for (uint32_t k = 0; k < count; ++k) dst[k] = src[k];
    }
    return;
  }
  for (uint32_t k = 0; k < count; ++k) {
    const int64_t i = int64_t(produced) + k - back;
    dst[k] = i >= 0 ? output[i] : i >= -int64_t(WINDOW_START) ? START_FILL : uint8_t(0);
  }
}

// Expands steps until `length` bytes are produced or, with UntilGrown,
// until the tree is no longer young; returns the bytes produced.
template <bool UntilGrown, int Bits>
uint32_t expand_steps(huf_model& model, huf_decode_table<Bits>& table, bit_reader& r, uint8_t* output,
                      uint32_t produced, uint32_t length) {
  while (produced < length) {
    if (UntilGrown && model.weight[ROOT] >= HUF_YOUNG_LIMIT) break;
    const int symbol = decode_symbol_tabled(model, table, r);
    if (symbol < 256) {
      output[produced++] = uint8_t(symbol);
      continue;
    }
    // The symbol's refill left at least 56 - HUF_MAX_CODE_LENGTH bits
    // pending, more than a distance takes.
    const uint32_t distance = decode_distance_pending(r);
    const uint32_t count = std::min(uint32_t(symbol - LENGTH_SYMBOL_BASE), length - produced);
    copy_match(output, produced, distance + 1, count, length - produced);
    produced += count;
  }
  return produced;
}

}  // namespace

uint32_t lzhuf_expanded_length(const uint8_t* input, size_t input_length) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < input_length; ++i) v |= uint32_t(input[i]) << (8 * i);
  return v;
}

uint32_t lzhuf_expand(lzhuf_state& state, const uint8_t* input, size_t input_length, uint8_t* output) {
  const uint32_t length = lzhuf_expanded_length(input, input_length);
  if (length == 0) {
    // Nothing past the header is read: the length reached at once needs
    // no byte that is missing.
    state.reader = bit_reader_start(input, input_length, input_length < 4 ? input_length : 4);
    return 0;
  }

  huf_model& model = state.model;
  huf_start(model);
  bit_reader r = bit_reader_start(input, input_length, 4);
  // The young tree through the small table, the grown one through the
  // large one.
  huf_decode_table<HUF_YOUNG_TABLE_BITS> young;
  huf_table_build(model, young);
  uint32_t produced = expand_steps<true>(model, young, r, output, 0, length);
  if (produced < length) {
    huf_decode_table<HUF_TABLE_BITS> grown;
    huf_table_build(model, grown);
    produced = expand_steps<false>(model, grown, r, output, produced, length);
  }
  state.reader = r;
  return produced;
}

uint64_t lzhuf_bytes_needed(const lzhuf_state& state) {
  const bit_reader& r = state.reader;
  const uint64_t bits = (uint64_t{r.in_pos} + r.past_end) * 8 - r.in_bit_count;
  return (bits + 7) / 8;
}
