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
//    sentinel 0xFFFF, above every node weight, and so are the entries after
//    it, which pad the array so that a probe of HUF_PROBE weights from any
//    node stays inside it.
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
// Weights compared at once where an update looks for the end of a run.
inline constexpr int HUF_PROBE = 8;

struct huf_model {
  uint16_t weight[NODE_COUNT + HUF_PROBE];
  uint16_t child[NODE_COUNT];
  uint16_t parent[NODE_COUNT + SYMBOL_COUNT];
};

// Start tree: every symbol weighs 1, node n >= SYMBOL_COUNT joins the next
// two nodes in index order.
void huf_start(huf_model& model);

// Halves every leaf count (rounding up) and builds the tree anew.
void huf_rebuild(huf_model& model);

// Highest index at or above `from` whose weight is below w, given that
// weight[from] is below w. Weights are sorted and the sentinel and the
// padding after it are above every node weight. The HUF_PROBE weights after
// `from` are compared with w at once (the compiler makes one vector
// comparison of the loop; it reads at most up to weight[ROOT + HUF_PROBE]):
// below them all lies a prefix, whose length is the answer unless the run
// goes on past the probe. A longer run (at the start of a stream nearly
// every run is long) is bisected without branches, so the search costs one
// probe and at most nine steps instead of one step per node of the run.
inline int huf_last_below(const uint16_t* weight, int from, unsigned w) {
  const uint16_t limit = uint16_t(w);
  unsigned below = 0;
  for (int k = 1; k <= HUF_PROBE; ++k) below += weight[from + k] < limit;
  if (below < unsigned(HUF_PROBE)) return from + int(below);
  int lo = from + HUF_PROBE;
  int n = NODE_COUNT - lo;  // the answer lies in [lo, lo + n)
  while (n > 1) {
    const int half = n / 2;
    lo = weight[lo + half] < limit ? lo + half : lo;
    n -= half;
  }
  return lo;
}

// Trades the contents (weight w, subtree) of node n, which has just become
// heavier than its right neighbour, with the last node of the old weight
// w - 1; returns that node. Positions stay, so neither node's parent
// changes.
inline int huf_exchange(huf_model& model, int n, unsigned w) {
  uint16_t* const weight = model.weight;
  uint16_t* const child = model.child;
  uint16_t* const parent = model.parent;
  const int m = huf_last_below(weight, n + 1, w);
  weight[n] = weight[m];
  weight[m] = uint16_t(w);
  const int a = child[n];
  parent[a] = uint16_t(m);
  if (a < NODE_COUNT) parent[a + 1] = uint16_t(m);
  const int b = child[m];
  child[m] = uint16_t(a);
  parent[b] = uint16_t(n);
  if (b < NODE_COUNT) parent[b + 1] = uint16_t(n);
  child[n] = uint16_t(b);
  return m;
}

// Adds 1 to node n and each node above it, exchanging where needed.
inline void huf_count_from(huf_model& model, int n) {
  uint16_t* const weight = model.weight;
  do {
    const unsigned w = ++weight[n];
    if (w > weight[n + 1]) n = huf_exchange(model, n, w);
    n = model.parent[n];
  } while (n != 0);
}

// Counts one occurrence of symbol (0-313) after it has been coded;
// rebuilds first when the root weight has reached WEIGHT_LIMIT.
inline void huf_update(huf_model& model, int symbol) {
  if (model.weight[ROOT] == WEIGHT_LIMIT) huf_rebuild(model);
  huf_count_from(model, model.parent[NODE_COUNT + symbol]);
}

// The same as huf_update, for a caller that has just walked the symbol's
// code: path[0] to path[depth - 1] are the nodes from the root's child down
// to the leaf, as the tree stood before the update. Until the first
// exchange the walk up follows that path, so it need not wait on parent
// links one by one.
inline void huf_update_on_path(huf_model& model, int symbol, const uint16_t* path, int depth) {
  uint16_t* const weight = model.weight;
  if (weight[ROOT] == WEIGHT_LIMIT) {
    huf_update(model, symbol);
    return;
  }
  for (int i = depth - 1; i >= 0; --i) {
    const int n = path[i];
    const unsigned w = ++weight[n];
    if (w > weight[n + 1]) {
      huf_count_from(model, model.parent[huf_exchange(model, n, w)]);
      return;
    }
  }
  ++weight[ROOT];  // the root's right neighbour is the sentinel: no exchange
}

// Leaf node of a symbol.
inline int huf_leaf(const huf_model& model, int symbol) { return model.parent[NODE_COUNT + symbol]; }
