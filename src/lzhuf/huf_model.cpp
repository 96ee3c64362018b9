// Adaptive Huffman model: start state, update, rebuild.
//
// huf_update walks from a symbol's leaf to the root, adding 1 to each node;
// a node that becomes heavier than its right neighbour first trades places
// (weight and subtree, not position) with the last node of its old weight,
// which keeps the weights sorted by index. huf_rebuild halves the leaf
// counts and lays out a fresh tree from the sorted leaves in one merge.
// Neither has a quadratic corner: the end of a run of equal weights is
// looked up (young tree) or searched for in time logarithmic in the run,
// and the rebuild is linear. The rebuild ends by indexing the runs afresh,
// which a tree that is no longer young skips. huf_start copies the start
// tree, laid out at compile time: a short stream would otherwise spend a
// few percent of its time building it.
#include "huf_model.h"

#include <cstring>

namespace {

// The start tree, laid out once at compile time.
constexpr huf_model start_tree() {
  huf_model model{};
  for (int s = 0; s < SYMBOL_COUNT; ++s) {
    model.weight[s] = 1;
    model.child[s] = uint16_t(NODE_COUNT + s);
    model.parent[NODE_COUNT + s] = uint16_t(s);
  }
  int c = 0;
  for (int n = SYMBOL_COUNT; n < NODE_COUNT; ++n) {
    model.weight[n] = uint16_t(model.weight[c] + model.weight[c + 1]);
    model.child[n] = uint16_t(c);
    model.parent[c] = model.parent[c + 1] = uint16_t(n);
    c += 2;
  }
  for (int n = NODE_COUNT; n < NODE_COUNT + HUF_PROBE; ++n) model.weight[n] = 0xFFFF;
  model.parent[ROOT] = 0;
  for (int n = 0; n < NODE_COUNT; ++n) model.run_end[model.weight[n]] = uint16_t(n);
  return model;
}

constexpr huf_model START_TREE = start_tree();
// run_end entries above the root's weight are never read in the start tree.
constexpr int START_RUNS = SYMBOL_COUNT + 1;
static_assert(START_TREE.weight[ROOT] < START_RUNS);

}  // namespace

void huf_start(huf_model& model) {
  std::memcpy(model.weight, START_TREE.weight, sizeof model.weight);
  std::memcpy(model.child, START_TREE.child, sizeof model.child);
  std::memcpy(model.parent, START_TREE.parent, sizeof model.parent);
  std::memcpy(model.run_end, START_TREE.run_end, sizeof model.run_end[0] * START_RUNS);
}

void huf_rebuild(huf_model& model) {
  uint16_t* const weight = model.weight;
  uint16_t* const child = model.child;

  // The leaves in their order, counts halved (rounded up, so 1 stays 1);
  // they stay sorted.
  uint16_t leaf_weight[SYMBOL_COUNT];
  uint16_t leaf_child[SYMBOL_COUNT];
  int leaves = 0;
  for (int n = 0; n < NODE_COUNT; ++n) {
    if (child[n] >= NODE_COUNT) {
      leaf_weight[leaves] = uint16_t((weight[n] + 1) / 2);
      leaf_child[leaves] = child[n];
      ++leaves;
    }
  }

  // Join the two lowest nodes, pair after pair. Each joined node goes after
  // every node of its weight or less; joined weights never decrease, so the
  // new tree is the merge of the leaves with the joined nodes in the order
  // they are made, a leaf first where weights are equal. Node p's place is
  // final once it is laid out, and every second one completes a pair.
  uint16_t joined_weight[SYMBOL_COUNT - 1];
  uint16_t joined_child[SYMBOL_COUNT - 1];
  int next_leaf = 0, next_joined = 0, made = 0;
  for (int p = 0; p < NODE_COUNT; ++p) {
    if (next_leaf < SYMBOL_COUNT && (next_joined == made || leaf_weight[next_leaf] <= joined_weight[next_joined])) {
      weight[p] = leaf_weight[next_leaf];
      child[p] = leaf_child[next_leaf];
      ++next_leaf;
    } else {
      weight[p] = joined_weight[next_joined];
      child[p] = joined_child[next_joined];
      ++next_joined;
    }
    if (p % 2 == 1) {
      joined_weight[made] = uint16_t(weight[p - 1] + weight[p]);
      joined_child[made] = uint16_t(p - 1);
      ++made;
    }
  }

  for (int n = 0; n < NODE_COUNT; ++n) {
    const int k = child[n];
    model.parent[k] = uint16_t(n);
    if (k < NODE_COUNT) model.parent[k + 1] = uint16_t(n);
  }
  huf_index_runs(model);
}
