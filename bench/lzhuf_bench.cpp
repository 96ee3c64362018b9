// Throughput of lzhuf_expand and lzhuf_compress, in MB/s of uncompressed
// bytes, on text that the project generates (synthetic_text of the codec
// tests, 1 MiB from a fixed seed, so that every machine measures the same
// bytes) cut into 2 KB, 4 KB and 64 KB pieces and taken whole, and on
// incompressible random bytes in 64 KB blocks. Each piece is its own
// stream.
//
// update/text_2K replays the model's updates alone: huf_start and one
// huf_update per symbol, over the symbols that the 2 KB streams decode to,
// recorded beforehand. It is the part of an expansion that a faster way of
// reading the codes does not touch. update/text_1M does the same for the
// one stream of the whole text, whose tree is young for its first 3,782
// symbols only.
//
// lzhuf_bench --dump-corpus=DIR writes each set's joined pieces to DIR (the
// bytes bench/compare.sh gives gzip) and exits; sha256sum of DIR/text_1M.bin
// identifies the text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lzhuf.h"
#include "lzhuf_test_support.h"

namespace {

using lzhuf_test::bytes;

constexpr size_t CORPUS_SIZE = size_t(1) << 20;
constexpr uint64_t TEXT_SEED = 22;
constexpr uint64_t NOISE_SEED = 0x1234567;

struct piece_set {
  const char* name;
  size_t piece_size;
  bool noise;
  std::vector<bytes> pieces;
  std::vector<bytes> streams;
  // The symbols of each stream, in order.
  std::vector<std::vector<uint16_t>> symbols;
  size_t total = 0;
  size_t compressed = 0;
  size_t symbol_count = 0;
};

std::vector<uint16_t> stream_symbols(const bytes& stream) {
  huf_model m;
  huf_start(m);
  bit_reader r = bit_reader_start(stream.data(), stream.size(), 4);
  const uint32_t length = lzhuf_expanded_length(stream.data(), stream.size());
  std::vector<uint16_t> out;
  uint32_t produced = 0;
  while (produced < length) {
    const int s = decode_symbol(m, r);
    out.push_back(uint16_t(s));
    if (s < 256) {
      ++produced;
    } else {
      decode_distance(r);
      produced += uint32_t(s - LENGTH_SYMBOL_BASE);
    }
  }
  return out;
}

std::vector<piece_set>& sets() {
  static std::vector<piece_set> all = [] {
    const bytes text = lzhuf_test::synthetic_text(CORPUS_SIZE, TEXT_SEED);
    const bytes noise = lzhuf_test::random_bytes(CORPUS_SIZE, NOISE_SEED);
    std::vector<piece_set> v = {{"text_2K", 2048, false, {}, {}, {}},
                                {"text_4K", 4096, false, {}, {}, {}},
                                {"text_64K", 65536, false, {}, {}, {}},
                                {"text_1M", CORPUS_SIZE, false, {}, {}, {}},
                                {"random_64K", 65536, true, {}, {}, {}}};
    auto st = std::make_unique<lzhuf_state>();
    for (piece_set& s : v) {
      const bytes& src = s.noise ? noise : text;
      for (size_t at = 0; at + s.piece_size <= src.size(); at += s.piece_size) {
        s.pieces.emplace_back(src.begin() + long(at), src.begin() + long(at + s.piece_size));
        bytes out(lzhuf_compress_bound(s.piece_size));
        out.resize(lzhuf_compress(*st, s.pieces.back().data(), s.piece_size, out.data()));
        s.total += s.piece_size;
        s.compressed += out.size();
        s.symbols.push_back(stream_symbols(out));
        s.symbol_count += s.symbols.back().size();
        s.streams.push_back(std::move(out));
      }
    }
    return v;
  }();
  return all;
}

void report(benchmark::State& state, const piece_set& s) {
  state.SetBytesProcessed(int64_t(state.iterations() * s.total));
  state.counters["MB"] = benchmark::Counter(double(s.total) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = double(s.compressed) / double(s.total);
  // Every run carries the same counters (the CSV output needs them all).
  state.counters["symbols"] = double(s.symbol_count);
  state.counters["ns_per_byte"] = benchmark::Counter(double(s.total) * 1e-9,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_compress(benchmark::State& state, size_t which) {
  const piece_set& s = sets()[which];
  auto st = std::make_unique<lzhuf_state>();
  // One buffer serves every piece because the pieces are equally long. It and the codec state are
  // allocated outside the timed loop.
  bytes out(lzhuf_compress_bound(s.piece_size));
  for (auto _ : state)
    for (const bytes& p : s.pieces) benchmark::DoNotOptimize(lzhuf_compress(*st, p.data(), p.size(), out.data()));
  report(state, s);
}

void BM_expand(benchmark::State& state, size_t which) {
  const piece_set& s = sets()[which];
  auto st = std::make_unique<lzhuf_state>();
  bytes out(s.piece_size);
  for (auto _ : state)
    for (const bytes& c : s.streams) {
      benchmark::DoNotOptimize(lzhuf_expand(*st, c.data(), c.size(), out.data()));
      // Makes the compiler treat the expanded bytes as read, so that the writes to out cannot be
      // optimised away.
      benchmark::ClobberMemory();
    }
  report(state, s);
}

void BM_update(benchmark::State& state, size_t which) {
  const piece_set& s = sets()[which];
  auto m = std::make_unique<huf_model>();
  for (auto _ : state)
    for (const std::vector<uint16_t>& syms : s.symbols) {
      huf_start(*m);
      for (uint16_t sym : syms) huf_update(*m, sym);
      benchmark::DoNotOptimize(m->weight[ROOT]);
      benchmark::ClobberMemory();
    }
  report(state, s);
}

int dump_corpus(const std::string& dir) {
  for (const piece_set& s : sets()) {
    std::ofstream out(std::filesystem::path(dir) / (std::string(s.name) + ".bin"), std::ios::binary);
    for (const bytes& p : s.pieces) out.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    std::printf("%s %zu %zu %zu\n", s.name, s.pieces.size(), s.total, s.compressed);
    // Tested after the writes, so a directory that cannot be written to ends the program with
    // status 1.
    if (!out) return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--dump-corpus=", 14) == 0) return dump_corpus(argv[i] + 14);
  for (size_t i = 0; i < sets().size(); ++i) {
    benchmark::RegisterBenchmark((std::string("expand/") + sets()[i].name).c_str(), BM_expand, i);
    benchmark::RegisterBenchmark((std::string("compress/") + sets()[i].name).c_str(), BM_compress, i);
  }
  benchmark::RegisterBenchmark("update/text_2K", BM_update, size_t(0));
  benchmark::RegisterBenchmark("update/text_1M", BM_update, size_t(3));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
