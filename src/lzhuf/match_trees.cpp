// Match trees: insertion with match measurement, removal.
//
// Strings are compared eight bytes at a time; the 59 mirror bytes past the
// ring let every 60-byte string be read in one piece, and the last word read
// ends at byte 59 of the string, so nothing past the window is touched.
// Words are read as little-endian (the first byte lowest), so the first
// differing byte is found by counting trailing zero bits of their XOR.
#include "match_trees.h"

#include <bit>
#include <cstring>

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;  // byte i of the string at bits 8i to 8i + 7
}

// Index (9-59) of the first byte from byte 9 on where the strings at a and
// b differ, or LOOKAHEAD when bytes 9-59 are all equal.
inline int match_length_from_9(const uint8_t* a, const uint8_t* b) {
  for (int i = 9; i < 57; i += 8) {
    const uint64_t x = load64(a + i) ^ load64(b + i);
    if (x != 0) return i + (std::countr_zero(x) >> 3);
  }
  const uint64_t x = load64(a + 52) ^ load64(b + 52);
  if (x != 0) return 52 + (std::countr_zero(x) >> 3);
  return LOOKAHEAD;
}

}  // namespace

void match_trees_reset(match_trees& trees) {
  for (int b = 0; b < 256; ++b) trees.right_link[TREE_ROOT_BASE + b] = NO_NODE;
  for (int p = 0; p < WINDOW_SIZE; ++p) trees.up_link[p] = NO_NODE;
}

void match_tree_insert(match_trees& trees, const uint8_t* window, int pos) {
  uint16_t* const up_link = trees.up_link;
  uint16_t* const left_link = trees.left_link;
  uint16_t* const right_link = trees.right_link;
  const uint8_t* const key = window + pos;
  // Bytes 1-8 of the key: most comparisons end within them. Their
  // byte-swapped value orders like the bytes themselves, so one unsigned
  // comparison gives the direction.
  const uint64_t key_word = load64(key + 1);
  const uint64_t key_order = __builtin_bswap64(key_word);

  left_link[pos] = right_link[pos] = NO_NODE;
  // Matches of MATCH_THRESHOLD bytes or fewer never count.
  int best_length = MATCH_THRESHOLD;
  uint32_t best_distance = 0;

  // The first descent from a root takes its right link. Both links of a
  // member are read along with its string, so that the step down waits on
  // one comparison, not on a further load.
  int node = TREE_ROOT_BASE + key[0];
  int next = right_link[node];
  bool greater = true;
  while (next != NO_NODE) {
    node = next;
    const uint8_t* const other = window + node;
    const uint64_t other_word = load64(other + 1);
    const int left = left_link[node];
    const int right = right_link[node];
    const uint64_t diff = key_word ^ other_word;
    int len;
    if (diff != 0) {
      len = 1 + (std::countr_zero(diff) >> 3);
      greater = key_order > __builtin_bswap64(other_word);
    } else {
      len = match_length_from_9(key, other);
      // A full-length match decides nothing by direction: it replaces the
      // member below, so key[60] (possibly past the window) is not read.
      greater = len < LOOKAHEAD && key[len] > other[len];
    }
    if (len == LOOKAHEAD) {
      // Equal 60-byte strings, the longest match there is: pos takes
      // node's place.
      best_length = LOOKAHEAD;
      best_distance = uint32_t((pos - node) & (WINDOW_SIZE - 1)) - 1;
      up_link[pos] = up_link[node];
      left_link[pos] = uint16_t(left);
      right_link[pos] = uint16_t(right);
      up_link[left] = uint16_t(pos);
      up_link[right] = uint16_t(pos);
      const int u = up_link[node];
      if (right_link[u] == node)
        right_link[u] = uint16_t(pos);
      else
        left_link[u] = uint16_t(pos);
      up_link[node] = NO_NODE;
      trees.best_length = best_length;
      trees.best_distance = best_distance;
      return;
    }
    // A longer match, or one as long and nearer, takes over; written
    // without branches, as the outcome is hard to predict.
    const uint32_t d = uint32_t((pos - node) & (WINDOW_SIZE - 1)) - 1;
    const bool takes_over = (len > best_length) | ((len == best_length) & (len > MATCH_THRESHOLD) & (d < best_distance));
    best_distance = takes_over ? d : best_distance;
    best_length = len > best_length ? len : best_length;
    next = greater ? right : left;
  }
  // pos is a new leaf below node.
  (greater ? right_link : left_link)[node] = uint16_t(pos);
  up_link[pos] = uint16_t(node);
  trees.best_length = best_length > MATCH_THRESHOLD ? best_length : 0;
  trees.best_distance = best_distance;
}

void match_tree_remove(match_trees& trees, int pos) {
  uint16_t* const up_link = trees.up_link;
  uint16_t* const left_link = trees.left_link;
  uint16_t* const right_link = trees.right_link;

  if (up_link[pos] == NO_NODE) return;

  int q;
  if (right_link[pos] == NO_NODE) {
    q = left_link[pos];
  } else if (left_link[pos] == NO_NODE) {
    q = right_link[pos];
  } else {
    q = left_link[pos];
    if (right_link[q] != NO_NODE) {
      do q = right_link[q];
      while (right_link[q] != NO_NODE);
      // q is the greatest member of pos's left subtree: unlink it, then
      // give it that subtree.
      right_link[up_link[q]] = left_link[q];
      up_link[left_link[q]] = up_link[q];
      left_link[q] = left_link[pos];
      up_link[left_link[pos]] = uint16_t(q);
    }
    right_link[q] = right_link[pos];
    up_link[right_link[pos]] = uint16_t(q);
  }
  up_link[q] = up_link[pos];
  const int u = up_link[pos];
  if (right_link[u] == pos)
    right_link[u] = uint16_t(q);
  else
    left_link[u] = uint16_t(q);
  up_link[pos] = NO_NODE;
}
