// Run against the codec built with LZHUF_CROSS_CHECK_DECODE (the tests of
// lzhuf_checked_tests): every code of every stream is read through the
// decode tables and by the walk as well, and the first difference aborts.
// These cases feed it the fuzz corpora: each committed input of every
// target taken as a stream (as the expand target takes any bytes), and the
// round-trip target's inputs compressed and expanded back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "lzhuf_test_support.h"

using namespace lzhuf_test;

namespace {

// Declared lengths are cut below this, so that no input asks for much.
constexpr uint32_t DECLARED_CAP = uint32_t{1} << 16;

std::vector<std::filesystem::path> corpus_files(const std::string& target) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(std::string(ZOR_FUZZ_CORPUS) + "/" + target, ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

bytes read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(LzhufCheckedDecode, EveryCorpusInputAsAStream) {
  auto st = std::make_unique<lzhuf_state>();
  size_t inputs = 0;
  for (const char* target : {"expand", "roundtrip", "export", "export_recover", "zorinfo"}) {
    for (const auto& p : corpus_files(target)) {
      bytes stream = read_file(p);
      const uint32_t declared = lzhuf_expanded_length(stream.data(), stream.size()) % DECLARED_CAP;
      for (size_t i = 0; i < 4 && i < stream.size(); ++i) stream[i] = uint8_t(declared >> (8 * i));
      ASSERT_EQ(expand(*st, stream).size(), lzhuf_expanded_length(stream.data(), stream.size())) << p;
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 1000u);
}

TEST(LzhufCheckedDecode, RoundTripCorpusExpandsBack) {
  auto st = std::make_unique<lzhuf_state>();
  const auto files = corpus_files("roundtrip");
  ASSERT_FALSE(files.empty());
  for (const auto& p : files) {
    const bytes in = read_file(p);
    ASSERT_EQ(expand(*st, compress(*st, in)), in) << p;
  }
}
