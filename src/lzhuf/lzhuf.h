// LZHUF codec: LZSS over a 4096-byte ring window, literals and match
// lengths coded with an adaptive Huffman model, match distances with a
// fixed prefix code for their upper six bits.
//
// A stream is a 4-byte little-endian expanded_length followed by the bit
// stream. All codec state lives in one lzhuf_state record owned by the
// caller; every call starts from a clean state, so the result depends only
// on the arguments, and two records never interfere.
#pragma once

#include <cstddef>
#include <cstdint>

// Placeholder until the codec lands; the real record holds the model, the
// window, the match trees and the bit buffers.
struct lzhuf_state {
  uint8_t window[4155];
};

// expanded_length from the first four bytes; bytes missing from a short
// input read as 0.
uint32_t lzhuf_expanded_length(const uint8_t* input, size_t input_length);

// Expands the stream into output, which must hold lzhuf_expanded_length()
// bytes. Bits past input_length read as 0; nothing outside the input is
// read. Returns expanded_length.
uint32_t lzhuf_expand(lzhuf_state& state, const uint8_t* input, size_t input_length, uint8_t* output);

// Largest stream lzhuf_compress can write for input_length bytes.
size_t lzhuf_compress_bound(size_t input_length);

// Compresses input_length bytes (below 2^32) into output, which must hold
// lzhuf_compress_bound(input_length) bytes. Returns the stream size.
size_t lzhuf_compress(lzhuf_state& state, const uint8_t* input, size_t input_length, uint8_t* output);
