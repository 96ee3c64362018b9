// LZHUF codec: LZSS over a 4096-byte ring window with matches of 3 to 60
// bytes; literal bytes and match lengths are coded with an adaptive Huffman
// model, match distances with a fixed prefix code for their upper six bits.
//
// A stream is a 4-byte little-endian expanded_length followed by the bit
// stream, read from bit 7 of each byte down. There is no end marker: a
// stream decodes to exactly expanded_length bytes; bits past the end of the
// input read as 0 and bytes after the last bit needed are ignored.
//
// All codec state lives in one lzhuf_state record owned by the caller; the
// calls allocate nothing. Every call behaves as the first call on a fresh
// record: window bytes it has not written itself read as 0 (positions 0 to
// 4035 start as spaces), so the result depends only on the arguments, and
// two records never interfere. A record serves one call at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "huf_model.h"
#include "lzhuf_bits.h"
#include "lzhuf_format.h"
#include "match_trees.h"

struct lzhuf_state {
  huf_model model;
  // Ring positions 0-4095, then copies of positions 0-58 so that every
  // 60-byte string lies in one piece (the encoder's view of the ring).
  uint8_t window[WINDOW_BYTES];
  match_trees trees;
  bit_reader reader;
  bit_writer writer;
  // Length in bits of the longest symbol code written by the last
  // lzhuf_compress (0 for an empty input).
  uint32_t longest_code;
};

// expanded_length from the first four bytes; bytes missing from a short
// input read as 0.
uint32_t lzhuf_expanded_length(const uint8_t* input, size_t input_length);

// Expands the stream into output, which must hold lzhuf_expanded_length()
// bytes. Bits past input_length read as 0; nothing outside the input is
// read. Returns expanded_length.
uint32_t lzhuf_expand(lzhuf_state& state, const uint8_t* input, size_t input_length, uint8_t* output);

// The bytes of its input the last lzhuf_expand on state needed, its 4-byte
// header counted: the bits its codes took, rounded up to whole bytes (the
// bit reader's look ahead not counted). More than input_length means the
// stream ended before its expanded length and the missing bits were read as
// zero: a stream cut short, since an encoder pads only its last byte.
uint64_t lzhuf_bytes_needed(const lzhuf_state& state);

// Largest stream lzhuf_compress can write for input_length bytes: the
// header plus 21 bits per byte, the longest symbol code (a match costs at
// most 21 + 14 bits for at least 3 bytes). 0 when the bound does not fit
// in size_t (on a 32-bit host, inputs of 1,636,178,016 bytes and more).
size_t lzhuf_compress_bound(size_t input_length);

// Compresses input_length bytes (below 2^32) into output, which must hold
// lzhuf_compress_bound(input_length) bytes. Returns the stream size.
size_t lzhuf_compress(lzhuf_state& state, const uint8_t* input, size_t input_length, uint8_t* output);
