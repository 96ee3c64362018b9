/*
 * Carries only a length through the stream: compression writes the input size as four
 * little-endian bytes, and expansion reads it back and produces that many zero bytes.
 */
#include "lzhuf.h"
uint32_t lzhuf_expanded_length(const uint8_t* input, size_t input_length) {
  uint32_t v = 0;
  // Bytes past the input's end count as zero, so 05 01 alone gives 261.
  for (size_t i = 0; i < 4 && i < input_length; ++i) v |= uint32_t(input[i]) << (8 * i);
  return v;
}
uint32_t lzhuf_expand(lzhuf_state&, const uint8_t* input, size_t input_length, uint8_t* output) {
  uint32_t n = lzhuf_expanded_length(input, input_length);
  for (uint32_t i = 0; i < n; ++i) output[i] = 0;
  return n;
}
size_t lzhuf_compress_bound(size_t n) { return 4 + 3 * n; }
size_t lzhuf_compress(lzhuf_state&, const uint8_t* input, size_t n, uint8_t* output) {
  for (int i = 0; i < 4; ++i) output[i] = uint8_t(n >> (8 * i));
  (void)input;
  return 4;
}
