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
// when it outgrows its right neighbour. Finding that last node is most of
// an update's cost on a young tree, whose runs of equal weights are long
// and which exchanges nearly once a symbol: there the end of every run is
// kept in run_end, indexed by weight, at the price of two stores per node
// counted. Once the root weighs HUF_YOUNG_LIMIT or more, runs are short and
// exchanges rare, and the end is searched for in the weights instead.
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
//    parent[HUF_PARENT_SPARE] holds nothing.
//  - every leaf weighs at least 1 and the root at most WEIGHT_LIMIT.
//  - while weight[ROOT] < HUF_YOUNG_LIMIT: run_end[v] is the highest node
//    of weight v, for every weight v that some node has.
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

// A tree whose root weighs less than this is young: its runs of equal
// weights are long, nearly every update exchanges somewhere, and the end
// of a run is looked up in run_end instead of searched for. The root
// passes it once per stream, after 3,782 updates, and a rebuild leaves it
// above (at 16,384 or more).
inline constexpr int HUF_YOUNG_LIMIT = 4096;
// The spare entry of parent after the symbols' leaf entries, for stores
// that keep nothing.
inline constexpr int HUF_PARENT_SPARE = NODE_COUNT + SYMBOL_COUNT;
// The spare entry of run_end, for stores that keep nothing.
inline constexpr int HUF_RUN_SPARE = HUF_YOUNG_LIMIT + 1;

struct huf_model {
  uint16_t weight[NODE_COUNT + HUF_PROBE];
  uint16_t child[NODE_COUNT];
  uint16_t parent[HUF_PARENT_SPARE + 1];
  // While the tree is young, run_end[v] is the highest node of weight v,
  // for every weight v that some node has; entries of other weights, and
  // all of them once the tree is no longer young, are stale and never
  // read. Entry HUF_RUN_SPARE absorbs stores that keep nothing.
  uint16_t run_end[HUF_RUN_SPARE + 1];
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
// goes on past the probe. A longer run is bisected without branches. The
// update itself looks the end up in run_end; this search is the one that
// needs nothing but the weights.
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

// Rewrites run_end from the weights, for a young tree: for each weight
// present, the highest node that has it.
inline void huf_index_runs(huf_model& model) {
  if (model.weight[ROOT] >= HUF_YOUNG_LIMIT) return;
  for (int n = 0; n < NODE_COUNT; ++n) model.run_end[model.weight[n]] = uint16_t(n);
}

// Adds 1 to node n, which weighs v, the last node of its run (nothing
// exchanged, or the exchange has just moved the counted subtree there);
// right is the weight of node n + 1. In a young tree it keeps run_end: the
// run of v loses its last node, and n either joins the run of v + 1 at its
// front or starts it. (A run of v left empty keeps a stale end, which is
// never read: no node weighs v any more, and a node that comes to weigh v
// again starts the run anew.)
template <bool Young>
inline void huf_count_last(huf_model& model, int n, unsigned v, unsigned right) {
  model.weight[n] = uint16_t(v + 1);
  if constexpr (Young) {
    model.run_end[v] = uint16_t(n - 1);
    // Where n joins an existing run its end stays; the store goes to the
    // spare slot instead of a branch.
    model.run_end[right == v + 1 ? HUF_RUN_SPARE : v + 1] = uint16_t(n);
  } else {
    (void)right;
  }
}

// Trades the contents (weight v, subtree) of node n, whose right neighbour
// weighs v too, with the last node of the run of v, and returns that node.
// Positions stay, so neither node's parent changes. The caller then counts
// the returned node.
template <bool Young>
inline int huf_exchange(huf_model& model, int n, unsigned v) {
  uint16_t* const child = model.child;
  uint16_t* const parent = model.parent;
  const int m = Young ? int(model.run_end[v]) : huf_last_below(model.weight, n + 1, v + 1);
  const int a = child[n];
  const int b = child[m];
  // A leaf has no second child: its second store goes to the spare entry
  // instead of a branch, since whether a subtree is a leaf follows no
  // pattern that a branch would predict.
  parent[a] = uint16_t(m);
  parent[a < NODE_COUNT ? a + 1 : HUF_PARENT_SPARE] = uint16_t(m);
  parent[b] = uint16_t(n);
  parent[b < NODE_COUNT ? b + 1 : HUF_PARENT_SPARE] = uint16_t(n);
  child[m] = uint16_t(a);
  child[n] = uint16_t(b);
  return m;
}

// Counts node n, exchanging first where it would outgrow its right
// neighbour; returns the node that now holds the counted subtree.
template <bool Young>
inline int huf_count_node(huf_model& model, int n) {
  const uint16_t* const weight = model.weight;
  const unsigned v = weight[n];
  unsigned right = weight[n + 1];
  if (right == v) {
    n = huf_exchange<Young>(model, n, v);
    right = weight[n + 1];
  }
  huf_count_last<Young>(model, n, v, right);
  return n;
}

// Adds 1 to node n and each node above it, exchanging where needed.
template <bool Young>
inline void huf_count_from(huf_model& model, int n) {
  do n = model.parent[huf_count_node<Young>(model, n)];
  while (n != 0);
}

// Counts one occurrence of symbol (0-313) after it has been coded;
// rebuilds first when the root weight has reached WEIGHT_LIMIT.
inline void huf_update(huf_model& model, int symbol) {
  const unsigned root = model.weight[ROOT];
  const int leaf = model.parent[NODE_COUNT + symbol];
  if (root < HUF_YOUNG_LIMIT) {
    huf_count_from<true>(model, leaf);
    return;
  }
  if (root == WEIGHT_LIMIT) huf_rebuild(model);
  huf_count_from<false>(model, model.parent[NODE_COUNT + symbol]);
}

template <bool Young>
inline void huf_count_path(huf_model& model, const uint16_t* path, int depth) {
  const uint16_t* const weight = model.weight;
  for (int i = depth - 1; i >= 0; --i) {
    const int n = path[i];
    const unsigned v = weight[n];
    const unsigned right = weight[n + 1];
    if (right == v) {
      huf_count_from<Young>(model, n);
      return;
    }
    huf_count_last<Young>(model, n, v, right);
  }
  // The root's right neighbour is the sentinel: no exchange.
  huf_count_last<Young>(model, ROOT, weight[ROOT], 0xFFFF);
}

// The same as huf_update, for a caller that has just walked the symbol's
// code: path[0] to path[depth - 1] are the nodes from the root's child down
// to the leaf, as the tree stood before the update. Until the first
// exchange the walk up follows that path, so it need not wait on parent
// links one by one.
inline void huf_update_on_path(huf_model& model, int symbol, const uint16_t* path, int depth) {
  const unsigned root = model.weight[ROOT];
  if (root < HUF_YOUNG_LIMIT) {
    huf_count_path<true>(model, path, depth);
  } else if (root == WEIGHT_LIMIT) {
    huf_update(model, symbol);
  } else {
    huf_count_path<false>(model, path, depth);
  }
}

// Leaf node of a symbol.
inline int huf_leaf(const huf_model& model, int symbol) { return model.parent[NODE_COUNT + symbol]; }
