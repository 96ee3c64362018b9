// Match trees: insertion with match measurement, removal.
//
// Strings are compared eight bytes at a time; the 59 mirror bytes past the
// ring let every 60-byte string be read in one piece, and the last word read
// ends at byte 59 of the string, so nothing past the window is touched.
#include "match_trees.h"

#include <bit>
#include <cstring>

namespace {

inline uint64_t load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Index (1-59) of the first byte where the strings at a and b differ, or
// LOOKAHEAD when bytes 1-59 are all equal. Byte 0 is equal within a tree.
inline int match_length(const uint8_t* a, const uint8_t* b) {
  for (int i = 1; i < 57; i += 8) {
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

  left_link[pos] = right_link[pos] = NO_NODE;
  int best_length = 0;
  uint32_t best_distance = 0;

  int node = TREE_ROOT_BASE + key[0];
  uint16_t* link = &right_link[node];
  for (;;) {
    if (*link == NO_NODE) {
      *link = uint16_t(pos);
      up_link[pos] = uint16_t(node);
      break;
    }
    node = *link;
    const uint8_t* const other = window + node;
    const int len = match_length(key, other);
    if (len > MATCH_THRESHOLD) {
      const uint32_t d = uint32_t((pos - node) & (WINDOW_SIZE - 1)) - 1;
      if (len > best_length) {
        best_length = len;
        best_distance = d;
        if (len == LOOKAHEAD) {
          // Equal 60-byte strings: pos takes node's place.
          up_link[pos] = up_link[node];
          left_link[pos] = left_link[node];
          right_link[pos] = right_link[node];
          up_link[left_link[node]] = uint16_t(pos);
          up_link[right_link[node]] = uint16_t(pos);
          const int u = up_link[node];
          if (right_link[u] == node)
            right_link[u] = uint16_t(pos);
          else
            left_link[u] = uint16_t(pos);
          up_link[node] = NO_NODE;
          break;
        }
      } else if (len == best_length && d < best_distance) {
        best_distance = d;
      }
    }
    link = key[len] > other[len] ? &right_link[node] : &left_link[node];
  }
  trees.best_length = best_length;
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
