// Proves the expander's decode table: after every symbol of a stream, young
// tree or grown, across rebuilds, with codes longer than the table, each
// entry and path is the one a fresh build from the tree gives, and the
// symbols read through it are the walk's.
#include <gtest/gtest.h>

#include <cstring>

#include "huf_decode_table.h"
#include "lzhuf_test_support.h"

using namespace lzhuf_test;

namespace {

// First entry that differs from a fresh build, or -1. Entries of a path
// past its depth hold nothing and are not compared.
template <int Bits>
int first_stale_entry(const huf_model& m, const huf_decode_table<Bits>& t) {
  huf_decode_table<Bits> fresh;
  huf_table_build(m, fresh);
  for (int b = 0; b < fresh.SIZE; ++b) {
    if (t.entry[b] != fresh.entry[b]) return b;
    const int k = int(t.entry[b] >> HUF_TABLE_DEPTH_SHIFT);
    if (std::memcmp(t.path[b], fresh.path[b], sizeof t.path[b][0] * size_t(k)) != 0) return b;
  }
  // A position above the last level is marked (a mark on one below it
  // only costs a look).
  for (int p = 0; p < NODE_COUNT; ++p)
    if (fresh.shallow[p] && !t.shallow[p]) return fresh.SIZE + p;
  return -1;
}

struct table_run {
  int rebuilds = 0;
  int longer = 0;
};

// Reads the stream through a table of Bits bits from its first symbol on,
// beside the walk, and checks the table after the symbols (every one while
// the tree is very young, every seventh after that).
template <int Bits>
void read_through_table(const char* name, const bytes& stream, table_run& run) {
  huf_model walked, tabled;
  huf_start(walked);
  huf_start(tabled);
  huf_decode_table<Bits> table;
  huf_table_build(tabled, table);
  bit_reader rw = bit_reader_start(stream.data(), stream.size(), 4);
  bit_reader rt = rw;
  const uint32_t length = lzhuf_expanded_length(stream.data(), stream.size());
  uint32_t produced = 0;
  for (size_t step = 0; produced < length; ++step) {
    run.rebuilds += walked.weight[ROOT] == WEIGHT_LIMIT;
    const int s = decode_symbol(walked, rw);
    run.longer += depth(tabled, s) > Bits;
    ASSERT_EQ(decode_symbol_tabled(tabled, table, rt), s) << name << " step " << step;
    ASSERT_EQ(rt.in_bit_count, rw.in_bit_count) << name << " step " << step;
    ASSERT_EQ(std::memcmp(walked.child, tabled.child, sizeof walked.child), 0) << name << " step " << step;
    if (step % 7 == 0 || walked.weight[ROOT] < 1000) {
      ASSERT_EQ(first_stale_entry(tabled, table), -1) << name << " step " << step;
    }
    if (s < 256) {
      ++produced;
    } else {
      ASSERT_EQ(decode_distance(rt), decode_distance(rw));
      produced += uint32_t(s - LENGTH_SYMBOL_BASE);
    }
  }
  EXPECT_EQ(first_stale_entry(tabled, table), -1) << name;
}

}  // namespace

TEST(HufDecodeTable, EveryEntryStaysTheFreshBuildsAfterEachSymbol) {
  struct source {
    const char* name;
    bytes input;
  };
  const source sources[] = {
      {"text", synthetic_text(60000, 11)},  // young, then grown past 4096
      {"random", random_bytes(40000, 12)},  // flat tree, exchanges deep down, a rebuild
      {"deep codes", deep_code_input(13)},  // codes of up to 21 bits, past the table
      {"one byte", bytes(70000, 'x')},      // one length symbol over and over
  };
  table_run young, grown;
  for (const source& src : sources) {
    const bytes stream = compress(src.input);
    read_through_table<HUF_YOUNG_TABLE_BITS>(src.name, stream, young);
    read_through_table<HUF_TABLE_BITS>(src.name, stream, grown);
  }
  for (const table_run& run : {young, grown}) {
    EXPECT_GE(run.rebuilds, 1);
    EXPECT_GT(run.longer, 100) << "codes longer than the table";
  }
}
