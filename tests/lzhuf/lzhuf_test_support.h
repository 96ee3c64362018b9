// Shared helpers of the codec tests: deterministic inputs, a hash, the
// model's invariant check, and byte-vector wrappers around the calls.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lzhuf.h"

namespace lzhuf_test {

using bytes = std::vector<uint8_t>;

struct prng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return uint32_t(next() % n); }
};

inline bytes random_bytes(size_t n, uint64_t seed) {
  prng g{seed};
  bytes b(n);
  for (auto& c : b) c = uint8_t(g.next());
  return b;
}

// English-like text: words of a small made-up vocabulary picked with a
// skewed distribution, with punctuation and line breaks.
inline bytes synthetic_text(size_t n, uint64_t seed) {
  prng g{seed};
  static const char* const syllables[] = {"the", "an", "ing", "er", "con", "pro", "li", "cense", "soft",
                                          "ware", "with", "out", "re", "dis", "tri", "bu", "tion", "mod",
                                          "i", "fy", "any", "per", "mis", "sion", "or", "of", "to", "be"};
  std::vector<std::string> words;
  for (int i = 0; i < 400; ++i) {
    std::string w;
    const int parts = 1 + int(g.below(3));
    for (int k = 0; k < parts; ++k) w += syllables[g.below(sizeof syllables / sizeof syllables[0])];
    words.push_back(w);
  }
  bytes out;
  out.reserve(n + 32);
  size_t line = 0;
  while (out.size() < n) {
    // Squaring a uniform pick favours the low indices.
    const uint32_t u = g.below(400);
    const std::string& w = words[(u * u) / 400];
    if (line + w.size() > 72) {
      out.push_back('\n');
      line = 0;
    } else if (line > 0) {
      out.push_back(' ');
      ++line;
    }
    for (char c : w) out.push_back(uint8_t(c));
    line += w.size();
    const uint32_t p = g.below(20);
    if (p == 0) out.push_back('.');
    if (p == 1) out.push_back(',');
  }
  out.resize(n);
  return out;
}

inline uint64_t fnv1a64(const bytes& b) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (uint8_t c : b) h = (h ^ c) * 0x100000001B3ull;
  return h;
}

inline bytes from_string(const std::string& s) { return bytes(s.begin(), s.end()); }

inline bytes compress(lzhuf_state& st, const bytes& in) {
  bytes out(lzhuf_compress_bound(in.size()));
  out.resize(lzhuf_compress(st, in.data(), in.size(), out.data()));
  return out;
}

inline bytes compress(const bytes& in) {
  auto st = std::make_unique<lzhuf_state>();
  return compress(*st, in);
}

// Expands from an exact-size heap copy of the stream into an exact-size
// heap buffer, so that a read or write outside either is caught by the
// address sanitizer.
inline bytes expand(lzhuf_state& st, const bytes& stream) {
  std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size()]);
  std::copy(stream.begin(), stream.end(), in.get());
  const uint32_t n = lzhuf_expanded_length(in.get(), stream.size());
  std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
  const uint32_t got = lzhuf_expand(st, in.get(), stream.size(), out.get());
  bytes result(out.get(), out.get() + n);
  if (got != n) result.push_back(0);  // a wrong result length shows as a mismatch
  return result;
}

inline bytes expand(const bytes& stream) {
  auto st = std::make_unique<lzhuf_state>();
  return expand(*st, stream);
}

// Code of a symbol read off the tree, root end first, as '0'/'1'.
inline std::string code_string(const huf_model& m, int symbol) {
  std::string bits;
  for (int n = huf_leaf(m, symbol); n != ROOT; n = m.parent[n]) bits.insert(bits.begin(), char('0' + (n & 1)));
  return bits;
}

inline int depth(const huf_model& m, int symbol) { return int(code_string(m, symbol).size()); }

// Empty when every invariant of the model holds, else what broke first.
inline std::string model_violation(const huf_model& m) {
  using std::to_string;
  for (int n = NODE_COUNT; n < NODE_COUNT + HUF_PROBE; ++n)
    if (m.weight[n] != 0xFFFF) return "sentinel or padding changed";
  if (m.parent[ROOT] != 0) return "parent of root is not 0";
  if (m.weight[ROOT] > WEIGHT_LIMIT) return "root weight above limit";
  std::vector<int> seen(SYMBOL_COUNT, 0);
  uint32_t leaf_sum = 0;
  for (int n = 0; n < NODE_COUNT; ++n) {
    if (n > 0 && m.weight[n - 1] > m.weight[n]) return "weights decrease at node " + to_string(n);
    const int c = m.child[n];
    if (c >= NODE_COUNT) {
      const int s = c - NODE_COUNT;
      if (s >= SYMBOL_COUNT) return "bad leaf mark at node " + to_string(n);
      if (seen[s]++) return "symbol " + to_string(s) + " has two leaves";
      if (m.parent[NODE_COUNT + s] != n) return "leaf entry of symbol " + to_string(s) + " wrong";
      if (m.weight[n] == 0) return "leaf weight 0 at node " + to_string(n);
      leaf_sum += m.weight[n];
    } else {
      if (c % 2 != 0 || c + 1 >= n) return "bad child index at node " + to_string(n);
      if (m.weight[n] != m.weight[c] + m.weight[c + 1]) return "weight is not the sum at node " + to_string(n);
      if (m.parent[c] != n || m.parent[c + 1] != n) return "parent link wrong below node " + to_string(n);
    }
  }
  if (leaf_sum != m.weight[ROOT]) return "root weight is not the sum of the leaves";
  // A young tree keeps the end of each run of equal weights.
  if (m.weight[ROOT] < HUF_YOUNG_LIMIT)
    for (int n = 0; n < NODE_COUNT; ++n)
      if (m.weight[n + 1] != m.weight[n] && m.run_end[m.weight[n]] != n)
        return "run end of weight " + to_string(m.weight[n]) + " is not node " + to_string(n);
  return "";
}

}  // namespace lzhuf_test

namespace lzhuf_test {

// Number of steps (symbols) in a stream, read with the model.
inline size_t count_steps(const bytes& stream) {
  huf_model m;
  huf_start(m);
  bit_reader r = bit_reader_start(stream.data(), stream.size(), 4);
  const uint32_t length = lzhuf_expanded_length(stream.data(), stream.size());
  uint32_t produced = 0;
  size_t steps = 0;
  while (produced < length) {
    const int s = decode_symbol(m, r);
    ++steps;
    if (s < 256) {
      ++produced;
    } else {
      decode_distance(r);
      produced += uint32_t(s - LENGTH_SYMBOL_BASE);
    }
  }
  return steps;
}

// An input whose matches have lengths 3, 4, 5, ... counted in Fibonacci
// proportions, so that the never-seen symbols sink deep into the tree; it
// ends with a 20-byte match, a length not seen before, coded at that depth.
//
// The bytes are copies of pieces of two 60-byte dictionaries of distinct
// bytes from disjoint halves of the byte range, alternating between them,
// and each dictionary is sent again before it leaves the window. A piece
// ending at offset e is never followed by a piece starting at the same
// offset that followed e within the window, so no match runs on into the
// next piece and each piece is coded as one match of exactly its length.
inline bytes deep_code_input(uint64_t seed) {
  prng g{seed};
  uint8_t perm[256];
  for (int i = 0; i < 256; ++i) perm[i] = uint8_t(i);
  for (int i = 255; i > 0; --i) std::swap(perm[i], perm[g.below(uint32_t(i + 1))]);
  constexpr int DICT = 60;
  const uint8_t* const dict[2] = {perm, perm + 128};

  std::vector<int> lengths;
  int64_t f1 = 377, f2 = 610, total = 256;  // F(14), F(15)
  for (int length = 3; total + f1 <= 32000; ++length) {
    lengths.insert(lengths.end(), size_t(f1), length);
    total += f1;
    const int64_t f3 = f1 + f2;
    f1 = f2;
    f2 = f3;
  }
  for (size_t i = lengths.size(); i > 1; --i) std::swap(lengths[i - 1], lengths[g.below(uint32_t(i))]);

  std::vector<int64_t> followed_at(2 * (DICT + 1) * DICT, INT64_MIN / 2);
  bytes out(dict[0], dict[0] + DICT);
  out.insert(out.end(), dict[1], dict[1] + DICT);
  int side = 0, prev_side = 1, prev_end = DICT;
  int64_t last_dictionaries = 0;
  auto put = [&](int s, int offset, int length) {
    followed_at[(size_t(prev_side) * (DICT + 1) + size_t(prev_end)) * DICT + size_t(offset)] = int64_t(out.size());
    out.insert(out.end(), dict[s] + offset, dict[s] + offset + length);
    prev_side = s;
    prev_end = offset + length;
  };
  for (int length : lengths) {
    if (int64_t(out.size()) - last_dictionaries > 3700) {
      for (int k = 0; k < 2; ++k, side ^= 1) put(side, 0, DICT);
      last_dictionaries = int64_t(out.size());
    }
    int offset = 0;
    for (int tries = 0; tries < 1000; ++tries) {
      offset = int(g.below(uint32_t(DICT - length + 1)));
      const int64_t at = followed_at[(size_t(prev_side) * (DICT + 1) + size_t(prev_end)) * DICT + size_t(offset)];
      if (int64_t(out.size()) - at > 4200) break;
    }
    put(side, offset, length);
    side ^= 1;
  }
  out.insert(out.end(), dict[side] + 2, dict[side] + 22);
  return out;
}

}  // namespace lzhuf_test
