// Throughput of lzhuf_expand and lzhuf_compress, in MB/s of uncompressed
// bytes, on a text corpus built at run time from the license texts in
// /usr/share/common-licenses, cut into 4 KB and 32 KB pieces and 64 KB
// blocks, and on incompressible random bytes in 64 KB blocks.
//
// lzhuf_bench --dump-corpus=DIR writes each set's joined pieces to DIR (the
// bytes bench/compare.sh gives gzip) and exits.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lzhuf.h"

namespace {

using bytes = std::vector<uint8_t>;

const char* const LICENSE_DIR = "/usr/share/common-licenses";

// The paths are sorted because directory iteration has no fixed order, and the joined text must be
// the same on each run for figures to be comparable. Symbolic links are skipped, so a text
// reachable under a second name is not added twice.
bytes license_corpus() {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(LICENSE_DIR))
    if (e.is_regular_file() && !e.is_symlink()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  bytes all;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    all.insert(all.end(), std::istreambuf_iterator<char>(in), {});
  }
  return all;
}

// A xorshift generator with a fixed seed, so each run gets the same bytes. The seed must not be
// zero: the shifts and xors would then yield zero forever.
bytes random_corpus(size_t n) {
  bytes b(n);
  uint64_t s = 0x1234567;
  for (auto& c : b) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    c = uint8_t(s >> 24);
  }
  return b;
}

// streams[i] is the compressed form of pieces[i]. total sums the uncompressed sizes and compressed
// the stream sizes, both over one pass through the set.
struct piece_set {
  const char* name;
  size_t piece_size;
  std::vector<bytes> pieces;
  std::vector<bytes> streams;
  size_t total = 0;
  size_t compressed = 0;
};

// Built on the first call and shared afterwards. The benchmarks take their set before their timed
// loop, so neither reading the corpus nor this compression is measured.
std::vector<piece_set>& sets() {
  static std::vector<piece_set> all = [] {
    const bytes text = license_corpus();
    const bytes noise = random_corpus(1 << 20);
    std::vector<piece_set> v = {{"text_4K", 4096, {}, {}}, {"text_32K", 32768, {}, {}},
                                {"text_64K", 65536, {}, {}}, {"random_64K", 65536, {}, {}}};
    auto st = std::make_unique<lzhuf_state>();
    for (piece_set& s : v) {
      const bytes& src = std::strncmp(s.name, "random", 6) == 0 ? noise : text;
      // A tail shorter than a piece is dropped, so all pieces of a set have the same size: 10,000
      // bytes cut at 4,096 give two pieces and leave out 1,808 bytes.
      for (size_t at = 0; at + s.piece_size <= src.size(); at += s.piece_size) {
        s.pieces.emplace_back(src.begin() + long(at), src.begin() + long(at + s.piece_size));
        // The buffer starts at the worst-case size for the compressor to write into, then shrinks
        // to the length it returned.
        bytes out(lzhuf_compress_bound(s.piece_size));
        out.resize(lzhuf_compress(*st, s.pieces.back().data(), s.piece_size, out.data()));
        s.total += s.piece_size;
        s.compressed += out.size();
        s.streams.push_back(std::move(out));
      }
    }
    return v;
  }();
  return all;
}

// One iteration handles the whole set, so total is the work per iteration. The ratio is compressed
// over uncompressed: below 1 the set shrank.
void report(benchmark::State& state, const piece_set& s) {
  state.SetBytesProcessed(int64_t(state.iterations() * s.total));
  state.counters["MB"] = benchmark::Counter(double(s.total) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["ratio"] = double(s.compressed) / double(s.total);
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
  // The first set has the smallest pieces of the text sets, so if it is empty no text set has a
  // piece.
  if (sets()[0].pieces.empty()) {
    std::fprintf(stderr, "lzhuf_bench: no text found in %s\n", LICENSE_DIR);
    return 1;
  }
  // The index is handed to the benchmark as which, tying each name to its set.
  for (size_t i = 0; i < sets().size(); ++i) {
    benchmark::RegisterBenchmark((std::string("expand/") + sets()[i].name).c_str(), BM_expand, i);
    benchmark::RegisterBenchmark((std::string("compress/") + sets()[i].name).c_str(), BM_compress, i);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
