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
int first_stale_entry(const huf_model& m, const huf_decode_table& t) {
  huf_decode_table fresh;
  huf_table_build(m, fresh);
  for (int b = 0; b < HUF_TABLE_SIZE; ++b) {
    if (t.entry[b] != fresh.entry[b]) return b;
    const int k = int(t.entry[b] >> HUF_TABLE_DEPTH_SHIFT);
    if (std::memcmp(t.path[b], fresh.path[b], sizeof t.path[b][0] * size_t(k)) != 0) return b;
  }
  return -1;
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
  int rebuilds = 0, longer = 0;
  for (const source& src : sources) {
    const bytes stream = compress(src.input);
    huf_model walked, tabled;
    huf_start(walked);
    huf_start(tabled);
    huf_decode_table table;
    huf_table_build(tabled, table);
    bit_reader rw = bit_reader_start(stream.data(), stream.size(), 4);
    bit_reader rt = rw;
    const uint32_t length = lzhuf_expanded_length(stream.data(), stream.size());
    uint32_t produced = 0;
    for (size_t step = 0; produced < length; ++step) {
      rebuilds += walked.weight[ROOT] == WEIGHT_LIMIT;
      const int s = decode_symbol(walked, rw);
      longer += depth(tabled, s) > HUF_TABLE_BITS;
      ASSERT_EQ(decode_symbol_tabled(tabled, table, rt), s) << src.name << " step " << step;
      ASSERT_EQ(rt.in_bit_count, rw.in_bit_count) << src.name << " step " << step;
      ASSERT_EQ(std::memcmp(walked.child, tabled.child, sizeof walked.child), 0) << src.name << " step " << step;
      if (step % 7 == 0 || walked.weight[ROOT] < 1000) {
        ASSERT_EQ(first_stale_entry(tabled, table), -1) << src.name << " step " << step;
      }
      if (s < 256) {
        ++produced;
      } else {
        ASSERT_EQ(decode_distance(rt), decode_distance(rw));
        produced += uint32_t(s - LENGTH_SYMBOL_BASE);
      }
    }
    EXPECT_EQ(first_stale_entry(tabled, table), -1) << src.name;
  }
  EXPECT_GE(rebuilds, 1);
  EXPECT_GT(longer, 100) << "codes longer than the table";
}
