// Match trees: insertion with match measurement (removal is inline, in the
// header).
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
// So a member's two links come in one load beside its string; the next
// link is picked by a conditional move straight from the comparison, not
// by a branch, as the direction is a coin toss (the comparison feeds
// nothing else: the side a new leaf hangs from is found again once the
// walk ends, since a direction carried along the walk leads the compiler
// to branch on it); the best match is kept as a maximum of one number;
// insertions whose match is not used skip the length and the bookkeeping;
// and two insertions into different trees, which share no link, are
// walked side by side, so that their loads overlap.
// Positions are unsigned, so they index without being widened by sign.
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

// Reads a member's two links at once: child[0] in the low half.
inline uint32_t load_links(const match_links& l) {
  uint32_t v;
  std::memcpy(&v, l.child, 4);
  if constexpr (std::endian::native == std::endian::big) v = (v >> 16) | (v << 16);
  return v;
}

// The longest match so far and its distance in one number, length above,
// 4095 - distance below: a longer match, or one as long and nearer, is a
// greater number, so keeping the best is keeping the maximum.
inline uint32_t match_key(uint32_t len, uint32_t d) { return len << 12 | (WINDOW_SIZE - 1 - d); }

// One insertion in progress: the key, the member last compared (the root
// before the first step; NO_NODE once pos has taken an equal member's
// place) and the link to follow next (NO_NODE when the walk is over).
// Kept in a record so that two insertions into different trees can be
// walked side by side.
struct descent {
  uint32_t pos;
  const uint8_t* key;
  // Bytes 1-8 of the key: most comparisons end within them. Their
  // byte-swapped value orders like the bytes themselves, so one unsigned
  // comparison gives the direction.
  uint64_t key_word;
  uint64_t key_order;
  uint32_t node;
  uint32_t next;
  // match_key of the best match; matches of MATCH_THRESHOLD bytes or
  // fewer never count.
  uint32_t best;
};

inline descent descent_start(match_trees& trees, const uint8_t* window, uint32_t pos) {
  descent s;
  s.pos = pos;
  s.key = window + pos;
  s.key_word = load64(s.key + 1);
  s.key_order = __builtin_bswap64(s.key_word);
  trees.links[pos].child[0] = trees.links[pos].child[1] = NO_NODE;
  // The first descent from a root takes its right link.
  s.node = TREE_ROOT_BASE + s.key[0];
  s.next = trees.links[s.node].child[1];
  s.best = match_key(MATCH_THRESHOLD, WINDOW_SIZE - 1);
  return s;
}

// pos, whose string equals node's over all 60 bytes, takes node's place.
inline void replace_member(match_trees& trees, uint32_t pos, uint32_t node, uint32_t links) {
  uint16_t* const up_link = trees.up_link;
  const uint32_t left = links & 0xFFFF, right = links >> 16;
  const uint32_t u = up_link[node];
  up_link[pos] = uint16_t(u);
  trees.links[pos].child[0] = uint16_t(left);
  trees.links[pos].child[1] = uint16_t(right);
  up_link[left] = uint16_t(pos);
  up_link[right] = uint16_t(pos);
  trees.links[u].child[trees.links[u].child[1] == node] = uint16_t(pos);
  up_link[node] = NO_NODE;
}

// Takes one step down to s.next, which is a member: measures it and picks
// the link to follow, or, where the member's string equals the key over
// all 60 bytes, puts pos in its place and ends the walk (next = NO_NODE,
// node = NO_NODE). With Measure, keeps the longest match; without, the
// length is not worked out at all where the first eight bytes decide.
// Inlined into each loop, so that the walk's state stays in registers.
template <bool Measure>
[[gnu::always_inline]] inline void descent_step(match_trees& trees, const uint8_t* window, descent& s) {
  // Both links of a member are read along with its string, so that the
  // step down waits on one comparison, not on a further load.
  const uint32_t node = s.next;
  s.node = node;
  const uint8_t* const other = window + node;
  const uint64_t other_word = load64(other + 1);
  const uint32_t links = load_links(trees.links[node]);
  const uint64_t diff = s.key_word ^ other_word;
  const uint32_t left = links & 0xFFFF, right = links >> 16;
  if (diff != 0) [[likely]] {
    s.next = s.key_order > __builtin_bswap64(other_word) ? right : left;
    if constexpr (Measure) {
      const uint32_t len = 1 + (uint32_t(std::countr_zero(diff)) >> 3);
      const uint32_t d = ((s.pos - node) & (WINDOW_SIZE - 1)) - 1;
      const uint32_t key = match_key(len, d);
      s.best = key > s.best ? key : s.best;
    }
  } else {
    const uint32_t len = uint32_t(match_length_from_9(s.key, other));
    const uint32_t d = ((s.pos - node) & (WINDOW_SIZE - 1)) - 1;
    if (len == LOOKAHEAD) [[unlikely]] {
      // Equal 60-byte strings, the longest match there is: pos takes
      // node's place. key[60] (possibly past the window) is not read.
      if constexpr (Measure) s.best = match_key(LOOKAHEAD, d);
      replace_member(trees, s.pos, node, links);
      s.node = NO_NODE;
      s.next = NO_NODE;
      return;
    }
    s.next = s.key[len] > other[len] ? right : left;
    if constexpr (Measure) {
      const uint32_t key = match_key(len, d);
      s.best = key > s.best ? key : s.best;
    }
  }
}

// Ends a walk that ran out of members: pos becomes a leaf below node, on
// the side its string lies (the right of a root, whose tree was empty).
// The side is found again here rather than kept from the last step, so
// that a step's outcome feeds nothing but the choice of the next link.
inline void descent_finish(match_trees& trees, const uint8_t* window, const descent& s) {
  if (s.node == NO_NODE) return;  // pos replaced a member
  uint32_t side = 1;
  if (s.node < TREE_ROOT_BASE) {
    const uint8_t* const other = window + s.node;
    const uint64_t diff = s.key_word ^ load64(other + 1);
    const int len = diff != 0 ? 1 + (std::countr_zero(diff) >> 3) : match_length_from_9(s.key, other);
    side = s.key[len] > other[len];
  }
  trees.links[s.node].child[side] = uint16_t(s.pos);
  trees.up_link[s.pos] = uint16_t(s.node);
}

inline match_found found(const descent& s) {
  const uint32_t length = s.best >> 12;
  return {length > MATCH_THRESHOLD ? int32_t(length) : 0, WINDOW_SIZE - 1 - (s.best & (WINDOW_SIZE - 1))};
}

inline void keep_match(match_trees& trees, const descent& s) {
  const match_found m = found(s);
  trees.best_length = m.length;
  trees.best_distance = m.distance;
}

}  // namespace

void match_trees_reset(match_trees& trees) {
  for (int b = 0; b < 256; ++b) trees.links[TREE_ROOT_BASE + b].child[1] = NO_NODE;
  for (int p = 0; p < WINDOW_SIZE; ++p) trees.up_link[p] = NO_NODE;
}

void match_tree_insert(match_trees& trees, const uint8_t* window, uint32_t pos) {
  descent s = descent_start(trees, window, pos);
  while (s.next != NO_NODE) descent_step<true>(trees, window, s);
  descent_finish(trees, window, s);
  keep_match(trees, s);
}

void match_tree_place(match_trees& trees, const uint8_t* window, uint32_t pos) {
  descent s = descent_start(trees, window, pos);
  while (s.next != NO_NODE) descent_step<false>(trees, window, s);
  descent_finish(trees, window, s);
}

namespace {

// Walks the insertions of a and b (into different trees) side by side. The
// trees differ, so neither walk reads a link the other writes; each walk
// waits mostly on its own loads, and side by side those waits overlap.
template <bool MeasureA, bool MeasureB>
inline match_found insert_two(match_trees& trees, const uint8_t* window, uint32_t a, uint32_t b) {
  descent s = descent_start(trees, window, a);
  descent t = descent_start(trees, window, b);
  while ((s.next != NO_NODE) & (t.next != NO_NODE)) {
    descent_step<MeasureA>(trees, window, s);
    descent_step<MeasureB>(trees, window, t);
  }
  while (s.next != NO_NODE) descent_step<MeasureA>(trees, window, s);
  while (t.next != NO_NODE) descent_step<MeasureB>(trees, window, t);
  descent_finish(trees, window, s);
  descent_finish(trees, window, t);
  if constexpr (MeasureB) keep_match(trees, t);
  return found(s);
}

}  // namespace

void match_tree_place_two(match_trees& trees, const uint8_t* window, uint32_t a, uint32_t b) {
  insert_two<false, false>(trees, window, a, b);
}

void match_tree_place_and_insert(match_trees& trees, const uint8_t* window, uint32_t a, uint32_t b) {
  insert_two<false, true>(trees, window, a, b);
}

match_found match_tree_insert_two(match_trees& trees, const uint8_t* window, uint32_t a, uint32_t b) {
  return insert_two<true, true>(trees, window, a, b);
}
