// Proves the adaptive Huffman model: its start tree, the exchange and walk of
// an update, the rebuild at the weight limit (halving, tie order, layout
// equal to the insertion-by-block-move construction), the invariants after
// long update sequences, and exact coding of codes longer than 16 bits.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "huf_model.h"
#include "lzhuf_bits.h"
#include "lzhuf_test_support.h"

using namespace lzhuf_test;

namespace {

huf_model started() {
  huf_model m;
  std::memset(&m, 0xA5, sizeof m);  // garbage that huf_start must overwrite
  huf_start(m);
  return m;
}

// The rebuild as a sequence of insertions: each new node is placed after
// every node of its weight or less, shifting the rest up by block moves.
void rebuild_by_insertion(huf_model& m) {
  int j = 0;
  for (int n = 0; n < NODE_COUNT; ++n)
    if (m.child[n] >= NODE_COUNT) {
      m.weight[j] = uint16_t((m.weight[n] + 1) / 2);
      m.child[j] = m.child[n];
      ++j;
    }
  for (int c = 0, n = SYMBOL_COUNT; n < NODE_COUNT; ++n, c += 2) {
    const uint16_t w = uint16_t(m.weight[c] + m.weight[c + 1]);
    int k = n - 1;
    while (m.weight[k] > w) --k;
    ++k;
    std::memmove(&m.weight[k + 1], &m.weight[k], size_t(n - k) * 2);
    std::memmove(&m.child[k + 1], &m.child[k], size_t(n - k) * 2);
    m.weight[k] = w;
    m.child[k] = uint16_t(c);
  }
  for (int n = 0; n < NODE_COUNT; ++n) {
    const int c = m.child[n];
    m.parent[c] = uint16_t(n);
    if (c < NODE_COUNT) m.parent[c + 1] = uint16_t(n);
  }
}

// The update as a plain scan: each node on the way up is counted and, where
// it now outweighs its right neighbour, exchanged with the last node below
// its new weight, found by stepping up one node at a time.
void update_by_scan(huf_model& m, int symbol) {
  if (m.weight[ROOT] == WEIGHT_LIMIT) rebuild_by_insertion(m);
  int n = m.parent[NODE_COUNT + symbol];
  do {
    const uint16_t w = ++m.weight[n];
    if (w > m.weight[n + 1]) {
      int k = n + 1;
      while (m.weight[k + 1] < w) ++k;
      m.weight[n] = m.weight[k];
      m.weight[k] = w;
      const int a = m.child[n], b = m.child[k];
      m.parent[a] = uint16_t(k);
      if (a < NODE_COUNT) m.parent[a + 1] = uint16_t(k);
      m.child[k] = uint16_t(a);
      m.parent[b] = uint16_t(n);
      if (b < NODE_COUNT) m.parent[b + 1] = uint16_t(n);
      m.child[n] = uint16_t(b);
      n = k;
    }
    n = m.parent[n];
  } while (n != 0);
}

bool same_tree(const huf_model& a, const huf_model& b) {
  return std::memcmp(a.weight, b.weight, sizeof a.weight) == 0 && std::memcmp(a.child, b.child, sizeof a.child) == 0 &&
         std::memcmp(a.parent, b.parent, sizeof a.parent[0] * HUF_PARENT_SPARE) == 0;
}

}  // namespace

TEST(HufModel, StartTreeWeights) {
  const huf_model m = started();
  struct run {
    int first, last, weight;
  };
  const run runs[] = {{0, 313, 1},   {314, 470, 2},   {471, 548, 4},   {549, 549, 6},   {550, 587, 8},
                      {588, 588, 10}, {589, 607, 16}, {608, 608, 26}, {609, 617, 32}, {618, 618, 58},
                      {619, 622, 64}, {623, 623, 122}, {624, 624, 128}, {625, 625, 186}, {626, 626, 314}};
  int expected_next = 0;
  for (const run& r : runs) {
    ASSERT_EQ(r.first, expected_next);
    for (int n = r.first; n <= r.last; ++n) EXPECT_EQ(m.weight[n], r.weight) << "node " << n;
    expected_next = r.last + 1;
  }
  EXPECT_EQ(expected_next, NODE_COUNT);
  EXPECT_EQ(m.weight[NODE_COUNT], 0xFFFF);
  EXPECT_EQ(m.child[ROOT], 624);
  EXPECT_EQ(model_violation(m), "");
}

TEST(HufModel, StartTreeCodes) {
  const huf_model m = started();
  for (int s = 0; s < SYMBOL_COUNT; ++s) EXPECT_EQ(depth(m, s), s < 116 ? 9 : 8) << "symbol " << s;
  EXPECT_EQ(code_string(m, 0), "110001100");
  EXPECT_EQ(code_string(m, 97), "111101101");
  EXPECT_EQ(code_string(m, 313), "11000101");
}

TEST(HufModel, FirstUpdateExchangesWithLastNodeOfItsWeight) {
  const huf_model before = started();
  huf_model m = before;
  huf_update(m, 0);
  EXPECT_EQ(huf_leaf(m, 0), 313);
  EXPECT_EQ(huf_leaf(m, 313), 0);
  EXPECT_EQ(m.weight[313], 2);
  EXPECT_EQ(m.weight[0], 1);
  const int counted[] = {470, 549, 588, 608, 618, 623, 625, ROOT};
  for (int n = 0; n < NODE_COUNT; ++n) {
    const bool on_walk = std::find(std::begin(counted), std::end(counted), n) != std::end(counted);
    const int gain = n == 313 ? 1 : on_walk ? 1 : 0;
    EXPECT_EQ(m.weight[n], before.weight[n] + gain) << "node " << n;
  }
  EXPECT_EQ(m.weight[ROOT], 315);
  EXPECT_EQ(code_string(m, 0), "11000101");
  EXPECT_EQ(code_string(m, 313), "110001100");
  EXPECT_EQ(model_violation(m), "");
}

// The end of a run of equal weights, for runs shorter than, as long as and
// longer than one probe, from nodes at the start, middle and end of the
// order, up to runs that end at the root, where the sentinel and the
// padding after it must stop the probe.
TEST(HufModel, LastBelowFindsTheEndOfRunsOfEveryLength) {
  for (const int from : {0, 1, 300, 600, 610, 617, 618, 619, 620, 624, 625, ROOT}) {
    for (int run = 0; from + run <= ROOT; ++run) {
      for (const unsigned high : {31u, unsigned(WEIGHT_LIMIT)}) {
        huf_model m;
        std::memset(&m, 0, sizeof m);  // padding left at 0 would be read as below
        huf_start(m);
        // Below the run 10, the run itself high - 1, above it high.
        for (int n = 0; n < NODE_COUNT; ++n)
          m.weight[n] = uint16_t(n < from ? 10 : n <= from + run ? high - 1 : high);
        ASSERT_EQ(huf_last_below(m.weight, from, high), from + run)
            << "from " << from << ", run " << run << ", weight " << high;
      }
      if (run > 40) run += 37;  // long runs only bisect: a sample suffices
    }
  }
}

TEST(HufModel, UpdateWithoutExchangeOnlyCountsThePath) {
  // Symbol 313's leaf is node 313; at weight 2 it is no heavier than node
  // 314, so no level exchanges and only the path gains weight.
  const huf_model before = started();
  huf_model m = before;
  huf_update(m, 313);
  EXPECT_EQ(std::memcmp(m.child, before.child, sizeof m.child), 0);
  EXPECT_EQ(std::memcmp(m.parent, before.parent, sizeof m.parent), 0);
  int path_nodes = 0;
  for (int n = 313; n != 0; n = before.parent[n]) {
    EXPECT_EQ(m.weight[n], before.weight[n] + 1) << "node " << n;
    ++path_nodes;
  }
  uint32_t gained = 0;
  for (int n = 0; n < NODE_COUNT; ++n) gained += m.weight[n] - before.weight[n];
  EXPECT_EQ(gained, uint32_t(path_nodes));
}

TEST(HufModel, RebuildHappensAtTheUpdateThatFindsTheLimit) {
  huf_model m = started();
  for (int i = 0; i < 32453; ++i) huf_update(m, 65);
  EXPECT_EQ(m.weight[ROOT], 32767);
  huf_update(m, 65);  // the 32,454th: no rebuild yet
  EXPECT_EQ(m.weight[ROOT], WEIGHT_LIMIT);
  EXPECT_EQ(m.weight[huf_leaf(m, 65)], 32455);

  huf_update(m, 66);  // rebuilds, then counts 66
  EXPECT_EQ(m.weight[huf_leaf(m, 65)], 16228);
  EXPECT_EQ(m.weight[huf_leaf(m, 66)], 2);
  for (int s = 0; s < SYMBOL_COUNT; ++s) {
    if (s == 65 || s == 66) continue;
    EXPECT_EQ(m.weight[huf_leaf(m, s)], 1) << "symbol " << s;
  }
  EXPECT_EQ(m.weight[ROOT], 16542);
  EXPECT_EQ(code_string(m, 65), "1");
  EXPECT_EQ(model_violation(m), "");
}

TEST(HufModel, RebuildHalvesRoundingUp) {
  huf_model m = started();
  // Leaf weights 1, 2, 3, 4 for symbols 10, 11, 12, 13.
  for (int s = 11; s <= 13; ++s)
    for (int k = 0; k < s - 10; ++k) huf_update(m, s);
  huf_rebuild(m);
  const int expected[] = {1, 1, 2, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(m.weight[huf_leaf(m, 10 + i)], expected[i]) << "symbol " << 10 + i;
  EXPECT_EQ(m.weight[ROOT], 310 + 1 + 1 + 2 + 2);  // 310 leaves untouched at 1
  EXPECT_EQ(model_violation(m), "");
}

TEST(HufModel, RebuildPlacesANewNodeAfterEqualWeights) {
  huf_model m = started();
  for (int k = 0; k < 3; ++k) huf_update(m, 200);  // weight 4, halved to 2
  huf_rebuild(m);
  // 313 leaves of weight 1, then the leaf of 200 (weight 2), then the first
  // joined pair (weight 2) after it, not before it.
  EXPECT_EQ(m.child[313], NODE_COUNT + 200);
  EXPECT_EQ(m.child[314], 0);
  EXPECT_EQ(m.weight[314], 2);
  EXPECT_EQ(model_violation(m), "");
}

TEST(HufModel, RebuildOfTheStartTreeIsTheStartTree) {
  const huf_model start = started();
  huf_model m = start;
  huf_rebuild(m);
  EXPECT_TRUE(same_tree(m, start));
}

TEST(HufModel, RebuildLaysOutTheSameTreeAsInsertion) {
  prng g{7};
  for (int round = 0; round < 40; ++round) {
    huf_model m = started();
    const int updates = 100 + int(g.below(30000));
    const int alphabet = 2 + int(g.below(SYMBOL_COUNT - 1));
    for (int i = 0; i < updates; ++i) {
      const uint32_t u = g.below(uint32_t(alphabet));
      huf_update(m, int(u * u / uint32_t(alphabet)));
    }
    huf_model fast = m, reference = m;
    huf_rebuild(fast);
    rebuild_by_insertion(reference);
    ASSERT_TRUE(same_tree(fast, reference)) << "round " << round;
    ASSERT_EQ(model_violation(fast), "");
  }
}

// Through the young tree, where every exchange looks its run's end up in
// run_end, and on past the point where the tree stops being young and
// past a rebuild, every update leaves the tree the scan leaves.
TEST(HufModel, UpdateLeavesTheTreeThatTheScanLeaves) {
  struct source {
    const char* name;
    int first;
    int alphabet;
    bool skewed;
  };
  const source sources[] = {{"all symbols, uniform", 0, SYMBOL_COUNT, false},
                            {"all symbols, skewed", 0, SYMBOL_COUNT, true},
                            {"lengths only", 256, SYMBOL_COUNT - 256, true},
                            {"two symbols", 97, 2, false},
                            {"one symbol", 313, 1, false}};
  for (const source& src : sources) {
    prng g{uint64_t(src.first * 7 + src.alphabet)};
    huf_model m = started(), reference = started();
    for (int i = 0; i < 36000; ++i) {
      uint32_t u = g.below(uint32_t(src.alphabet));
      if (src.skewed) u = u * u / uint32_t(src.alphabet);
      const int symbol = src.first + int(u);
      huf_update(m, symbol);
      update_by_scan(reference, symbol);
      ASSERT_TRUE(same_tree(m, reference)) << src.name << " after update " << i;
      if (m.weight[ROOT] < HUF_YOUNG_LIMIT || i % 251 == 0) {
        ASSERT_EQ(model_violation(m), "") << src.name << " after update " << i;
      }
    }
  }
}

TEST(HufModel, InvariantsHoldThroughLongUpdateSequences) {
  struct source {
    const char* name;
    int alphabet;
    int skew;  // 0 uniform, 1 squared, 2 cubed
  };
  const source sources[] = {{"uniform over all", SYMBOL_COUNT, 0},
                            {"squared over all", SYMBOL_COUNT, 1},
                            {"cubed over all", SYMBOL_COUNT, 2},
                            {"two symbols", 2, 0},
                            {"one symbol", 1, 0}};
  for (const source& src : sources) {
    prng g{uint64_t(src.alphabet * 31 + src.skew)};
    huf_model m = started();
    int rebuilds = 0;
    for (int i = 0; i < 150000; ++i) {
      uint64_t u = g.below(uint32_t(src.alphabet));
      for (int k = 0; k < src.skew; ++k) u = u * u / uint64_t(src.alphabet);
      const bool will_rebuild = m.weight[ROOT] == WEIGHT_LIMIT;
      huf_update(m, int(u));
      rebuilds += will_rebuild;
      if (i % 97 == 0 || will_rebuild) {
        ASSERT_EQ(model_violation(m), "") << src.name << " after update " << i;
      }
    }
    EXPECT_GE(rebuilds, 4) << src.name;
    EXPECT_EQ(model_violation(m), "") << src.name;
  }
}

namespace {

// Counts that make a Fibonacci chain above the never-seen symbols: symbol
// 256 + k is counted F(13 + k) times, interleaved.
huf_model deep_model() {
  huf_model m = started();
  std::vector<int> seq;
  int64_t f1 = 233, f2 = 377, total = 0;  // F(13), F(14)
  for (int k = 0; total + f1 <= 32454 - 1; ++k) {
    for (int64_t i = 0; i < f1; ++i) seq.push_back(256 + k);
    total += f1;
    const int64_t f3 = f1 + f2;
    f1 = f2;
    f2 = f3;
  }
  prng g{3};
  for (size_t i = seq.size(); i > 1; --i) std::swap(seq[i - 1], seq[g.below(uint32_t(i))]);
  for (int s : seq) huf_update(m, s);
  return m;
}

}  // namespace

TEST(HufModel, CodesLongerThan16BitsAreWrittenAndReadExactly) {
  const huf_model m = deep_model();
  ASSERT_EQ(model_violation(m), "");
  int deepest = 0, longest = 0;
  for (int s = 0; s < SYMBOL_COUNT; ++s) {
    const int d = depth(m, s);
    if (d > longest) longest = d, deepest = s;
  }
  EXPECT_GT(longest, 16);
  EXPECT_LE(longest, HUF_MAX_CODE_LENGTH);

  // Write the deepest symbol between two short ones, then read them back
  // with a second copy of the model.
  const int symbols[] = {256, deepest, 257, deepest};
  huf_model enc = m, dec = m;
  std::vector<uint8_t> buf(64, 0xEE);
  bit_writer w = bit_writer_start(buf.data(), 0);
  std::string written;
  for (int s : symbols) {
    written += code_string(enc, s);
    encode_symbol(enc, w, s);
  }
  flush_bits(w);
  ASSERT_EQ(w.out_size, (written.size() + 7) / 8);
  std::string stream_bits;
  for (size_t i = 0; i < w.out_size; ++i)
    for (int b = 7; b >= 0; --b) stream_bits += char('0' + ((buf[i] >> b) & 1));
  EXPECT_EQ(stream_bits.substr(0, written.size()), written);
  EXPECT_EQ(stream_bits.find('1', written.size()), std::string::npos) << "padding is not zero";

  bit_reader r = bit_reader_start(buf.data(), w.out_size, 0);
  for (int s : symbols) EXPECT_EQ(decode_symbol(dec, r), s);
  EXPECT_TRUE(same_tree(enc, dec));
}
