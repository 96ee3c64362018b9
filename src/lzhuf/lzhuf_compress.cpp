// LZHUF encoder.
//
// LZSS over the ring window with a 60-byte look-ahead: at each step the
// match trees give the longest earlier occurrence of the bytes at code_pos
// (the nearest of equally long ones); a match of 3 or more bytes is sent as
// a length symbol and its distance, anything shorter as one literal.
//
// Positions: code_pos is the start of the look-ahead, store_pos =
// (code_pos + 60) mod 4096 the oldest ring position, which the next input
// byte replaces after its tree member is removed. Every byte stored below
// position 59 is also stored at position + 4096, so each 60-byte string
// lies in one piece. While input remains the look-ahead holds 60 bytes;
// afterwards it drains, and comparisons that run past the last input byte
// read what the window holds there. At the start of each call the ring is
// spaces at 0-4035 and zeros from 4036 on, mirror included, so those bytes
// never depend on an earlier call.
#include <algorithm>
#include <cstring>

#include "lzhuf.h"

size_t lzhuf_compress_bound(size_t input_length) {
  // 4 + ceil(21 * n / 8), without overflow for any n below 2^32.
  return 4 + 2 * input_length + (5 * input_length + 7) / 8;
}

size_t lzhuf_compress(lzhuf_state& state, const uint8_t* input, size_t input_length, uint8_t* output) {
  for (int i = 0; i < 4; ++i) output[i] = uint8_t(input_length >> (8 * i));
  state.longest_code = 0;
  if (input_length == 0) return 4;

  huf_model& model = state.model;
  match_trees& trees = state.trees;
  uint8_t* const window = state.window;
  huf_start(model);
  match_trees_reset(trees);
  std::memset(window, START_FILL, WINDOW_START);
  std::memset(window + WINDOW_START, 0, WINDOW_BYTES - WINDOW_START);
  bit_writer w = bit_writer_start(output, 4);

  size_t read_pos = 0;
  int ahead_count = 0;
  while (ahead_count < LOOKAHEAD && read_pos < input_length) window[WINDOW_START + ahead_count++] = input[read_pos++];

  int code_pos = WINDOW_START;
  int store_pos = 0;
  for (int i = 1; i <= LOOKAHEAD; ++i) match_tree_insert(trees, window, code_pos - i);
  match_tree_insert(trees, window, code_pos);

  uint32_t longest_code = 0;
  do {
    int step_length = std::min(int(trees.best_length), ahead_count);
    uint32_t code_length;
    if (step_length <= MATCH_THRESHOLD) {
      step_length = 1;
      code_length = encode_symbol(model, w, window[code_pos]);
    } else {
      code_length = encode_symbol(model, w, step_length + LENGTH_SYMBOL_BASE);
      encode_distance(w, trees.best_distance);
    }
    longest_code = std::max(longest_code, code_length);

    for (int k = 0; k < step_length; ++k) {
      match_tree_remove(trees, store_pos);
      if (read_pos < input_length) {
        const uint8_t c = input[read_pos++];
        window[store_pos] = c;
        if (store_pos < MIRROR_SIZE) window[store_pos + WINDOW_SIZE] = c;
        store_pos = (store_pos + 1) & (WINDOW_SIZE - 1);
        code_pos = (code_pos + 1) & (WINDOW_SIZE - 1);
        match_tree_insert(trees, window, code_pos);
      } else {
        store_pos = (store_pos + 1) & (WINDOW_SIZE - 1);
        code_pos = (code_pos + 1) & (WINDOW_SIZE - 1);
        if (--ahead_count > 0) match_tree_insert(trees, window, code_pos);
      }
    }
  } while (ahead_count > 0);

  flush_bits(w);
  state.writer = w;
  state.longest_code = longest_code;
  return w.out_size;
}
