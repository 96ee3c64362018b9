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
//  - left_link/right_link hold the child with the smaller/greater string, or
//    NO_NODE. right_link[TREE_ROOT_BASE + b] is the top member of tree b.
//  - every member p of tree b has window[p] == b; strings (window[p] to
//    window[p + 59], compared as unsigned bytes) are ordered as in a binary
//    search tree and no two members are equal.
//  - up_link[NO_NODE] is a spare that absorbs writes for a missing child and
//    is never read for meaning; left_link[NO_NODE] and right_link[NO_NODE]
//    are unused.
// best_length/best_distance describe the longest match found by the last
// measured insertion (match_tree_insert, or the second position of
// match_tree_place_and_insert); placing a position leaves them as they
// are. best_length is 0 or 3-60, best_distance is D of the nearest
// member reaching it, (pos - member - 1) mod 4096.
#pragma once

#include <cstdint>

#include "lzhuf_format.h"

inline constexpr uint16_t NO_NODE = WINDOW_SIZE;          // 4096
inline constexpr int TREE_ROOT_BASE = WINDOW_SIZE + 1;     // 4097

struct match_trees {
  uint16_t up_link[WINDOW_SIZE + 1];
  uint16_t left_link[WINDOW_SIZE + 1];
  uint16_t right_link[TREE_ROOT_BASE + 256];
  int32_t best_length;
  uint32_t best_distance;
};

// Empties every tree and takes every position out of them.
void match_trees_reset(match_trees& trees);

// Inserts pos (in no tree) into the tree of window[pos], setting
// best_length and best_distance for the string at pos. window holds
// WINDOW_BYTES bytes; only window[pos] to window[pos + 59] and the strings
// of the members on the path are read.
void match_tree_insert(match_trees& trees, const uint8_t* window, int pos);

// The same insertion, for a caller that does not use its match: the tree
// changes exactly as with match_tree_insert; best_length and best_distance
// are left as they are.
void match_tree_place(match_trees& trees, const uint8_t* window, int pos);

// match_tree_place(a) and then match_tree_place(b), for positions whose
// first bytes differ (window[a] != window[b]), so that they go into two
// different trees.
void match_tree_place_two(match_trees& trees, const uint8_t* window, int a, int b);

// match_tree_place(a) and then match_tree_insert(b), on the same terms.
void match_tree_place_and_insert(match_trees& trees, const uint8_t* window, int a, int b);

// Takes pos out of its tree; nothing happens when it is in none.
void match_tree_remove(match_trees& trees, int pos);

// The top member of tree b, and the children of a member (NO_NODE where
// there is none).
inline int match_tree_top(const match_trees& trees, int b) { return trees.right_link[TREE_ROOT_BASE + b]; }
inline int match_tree_left(const match_trees& trees, int pos) { return trees.left_link[pos]; }
inline int match_tree_right(const match_trees& trees, int pos) { return trees.right_link[pos]; }
