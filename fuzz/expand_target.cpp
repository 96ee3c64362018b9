// Fuzz target expand: any bytes as an LZHUF stream. The expansion reads
// nothing outside the input, writes exactly expanded_length bytes and not
// one beyond, depends on nothing but its input (a used codec record and a
// fresh one give the same bytes), and ignores every input byte past
// stream_bytes_needed(), which the export relies on to read no more.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "lzhuf.h"
#include "message.h"

namespace {

// Declared lengths above this are cut down, so one input never asks for
// more than 128 KiB of output, past every 16-bit limit.
constexpr uint32_t DECLARED_CAP = uint32_t{1} << 17;
constexpr size_t CANARY = 64;
constexpr uint8_t CANARY_BYTE = 0xC5;

bool canary_intact(const uint8_t* p) {
  for (size_t i = 0; i < CANARY; ++i)
    if (p[i] != CANARY_BYTE) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy: a read past its end is caught.
  std::unique_ptr<uint8_t[]> input(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(input.get(), data, size);
  uint32_t declared = lzhuf_expanded_length(input.get(), size);
  if (declared > DECLARED_CAP) {
    declared %= DECLARED_CAP + 1;
    for (size_t i = 0; i < 4 && i < size; ++i) input[i] = uint8_t(declared >> (8 * i));
    declared = lzhuf_expanded_length(input.get(), size);
  }
  FUZZ_CHECK(declared <= DECLARED_CAP, "declared length capped");

  // One record serves every input of the process, so it holds whatever the
  // previous expansion left; the second starts from a pattern.
  static lzhuf_state* used = new lzhuf_state();
  auto fresh = std::make_unique<lzhuf_state>();
  std::memset(static_cast<void*>(fresh.get()), 0xA5, sizeof(lzhuf_state));

  std::unique_ptr<uint8_t[]> out(new uint8_t[declared + CANARY]);
  std::memset(out.get(), CANARY_BYTE, declared + CANARY);
  const uint32_t produced = lzhuf_expand(*used, input.get(), size, out.get());
  FUZZ_CHECK(produced == declared, "result equals expanded_length");
  FUZZ_CHECK(canary_intact(out.get() + declared), "nothing written past expanded_length");

  std::unique_ptr<uint8_t[]> again(new uint8_t[declared + CANARY]);
  std::memset(again.get(), CANARY_BYTE, declared + CANARY);
  const size_t needed = static_cast<size_t>(std::min<uint64_t>(size, stream_bytes_needed(declared)));
  std::unique_ptr<uint8_t[]> head(new uint8_t[needed ? needed : 1]);
  if (needed) std::memcpy(head.get(), input.get(), needed);
  FUZZ_CHECK(lzhuf_expand(*fresh, head.get(), needed, again.get()) == declared,
             "result equals expanded_length (cut input)");
  FUZZ_CHECK(canary_intact(again.get() + declared), "nothing written past expanded_length (cut input)");
  FUZZ_CHECK(std::memcmp(out.get(), again.get(), declared) == 0,
             "same bytes from a fresh record and from the needed bytes alone");
  return 0;
}
