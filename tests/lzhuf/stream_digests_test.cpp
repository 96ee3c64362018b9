// Pins the encoder's exact output and the match trees it leaves, over a
// fixed family of inputs: text, binary, small alphabets, runs, short
// periods, the start fill's spaces, at the lengths around 60 (the
// look-ahead) and 4096 (the window) and beyond.
//
// stream_digests.inc was produced by the encoder before it was tuned; each
// entry is the stream's length and CRC-32, then a CRC-32 of the trees as
// the compression leaves them (members, their links and parents, in a form
// that does not depend on how the links are laid out in memory). Any change
// to the encoder's decisions, or to the order in which it takes positions
// in and out of the trees, changes some entry.
#include <gtest/gtest.h>

#include <cstring>

#include "lzhuf_test_support.h"

using namespace lzhuf_test;

namespace {

struct digest {
  uint32_t stream_size;
  uint32_t stream_crc;
  uint32_t trees_crc;
};

const digest DIGESTS[] = {
#include "stream_digests.inc"
};

constexpr int INPUT_COUNT = int(sizeof DIGESTS / sizeof DIGESTS[0]);

uint32_t crc32_update(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1u));
  }
  return ~crc;
}

void put16(bytes& out, unsigned v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

// The trees as a list of facts: each tree's top member, then for every
// position in a tree its parent and both children. Links of positions that
// are in no tree carry no meaning and are left out.
uint32_t trees_crc(const match_trees& t) {
  bytes facts;
  for (int b = 0; b < 256; ++b) put16(facts, match_tree_top(t, b));
  for (int p = 0; p < WINDOW_SIZE; ++p) {
    if (t.up_link[p] == NO_NODE) {
      put16(facts, NO_NODE);
      continue;
    }
    put16(facts, t.up_link[p]);
    put16(facts, match_tree_left(t, p));
    put16(facts, match_tree_right(t, p));
  }
  return crc32_update(0, facts.data(), facts.size());
}

const uint32_t LENGTHS[] = {1, 2, 3, 4, 57, 58, 59, 60, 61, 62, 63, 119, 120, 121, 4035, 4036, 4037,
                            4094, 4095, 4096, 4097, 4098, 4155, 4156, 4157, 8192, 8253};

// Input number i: its kind from i, its length from the list above or drawn
// at random (up to 20,000 bytes), its bytes from a generator seeded with i.
bytes make_input(int i) {
  prng g{0x5EED0000u + uint64_t(i)};
  const uint32_t n = i % 3 == 0 ? LENGTHS[(i / 3) % (sizeof LENGTHS / sizeof LENGTHS[0])]
                                : g.below(4) == 0 ? 1 + g.below(20000) : 1 + g.below(3000);
  bytes b(n);
  switch (i % 8) {
    case 0:  // binary, every byte value
      for (auto& c : b) c = uint8_t(g.next());
      break;
    case 1:  // text
      b = synthetic_text(n, g.next());
      break;
    case 2: {  // small alphabet: deep trees, long equal prefixes
      const uint32_t alphabet = 2 + g.below(3);
      for (auto& c : b) c = uint8_t('a' + g.below(alphabet));
      break;
    }
    case 3: {  // runs of one byte, of every length around the look-ahead
      size_t at = 0;
      while (at < n) {
        const size_t run = std::min<size_t>(n - at, 1 + g.below(g.below(2) ? 8 : 130));
        std::memset(&b[at], int(g.below(2) ? ' ' : 'a' + g.below(4)), run);
        at += run;
      }
      break;
    }
    case 4: {  // a short period, now and then one byte changed
      const uint32_t period = 1 + g.below(16);
      uint8_t unit[16];
      for (auto& c : unit) c = uint8_t(g.next());
      for (size_t k = 0; k < n; ++k) b[k] = g.below(200) == 0 ? uint8_t(g.next()) : unit[k % period];
      break;
    }
    case 5: {  // text broken by runs of spaces, which meet the start fill
      b = synthetic_text(n, g.next());
      for (size_t at = g.below(64); at < n; at += 1 + g.below(400))
        std::memset(&b[at], ' ', std::min<size_t>(n - at, g.below(90)));
      break;
    }
    case 6: {  // copies of earlier pieces at every distance, binary
      for (size_t k = 0; k < n;) {
        if (k < 8 || g.below(3) == 0) {
          b[k++] = uint8_t(g.next());
          continue;
        }
        const size_t back = 1 + g.below(uint32_t(std::min<size_t>(k, 4200)));
        const size_t len = std::min<size_t>(n - k, 1 + g.below(70));
        for (size_t j = 0; j < len; ++j, ++k) b[k] = b[k - back];
      }
      break;
    }
    default:  // zeros and high bytes, the ends of the byte order
      for (auto& c : b) c = g.below(2) ? 0x00 : uint8_t(0xF0 + g.below(16));
      break;
  }
  return b;
}

}  // namespace

TEST(LzhufStreamDigests, EncoderGivesTheStreamsAndTreesItAlwaysGave) {
  ASSERT_GE(INPUT_COUNT, 1000);
  auto st = std::make_unique<lzhuf_state>();
  int failures = 0;
  for (int i = 0; i < INPUT_COUNT && failures < 10; ++i) {
    const bytes in = make_input(i);
    const bytes stream = compress(*st, in);
    const digest got{uint32_t(stream.size()), crc32_update(0, stream.data(), stream.size()), trees_crc(st->trees)};
    const digest& want = DIGESTS[i];
    const bool same =
        got.stream_size == want.stream_size && got.stream_crc == want.stream_crc && got.trees_crc == want.trees_crc;
    if (!same) ++failures;
    EXPECT_TRUE(same) << "input " << i << " (kind " << i % 8 << ", " << in.size() << " bytes): stream "
                      << got.stream_size << " bytes, crc " << std::hex << got.stream_crc << ", trees crc "
                      << got.trees_crc << "; expected " << std::dec << want.stream_size << " bytes, crc " << std::hex
                      << want.stream_crc << ", trees crc " << want.trees_crc;
    if (same) {
      ASSERT_EQ(expand(*st, stream), in) << "input " << i;
    }
  }
}
