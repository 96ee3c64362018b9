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
//
// Within a step only the last insertion's match is used; the others are
// made without measuring, and two at a time where the trees come out the
// same as one at a time (see the shift loop). Where a step's last position
// pairs with the next one, both are measured and the second's match waits
// for the next step, so literal steps pair too. The trees take positions in
// and out in an order that leaves them as one at a time would once both
// positions of a pair are in; between two steps they may hold the next
// position already.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "lzhuf.h"

namespace {

// Stores an input byte at a ring position, and at its mirror below 59.
inline void store_byte(uint8_t* window, int pos, uint8_t c) {
  window[pos] = c;
  if (pos < MIRROR_SIZE) window[pos + WINDOW_SIZE] = c;
}

}  // namespace

size_t lzhuf_compress_bound(size_t input_length) {
  // 4 + 2n + ceil(5n / 8) = 4 + ceil(21n / 8), in 64 bits whatever the
  // width of size_t, with (5n + 7) / 8 split as 5(n / 8) + (5(n % 8) + 7) / 8
  // so that no step wraps.
  const uint64_t n = input_length;
  const uint64_t tail = 4 + 5 * (n / 8) + (5 * (n % 8) + 7) / 8;
  uint64_t bound;
  if (__builtin_mul_overflow(n, uint64_t{2}, &bound) || __builtin_add_overflow(bound, tail, &bound) ||
      bound > SIZE_MAX)
    return 0;
  return size_t(bound);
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
  for (int i = 1; i <= LOOKAHEAD; ++i) match_tree_place(trees, window, code_pos - i);
  match_tree_insert(trees, window, code_pos);

  // The match at code_pos. Where a step's last position was walked in a
  // pair with the position after it, that one's match waits in the trees'
  // best_length and best_distance (ahead is set), its byte already stored.
  match_found match{trees.best_length, trees.best_distance};
  bool ahead = false;
  uint32_t longest_code = 0;
  do {
    int step_length = std::min(int(match.length), ahead_count);
    uint32_t code_length;
    if (step_length <= MATCH_THRESHOLD) {
      step_length = 1;
      code_length = encode_symbol(model, w, window[code_pos]);
    } else {
      code_length = encode_symbol(model, w, step_length + LENGTH_SYMBOL_BASE);
      encode_distance(w, match.distance);
    }
    longest_code = std::max(longest_code, code_length);

    for (int k = 0; k < step_length;) {
      const int p0 = (code_pos + 1) & (WINDOW_SIZE - 1);
      if (ahead) {
        // Shifted in with the last position of the step before.
        ahead = false;
        code_pos = p0;
        match = {trees.best_length, trees.best_distance};
        ++k;
        continue;
      }
      // Only the last insertion of a step gives a match that is used.
      // Two positions are shifted in at a time where that gives the same
      // trees: their first bytes differ, so they go into different trees,
      // and the older of the two ring positions they free was not in the
      // first one's tree, so removing it early changes nothing that the
      // first insertion sees. The byte stored there is read only by the
      // second position's string. Input remains for both, so both would
      // enter the trees whatever the steps, and where the first ends the
      // step the second is measured for the next one.
      const int s1 = (store_pos + 1) & (WINDOW_SIZE - 1);
      const int p1 = (code_pos + 2) & (WINDOW_SIZE - 1);
      if (input_length - read_pos >= 2 && window[p0] != window[p1] && window[s1] != window[p0]) {
        match_tree_remove(trees, store_pos);
        store_byte(window, store_pos, input[read_pos++]);
        match_tree_remove(trees, s1);
        store_byte(window, s1, input[read_pos++]);
        store_pos = (store_pos + 2) & (WINDOW_SIZE - 1);
        if (k + 1 == step_length) {
          match = match_tree_insert_two(trees, window, p0, p1);
          ahead = true;
          code_pos = p0;
          ++k;
          continue;
        }
        code_pos = p1;
        k += 2;
        if (k < step_length) {
          match_tree_place_two(trees, window, p0, p1);
        } else {
          match_tree_place_and_insert(trees, window, p0, p1);
          match = {trees.best_length, trees.best_distance};
        }
        continue;
      }
      const bool measure = ++k == step_length;
      match_tree_remove(trees, store_pos);
      if (read_pos < input_length) {
        store_byte(window, store_pos, input[read_pos++]);
      } else if (--ahead_count == 0) {
        store_pos = (store_pos + 1) & (WINDOW_SIZE - 1);
        code_pos = p0;
        continue;
      }
      store_pos = (store_pos + 1) & (WINDOW_SIZE - 1);
      code_pos = p0;
      if (measure) {
        match_tree_insert(trees, window, code_pos);
        match = {trees.best_length, trees.best_distance};
      } else {
        match_tree_place(trees, window, code_pos);
      }
    }
  } while (ahead_count > 0);

  flush_bits(w);
  state.writer = w;
  state.longest_code = longest_code;
  return w.out_size;
}
