// Match trees: insertion with match measurement, removal.
//
// Strings are compared eight bytes at a time; the 59 mirror bytes past the
// ring let every 60-byte string be read in one piece, and the last word read
// ends at byte 59 of the string, so nothing past the window is touched.
// Words are read as little-endian (the first byte lowest), so the first
// differing byte is found by counting trailing zero bits of their XOR.
//
// A walk down a tree is one chain of dependent loads (link, then string,
// then the comparison that picks the next link), so its speed is set by
// load latency and by mispredicted branches, not by the work per member.
// So the next link is picked by arithmetic rather than a branch, as the
// direction is a coin toss; insertions whose match is not used skip the
// bookkeeping of the longest match; and two insertions into different
// trees, which share no link, are walked side by side, so that their loads
// overlap. Removal likewise picks a lone child and the parent's side
// without branches.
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

// One insertion in progress: the key, the member last compared and the
// link to follow next. Kept in a record so that two insertions into
// different trees can be walked side by side.
struct descent {
  int pos;
  const uint8_t* key;
  // Bytes 1-8 of the key: most comparisons end within them. Their
  // byte-swapped value orders like the bytes themselves, so one unsigned
  // comparison gives the direction.
  uint64_t key_word;
  uint64_t key_order;
  int node;
  int next;
  bool greater;
  // Matches of MATCH_THRESHOLD bytes or fewer never count.
  int best_length;
  uint32_t best_distance;
};

inline descent descent_start(match_trees& trees, const uint8_t* window, int pos) {
  descent s;
  s.pos = pos;
  s.key = window + pos;
  s.key_word = load64(s.key + 1);
  s.key_order = __builtin_bswap64(s.key_word);
  trees.left_link[pos] = trees.right_link[pos] = NO_NODE;
  // The first descent from a root takes its right link.
  s.node = TREE_ROOT_BASE + s.key[0];
  s.next = trees.right_link[s.node];
  s.greater = true;
  s.best_length = MATCH_THRESHOLD;
  s.best_distance = 0;
  return s;
}

// Takes one step down: pos becomes a leaf, or replaces a member with an
// equal string, or the member below is measured and the walk goes on.
// Returns whether it goes on. With Measure, keeps the longest match.
// Inlined into each loop, so that the walk's state stays in registers.
template <bool Measure>
[[gnu::always_inline]] inline bool descent_step(match_trees& trees, const uint8_t* window, descent& s) {
  uint16_t* const up_link = trees.up_link;
  uint16_t* const left_link = trees.left_link;
  uint16_t* const right_link = trees.right_link;
  const int pos = s.pos;
  if (s.next == NO_NODE) {
    // pos is a new leaf below node.
    (s.greater ? right_link : left_link)[s.node] = uint16_t(pos);
    up_link[pos] = uint16_t(s.node);
    return false;
  }
  // Both links of a member are read along with its string, so that the
  // step down waits on one comparison, not on a further load.
  const int node = s.next;
  s.node = node;
  const uint8_t* const other = window + node;
  const uint64_t other_word = load64(other + 1);
  const int left = left_link[node];
  const int right = right_link[node];
  const uint64_t diff = s.key_word ^ other_word;
  int len;
  if (diff != 0) {
    len = 1 + (std::countr_zero(diff) >> 3);
    s.greater = s.key_order > __builtin_bswap64(other_word);
  } else {
    len = match_length_from_9(s.key, other);
    // A full-length match decides nothing by direction: it replaces the
    // member below, so key[60] (possibly past the window) is not read.
    s.greater = len < LOOKAHEAD && s.key[len] > other[len];
  }
  if (len == LOOKAHEAD) {
    // Equal 60-byte strings, the longest match there is: pos takes
    // node's place.
    s.best_length = LOOKAHEAD;
    s.best_distance = uint32_t((pos - node) & (WINDOW_SIZE - 1)) - 1;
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
    return false;
  }
  // A longer match, or one as long and nearer, takes over; written
  // without branches, as the outcome is hard to predict.
  if constexpr (Measure) {
    const uint32_t d = uint32_t((pos - node) & (WINDOW_SIZE - 1)) - 1;
    const bool takes_over =
        (len > s.best_length) | ((len == s.best_length) & (len > MATCH_THRESHOLD) & (d < s.best_distance));
    s.best_distance ^= (s.best_distance ^ d) & -uint32_t(takes_over);
    s.best_length = len > s.best_length ? len : s.best_length;
  }
  // Chosen by arithmetic, not a branch: the direction is a coin toss.
  s.next = left ^ ((left ^ right) & -int(s.greater));
  return true;
}

}  // namespace

void match_trees_reset(match_trees& trees) {
  for (int b = 0; b < 256; ++b) trees.right_link[TREE_ROOT_BASE + b] = NO_NODE;
  for (int p = 0; p < WINDOW_SIZE; ++p) trees.up_link[p] = NO_NODE;
}

void match_tree_insert(match_trees& trees, const uint8_t* window, int pos) {
  descent s = descent_start(trees, window, pos);
  while (descent_step<true>(trees, window, s)) {
  }
  trees.best_length = s.best_length > MATCH_THRESHOLD ? s.best_length : 0;
  trees.best_distance = s.best_distance;
}

void match_tree_place(match_trees& trees, const uint8_t* window, int pos) {
  descent s = descent_start(trees, window, pos);
  while (descent_step<false>(trees, window, s)) {
  }
}

namespace {

// Walks the insertions of a and b (into different trees) side by side. The
// trees differ, so neither walk reads a link the other writes; each walk
// waits mostly on its own loads, and side by side those waits overlap.
template <bool MeasureB>
inline void insert_two(match_trees& trees, const uint8_t* window, int a, int b) {
  descent s = descent_start(trees, window, a);
  descent t = descent_start(trees, window, b);
  bool more_s = true, more_t = true;
  while (more_s & more_t) {
    more_s = descent_step<false>(trees, window, s);
    more_t = descent_step<MeasureB>(trees, window, t);
  }
  while (more_s) more_s = descent_step<false>(trees, window, s);
  while (more_t) more_t = descent_step<MeasureB>(trees, window, t);
  if constexpr (MeasureB) {
    trees.best_length = t.best_length > MATCH_THRESHOLD ? t.best_length : 0;
    trees.best_distance = t.best_distance;
  }
}

}  // namespace

void match_tree_place_two(match_trees& trees, const uint8_t* window, int a, int b) {
  insert_two<false>(trees, window, a, b);
}

void match_tree_place_and_insert(match_trees& trees, const uint8_t* window, int a, int b) {
  insert_two<true>(trees, window, a, b);
}

void match_tree_remove(match_trees& trees, int pos) {
  uint16_t* const up_link = trees.up_link;
  uint16_t* const left_link = trees.left_link;
  uint16_t* const right_link = trees.right_link;

  const int u = up_link[pos];
  if (u == NO_NODE) return;

  const int left = left_link[pos];
  const int right = right_link[pos];
  int q;
  // NO_NODE is the one link value with bit 12 set, so one test finds
  // whether either child is missing.
  if ((left | right) & NO_NODE) {
    // At most one child, which takes pos's place (NO_NODE if none).
    q = left ^ right ^ NO_NODE;
  } else {
    q = left;
    if (right_link[q] != NO_NODE) {
      do q = right_link[q];
      while (right_link[q] != NO_NODE);
      // q is the greatest member of pos's left subtree: unlink it, then
      // give it that subtree.
      right_link[up_link[q]] = left_link[q];
      up_link[left_link[q]] = up_link[q];
      left_link[q] = uint16_t(left);
      up_link[left] = uint16_t(q);
    }
    right_link[q] = uint16_t(right);
    up_link[right] = uint16_t(q);
  }
  up_link[q] = uint16_t(u);
  // The side of the parent that pos hangs from, chosen without a branch.
  uint16_t* const side = right_link[u] == pos ? right_link : left_link;
  side[u] = uint16_t(q);
  up_link[pos] = NO_NODE;
}
