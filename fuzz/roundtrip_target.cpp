// Fuzz target roundtrip: any bytes compress into at most
// lzhuf_compress_bound() bytes (written into a buffer of exactly that
// size), the stream declares their length, expands back to them needing
// every byte of it and no more, and does not depend on what an earlier call
// left in the codec record.
#include <cstdint>
#include <cstring>
#include <memory>

#include "fuzz_check.h"
#include "lzhuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<uint8_t[]> input(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(input.get(), data, size);

  static lzhuf_state* used = new lzhuf_state();
  auto fresh = std::make_unique<lzhuf_state>();
  std::memset(static_cast<void*>(fresh.get()), 0x5A, sizeof(lzhuf_state));

  const size_t bound = lzhuf_compress_bound(size);
  std::unique_ptr<uint8_t[]> stream(new uint8_t[bound]);
  const size_t n = lzhuf_compress(*used, input.get(), size, stream.get());
  FUZZ_CHECK(n >= 4 && n <= bound, "stream within its bound");
  FUZZ_CHECK(lzhuf_expanded_length(stream.get(), n) == size, "stream declares the input's length");

  std::unique_ptr<uint8_t[]> other(new uint8_t[bound]);
  FUZZ_CHECK(lzhuf_compress(*fresh, input.get(), size, other.get()) == n &&
                 std::memcmp(stream.get(), other.get(), n) == 0,
             "same stream from a used record and a fresh one");

  // The exact-size copy catches a read past the stream's end.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
  std::memcpy(exact.get(), stream.get(), n);
  std::unique_ptr<uint8_t[]> back(new uint8_t[size ? size : 1]);
  FUZZ_CHECK(lzhuf_expand(*used, exact.get(), n, back.get()) == size, "expansion has the input's length");
  FUZZ_CHECK(size == 0 || std::memcmp(back.get(), input.get(), size) == 0, "expands back to the input");
  // The codes lie within the stream (only its last byte is padded), and the
  // stream one byte short runs past its end.
  FUZZ_CHECK(lzhuf_bytes_needed(*used) == n, "the stream's codes need all of its bytes");
  if (size != 0) {
    (void)lzhuf_expand(*used, exact.get(), n - 1, back.get());
    FUZZ_CHECK(lzhuf_bytes_needed(*used) > n - 1, "a stream cut short is read past its end");
  }
  return 0;
}
