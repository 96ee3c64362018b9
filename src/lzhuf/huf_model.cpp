// Adaptive Huffman model: start state, update, rebuild.
//
// huf_update walks from a symbol's leaf to the root, adding 1 to each node;
// a node that becomes heavier than its right neighbour first trades places
// (weight and subtree, not position) with the last node of its old weight,
// which keeps the weights sorted by index. huf_rebuild halves the leaf
// counts and lays out a fresh tree from the sorted leaves.
#include "huf_model.h"

#include <cstring>

void huf_start(huf_model& model) {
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
  model.weight[NODE_COUNT] = 0xFFFF;
  model.parent[ROOT] = 0;
}

void huf_rebuild(huf_model& model) {
  uint16_t* const weight = model.weight;
  uint16_t* const child = model.child;

  // Gather the leaves at the bottom, halving their weights.
  int j = 0;
  for (int n = 0; n < NODE_COUNT; ++n) {
    if (child[n] >= NODE_COUNT) {
      weight[j] = uint16_t((weight[n] + 1) / 2);
      child[j] = child[n];
      ++j;
    }
  }

  // Join pairs in order; each new node goes after every node of its weight
  // or less.
  int c = 0;
  for (int n = SYMBOL_COUNT; n < NODE_COUNT; ++n) {
    const uint16_t w = uint16_t(weight[c] + weight[c + 1]);
    int k = n - 1;
    while (weight[k] > w) --k;
    ++k;
    std::memmove(&weight[k + 1], &weight[k], size_t(n - k) * sizeof weight[0]);
    std::memmove(&child[k + 1], &child[k], size_t(n - k) * sizeof child[0]);
    weight[k] = w;
    child[k] = uint16_t(c);
    c += 2;
  }

  for (int n = 0; n < NODE_COUNT; ++n) {
    const int k = child[n];
    model.parent[k] = uint16_t(n);
    if (k < NODE_COUNT) model.parent[k + 1] = uint16_t(n);
  }
}

void huf_update(huf_model& model, int symbol) {
  uint16_t* const weight = model.weight;
  uint16_t* const child = model.child;
  uint16_t* const parent = model.parent;

  if (weight[ROOT] == WEIGHT_LIMIT) huf_rebuild(model);

  int n = parent[NODE_COUNT + symbol];
  do {
    const uint16_t w = ++weight[n];
    if (w > weight[n + 1]) {
      int m = n + 1;
      while (weight[m + 1] < w) ++m;
      weight[n] = weight[m];
      weight[m] = w;

      const int a = child[n];
      parent[a] = uint16_t(m);
      if (a < NODE_COUNT) parent[a + 1] = uint16_t(m);
      const int b = child[m];
      child[m] = uint16_t(a);
      parent[b] = uint16_t(n);
      if (b < NODE_COUNT) parent[b + 1] = uint16_t(n);
      child[n] = uint16_t(b);
      n = m;
    }
    n = parent[n];
  } while (n != 0);
}
