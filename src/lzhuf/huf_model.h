// Adaptive Huffman model shared by the LZHUF decoder and encoder.
//
// What it does: keeps a code tree over SYMBOL_COUNT symbols (literal bytes
// 0-255, match lengths 3-60 as 256-313) whose shape follows the counts seen
// so far in one stream. Both sides of a stream drive it with the same calls
// in the same order, so no tree is ever sent.
//
// Why this way: the tree is stored as three flat arrays with the nodes in
// order of weight (the sibling property), so an update only walks from a
// leaf to the root, swapping a node with the last node of its weight class
// when it outgrows its right neighbour.
//
// Invariants of huf_model (after huf_start, huf_update and huf_rebuild):
//  - weight[0] <= weight[1] <= ... <= weight[ROOT]; weight[NODE_COUNT] is a
//    sentinel 0xFFFF, above every node weight.
//  - child[n] < NODE_COUNT: n is internal, its children are child[n]
//    (even) and child[n] + 1, both below n, and weight[n] is their sum.
//  - child[n] >= NODE_COUNT: n is the leaf of symbol child[n] - NODE_COUNT.
//  - parent[c] is the node whose child c is; parent[ROOT] is 0 (no node has
//    node 0 as a child). parent[NODE_COUNT + s] is the leaf of symbol s.
//  - every leaf weighs at least 1 and the root at most WEIGHT_LIMIT.
// A symbol's code is the path from ROOT to its leaf, one bit per step: the
// low bit of the child's index. A leaf at depth d needs a root weight of at
// least Fibonacci F(d + 2), so with the root at most 32768 no code is longer
// than HUF_MAX_CODE_LENGTH bits.
#pragma once

#include <cstdint>

inline constexpr int SYMBOL_COUNT = 314;
inline constexpr int NODE_COUNT = 2 * SYMBOL_COUNT - 1;  // 627
inline constexpr int ROOT = NODE_COUNT - 1;              // 626
inline constexpr uint16_t WEIGHT_LIMIT = 0x8000;
inline constexpr int HUF_MAX_CODE_LENGTH = 21;

struct huf_model {
  uint16_t weight[NODE_COUNT + 1];
  uint16_t child[NODE_COUNT];
  uint16_t parent[NODE_COUNT + SYMBOL_COUNT];
};

// Start tree: every symbol weighs 1, node n >= SYMBOL_COUNT joins the next
// two nodes in index order.
void huf_start(huf_model& model);

// Counts one occurrence of symbol (0-313) after it has been coded;
// rebuilds first when the root weight has reached WEIGHT_LIMIT.
void huf_update(huf_model& model, int symbol);

// Halves every leaf count (rounding up) and builds the tree anew.
void huf_rebuild(huf_model& model);

// Leaf node of a symbol.
inline int huf_leaf(const huf_model& model, int symbol) { return model.parent[NODE_COUNT + symbol]; }
