// Decode table of the expander: the first Bits bits of a code looked up at
// once instead of walked bit by bit.
//
// What it does: for every value b of the next Bits stream bits, entry[b]
// names the tree position that the walk from the root reaches with the
// first bits of b: the first leaf on the way, or the position at depth Bits
// when the code is longer. path[b] holds the positions on the way (the
// root's child first), which the update takes as it would take the walk's.
// A code is then one load, a second for its leaf, and a step per bit only
// past Bits.
//
// Why this way: positions in the tree are fixed; an update moves contents
// (weights and subtrees) between positions, and only an exchange changes
// what lies below a position. So an entry stays right until an exchange
// touches a position strictly above the one it names: an exchange of x and
// y rewrites the entries under x and under y that lie within the first
// Bits levels and nothing else, and when both hold leaves, none. The
// marks in `shallow` tell without a walk whether a position lies that
// high; only then is its depth and code taken from the walk up to the root
// and the entries under it rewritten by a walk down its new subtree. A
// young tree exchanges nearly once a symbol, mostly a few levels above the
// leaves: it is read through a table of HUF_YOUNG_TABLE_BITS bits, which
// those exchanges leave alone; a grown tree (no longer young) exchanges
// rarely and is read through one of HUF_TABLE_BITS bits, built when the
// tree has grown and anew after each rebuild.
//
// Invariants of huf_decode_table<Bits> (between two symbols, for the model
// it was built for): for every b, with q = entry[b] & HUF_TABLE_NODE_MASK
// and k = entry[b] >> HUF_TABLE_DEPTH_SHIFT, walking the tree from ROOT by
// the first k bits of b (most significant first) passes path[b][0] to
// path[b][k - 1] and ends at q = path[b][k - 1]; every position before q is
// internal, and q is a leaf or k == Bits. Entries of path[b] from k on hold
// 0. shallow[p] is 1 for every position p at a depth below Bits (it may be
// 1 for deeper ones too).
//
// Built with LZHUF_CROSS_CHECK_DECODE defined, the expander reads every
// code by the walk as well; the first symbol on which the two differ
// (symbol, length or path) is reported on standard error and the process
// aborts. The codec tests build such a copy of the codec
// (lzhuf_checked_tests); the whole suite runs checked when the project is
// configured with -DCMAKE_CXX_FLAGS=-DLZHUF_CROSS_CHECK_DECODE.
#pragma once

#include <cstdint>
#include <cstring>

#ifdef LZHUF_CROSS_CHECK_DECODE
#include <cstdio>
#include <cstdlib>
#endif

#include "huf_model.h"
#include "lzhuf_bits.h"

// Bits of the table of a grown tree, and of a young tree's: the young tree
// exchanges nearly once a symbol, but below its first four levels only
// (1.6 % of the symbols of short text streams exchange within them).
inline constexpr int HUF_TABLE_BITS = 8;
inline constexpr int HUF_YOUNG_TABLE_BITS = 4;
inline constexpr int HUF_TABLE_DEPTH_SHIFT = 10;
inline constexpr unsigned HUF_TABLE_NODE_MASK = (1u << HUF_TABLE_DEPTH_SHIFT) - 1;
static_assert(NODE_COUNT <= int(HUF_TABLE_NODE_MASK) + 1, "a position fits below the depth");
static_assert(HUF_TABLE_BITS <= HUF_PATH_SIZE, "a table path fits the walk's path");

template <int Bits>
struct huf_decode_table {
  static constexpr int SIZE = 1 << Bits;
  uint16_t entry[SIZE];
  uint16_t path[SIZE][Bits];
  // 1 for every position at a depth below Bits; a position that an
  // exchange has moved deeper may keep its 1 until it is next looked at.
  uint8_t shallow[NODE_COUNT];
};

// Rewrites the entries under position p, which lies at depth d < Bits with
// the code `code` (d bits); path[0] to path[d - 1] lead to it (path[d - 1]
// is p), path[d] to path[Bits - 1] hold 0, and so they do on return.
template <int Bits>
inline void huf_table_fill(const huf_model& model, huf_decode_table<Bits>& table, int p, int d, unsigned code,
                           uint16_t* path) {
  const int c = model.child[p];
  if (d < Bits) table.shallow[p] = 1;
  if (c >= NODE_COUNT || d == Bits) {
    const unsigned first = code << (Bits - d);
    const unsigned count = 1u << (Bits - d);
    const uint16_t e = uint16_t(unsigned(p) | unsigned(d) << HUF_TABLE_DEPTH_SHIFT);
    for (unsigned b = first; b < first + count; ++b) {
      table.entry[b] = e;
      std::memcpy(table.path[b], path, sizeof table.path[b]);
    }
    return;
  }
  path[d] = uint16_t(c);
  huf_table_fill(model, table, c, d + 1, code << 1, path);
  path[d] = uint16_t(c + 1);
  huf_table_fill(model, table, c + 1, d + 1, code << 1 | 1u, path);
  path[d] = 0;
}

// Builds every entry from the tree.
template <int Bits>
inline void huf_table_build(const huf_model& model, huf_decode_table<Bits>& table) {
  std::memset(table.shallow, 0, sizeof table.shallow);
  uint16_t path[Bits] = {};
  huf_table_fill(model, table, ROOT, 0, 0, path);
}

// Rewrites the entries under position p after an exchange has put new
// contents there, if p lies above the table's last level: p's depth and
// code come from the walk up to the root.
template <int Bits>
inline void huf_table_refill(const huf_model& model, huf_decode_table<Bits>& table, int p) {
  if (!table.shallow[p]) return;
  uint16_t up[Bits];
  int d = 0;
  unsigned code = 0;
  for (int q = p; q != ROOT; q = model.parent[q]) {
    if (d == Bits) {
      table.shallow[p] = 0;  // moved deeper: no entry passes p
      return;
    }
    up[d] = uint16_t(q);
    code |= unsigned(q & 1) << d;
    ++d;
  }
  uint16_t path[Bits] = {};
  for (int i = 0; i < d; ++i) path[i] = up[d - 1 - i];
  huf_table_fill(model, table, p, d, code, path);
}

// Keeps the table after an exchange of the contents of positions x and y.
template <int Bits>
inline void huf_table_exchanged(const huf_model& model, huf_decode_table<Bits>& table, int x, int y) {
  if (model.child[x] >= NODE_COUNT && model.child[y] >= NODE_COUNT) return;
  huf_table_refill(model, table, x);
  huf_table_refill(model, table, y);
}

// The update of huf_update_on_path, keeping the table at each exchange.
template <bool Young, int Bits>
inline void huf_count_path_tabled(huf_model& model, huf_decode_table<Bits>& table, const uint16_t* path,
                                  int depth) {
  const uint16_t* const weight = model.weight;
  int n = ROOT;
  for (int i = depth - 1;; --i) {
    if (i < 0) {
      // The root's right neighbour is the sentinel: no exchange.
      huf_count_last<Young>(model, ROOT, weight[ROOT], 0xFFFF);
      return;
    }
    n = path[i];
    const unsigned v = weight[n];
    const unsigned right = weight[n + 1];
    if (right == v) break;
    huf_count_last<Young>(model, n, v, right);
  }
  // From the first exchange on, the walk up follows the parent links.
  do {
    const unsigned v = weight[n];
    unsigned right = weight[n + 1];
    if (right == v) {
      const int m = huf_exchange<Young>(model, n, v);
      huf_table_exchanged(model, table, n, m);
      n = m;
      right = weight[n + 1];
    }
    huf_count_last<Young>(model, n, v, right);
    n = model.parent[n];
  } while (n != 0);
}

#ifdef LZHUF_CROSS_CHECK_DECODE
// The walk's reading of the code at the top of bits, against the table's.
inline void huf_table_check(const huf_model& model, uint64_t bits, int symbol, int depth, const uint16_t* path) {
  unsigned n = model.child[ROOT];
  int d = 0;
  bool same_path = true;
  while (n < unsigned(NODE_COUNT) && d < HUF_MAX_CODE_LENGTH + 1) {
    const unsigned node = n + unsigned(bits >> 63);
    same_path = same_path && d < HUF_PATH_SIZE && path[d] == node;
    ++d;
    n = model.child[node];
    bits <<= 1;
  }
  if (int(n) - NODE_COUNT != symbol || d != depth || !same_path) {
    std::fprintf(stderr, "decode table: symbol %d in %d bits, the walk reads symbol %d in %d bits%s\n", symbol,
                 depth, int(n) - NODE_COUNT, d, same_path ? "" : " (paths differ)");
    std::abort();
  }
}
#endif

// Reads one symbol code through the table, then counts the symbol and
// keeps the table.
template <int Bits>
inline int decode_symbol_tabled(huf_model& model, huf_decode_table<Bits>& table, bit_reader& r) {
  refill(r);
  const uint16_t* const child = model.child;
  uint64_t bits = r.in_bits;
  const unsigned b = unsigned(bits >> (64 - Bits));
  const unsigned e = table.entry[b];
  int depth = int(e >> HUF_TABLE_DEPTH_SHIFT);
  bits <<= depth;
  unsigned n = child[e & HUF_TABLE_NODE_MASK];
  // The update takes the table's path as it stands (it rewrites entries
  // only after it has left the path); a longer code has its own.
  const uint16_t* path = table.path[b];
  uint16_t longer[HUF_PATH_SIZE];
  if (n < unsigned(NODE_COUNT)) {
    std::memcpy(longer, path, sizeof table.path[b]);
    path = longer;
    do {
      const unsigned node = n + unsigned(bits >> 63);
      longer[depth & (HUF_PATH_SIZE - 1)] = uint16_t(node);
      ++depth;
      n = child[node];
      bits <<= 1;
    } while (n < unsigned(NODE_COUNT));
  }
  const int symbol = int(n) - NODE_COUNT;
#ifdef LZHUF_CROSS_CHECK_DECODE
  huf_table_check(model, r.in_bits, symbol, depth, path);
#endif
  r.in_bits = bits;
  r.in_bit_count -= uint32_t(depth);
  const unsigned root = model.weight[ROOT];
  if (root == WEIGHT_LIMIT || depth > HUF_PATH_SIZE) {
    huf_update(model, symbol);
    huf_table_build(model, table);
  } else if (root < HUF_YOUNG_LIMIT) {
    huf_count_path_tabled<true, Bits>(model, table, path, depth);
  } else {
    huf_count_path_tabled<false, Bits>(model, table, path, depth);
  }
  return symbol;
}
