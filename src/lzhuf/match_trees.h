// Match trees of the LZHUF encoder: 256 binary search trees, one per first
// byte, over the window positions whose 60-byte strings are candidates for
// a match.
//
// Why this way: one walk down one tree both inserts the newest position and
// measures it against every member on the path, and the two members next to
// it in order (which share the longest prefix with it) always lie on that
// path. A member whose whole 60-byte string equals the new one gives way to
// it, so equal strings never pile up.
//
// Invariants between operations:
//  - position p (0-4095) is in a tree exactly when up_link[p] != NO_NODE;
//    up_link[p] is then its parent: another position, or TREE_ROOT_BASE + b
//    for the top member of tree b.
//  - links[p].child[0]/child[1] (left/right) hold the child with the
//    smaller/greater string, or NO_NODE. links[TREE_ROOT_BASE + b].child[1]
//    is the top member of tree b; a root's child[0] is never used.
//  - every member p of tree b has window[p] == b; strings (window[p] to
//    window[p + 59], compared as unsigned bytes) are ordered as in a binary
//    search tree and no two members are equal.
//  - up_link[NO_NODE] is a spare that absorbs writes for a missing child
//    and is never read for meaning; links[NO_NODE] is unused.
// best_length/best_distance describe the longest match found by the last
// measured insertion (match_tree_insert, or the second position of
// match_tree_place_and_insert or match_tree_insert_two); placing a
// position leaves them as they are. best_length is 0 or 3-60,
// best_distance is D of the nearest member reaching it,
// (pos - member - 1) mod 4096.
//
// A member's two links sit side by side, so that a walk reads both with one
// load, along with the member's string, and picks one when the comparison
// is done. Removal is inline: the encoder calls it once per position coded.
#pragma once

#include <cstdint>

#include "lzhuf_format.h"

inline constexpr uint16_t NO_NODE = WINDOW_SIZE;          // 4096
inline constexpr int TREE_ROOT_BASE = WINDOW_SIZE + 1;     // 4097

// child[0] is the left link, child[1] the right one; indexing by a
// comparison's outcome picks the side without a branch.
struct alignas(4) match_links {
  uint16_t child[2];
};

// A match as an insertion measures it: length 0 (none) or 3-60, and D.
struct match_found {
  int32_t length;
  uint32_t distance;
};

struct match_trees {
  uint16_t up_link[WINDOW_SIZE + 1];
  match_links links[TREE_ROOT_BASE + 256];
  int32_t best_length;
  uint32_t best_distance;
};

// Empties every tree and takes every position out of them.
void match_trees_reset(match_trees& trees);

// Inserts pos (in no tree) into the tree of window[pos], setting
// best_length and best_distance for the string at pos. window holds
// WINDOW_BYTES bytes; only window[pos] to window[pos + 59] and the strings
// of the members on the path are read.
void match_tree_insert(match_trees& trees, const uint8_t* window, uint32_t pos);

// The same insertion, for a caller that does not use its match: the tree
// changes exactly as with match_tree_insert; best_length and best_distance
// are left as they are.
void match_tree_place(match_trees& trees, const uint8_t* window, uint32_t pos);

// match_tree_place(a) and then match_tree_place(b), for positions whose
// first bytes differ (window[a] != window[b]), so that they go into two
// different trees.
void match_tree_place_two(match_trees& trees, const uint8_t* window, uint32_t a, uint32_t b);

// match_tree_place(a) and then match_tree_insert(b), on the same terms.
void match_tree_place_and_insert(match_trees& trees, const uint8_t* window, uint32_t a, uint32_t b);

// match_tree_insert(a) and then match_tree_insert(b), on the same terms:
// returns a's match; b's is left in best_length and best_distance.
[[nodiscard]] match_found match_tree_insert_two(match_trees& trees, const uint8_t* window, uint32_t a, uint32_t b);

// The top member of tree b, and the children of a member (NO_NODE where
// there is none).
inline int match_tree_top(const match_trees& trees, int b) { return trees.links[TREE_ROOT_BASE + b].child[1]; }
inline int match_tree_left(const match_trees& trees, int pos) { return trees.links[pos].child[0]; }
inline int match_tree_right(const match_trees& trees, int pos) { return trees.links[pos].child[1]; }

// Takes pos out of its tree; nothing happens when it is in none.
inline void match_tree_remove(match_trees& trees, uint32_t pos) {
  uint16_t* const up_link = trees.up_link;
  match_links* const links = trees.links;

  const uint32_t u = up_link[pos];
  if (u == NO_NODE) return;

  const uint32_t left = links[pos].child[0];
  const uint32_t right = links[pos].child[1];
  uint32_t q;
  // NO_NODE is the one link value with bit 12 set, so one test finds
  // whether either child is missing.
  if ((left | right) & NO_NODE) {
    // At most one child, which takes pos's place (NO_NODE if none).
    q = left ^ right ^ NO_NODE;
  } else {
    q = left;
    if (links[q].child[1] != NO_NODE) {
      do q = links[q].child[1];
      while (links[q].child[1] != NO_NODE);
      // q is the greatest member of pos's left subtree: unlink it, then
      // give it that subtree.
      const uint32_t q_up = up_link[q];
      const uint32_t q_left = links[q].child[0];
      links[q_up].child[1] = uint16_t(q_left);
      up_link[q_left] = uint16_t(q_up);
      links[q].child[0] = uint16_t(left);
      up_link[left] = uint16_t(q);
    }
    links[q].child[1] = uint16_t(right);
    up_link[right] = uint16_t(q);
  }
  up_link[q] = uint16_t(u);
  // The side of the parent that pos hangs from, as an index.
  links[u].child[links[u].child[1] == pos] = uint16_t(q);
  up_link[pos] = NO_NODE;
}
