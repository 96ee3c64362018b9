// The read-ahead reader of a base file.
#include "base_reader.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform.h"

bool base_reader_init(base_reader& r, int fd, int64_t length, size_t capacity) {
  base_reader_reset(r);
  r.fd = fd;
  r.known_length = std::max<int64_t>(length, 0);
  if (capacity == 0) return true;
  r.buf.reset(new (std::nothrow) uint8_t[capacity]);
  if (!r.buf) return false;
  r.capacity = capacity;
  return true;
}

void base_reader_reset(base_reader& r) {
  r.fd = -1;
  r.known_length = 0;
  r.buf.reset();
  r.capacity = 0;
  r.buf_start = 0;
  r.buf_len = 0;
}

namespace {

// Fills the buffer from offset with at least count bytes where the file has
// them (count <= capacity): the bytes from offset on that it holds are kept,
// moved to its front, and the file is read on after them, one system call
// unless that falls short of count. -1 when a read failed (nothing held).
ssize_t refill(base_reader& r, size_t count, uint64_t offset) {
  size_t keep = 0;
  if (offset >= r.buf_start && offset - r.buf_start < r.buf_len) {
    const size_t skip = static_cast<size_t>(offset - r.buf_start);
    keep = r.buf_len - skip;
    std::memmove(r.buf.get(), r.buf.get() + skip, keep);
  }
  r.buf_start = offset;
  r.buf_len = keep;
  ssize_t n = file_read_some_at(r.fd, r.buf.get() + keep, r.capacity - keep, offset + keep);
  if (n > 0 && keep + static_cast<size_t>(n) < count) {
    const ssize_t more = file_read_at(r.fd, r.buf.get() + keep + n, count - keep - static_cast<size_t>(n),
                                      offset + keep + static_cast<uint64_t>(n));
    n = more < 0 ? -1 : n + more;
  }
  if (n < 0) {
    r.buf_len = 0;
    return -1;
  }
  r.buf_len = keep + static_cast<size_t>(n);
  // Bytes that came prove the file that long; a fill past the end proves
  // nothing.
  if (r.buf_len > 0)
    r.known_length = std::max<int64_t>(r.known_length, static_cast<int64_t>(offset + r.buf_len));
  return static_cast<ssize_t>(r.buf_len);
}

}  // namespace

ssize_t base_read_file(base_reader& r, void* out, size_t count, uint64_t offset) {
  if (count == 0) return 0;
  auto* dst = static_cast<uint8_t*>(out);
  if (const uint8_t* held = base_held(r, offset, count)) {
    std::copy_n(held, count, dst);
    return static_cast<ssize_t>(count);
  }
  if (count > r.capacity) {
    // What the buffer holds of the start is copied; the rest comes
    // straight from the file.
    const uint8_t* at = nullptr;
    const size_t have = std::min(count, base_held_from(r, offset, at));
    if (have) std::copy_n(at, have, dst);
    const ssize_t n = file_read_at(r.fd, dst + have, count - have, offset + have);
    if (n < 0) return -1;
    const uint64_t end = offset + have + static_cast<uint64_t>(n);
    if (end > offset) r.known_length = std::max<int64_t>(r.known_length, static_cast<int64_t>(end));
    return static_cast<ssize_t>(have + static_cast<size_t>(n));
  }
  const ssize_t n = refill(r, count, offset);
  if (n < 0) return -1;
  const size_t got = std::min(count, r.buf_len);
  std::copy_n(r.buf.get(), got, dst);
  return static_cast<ssize_t>(got);
}

const uint8_t* base_hold_file(base_reader& r, uint64_t offset, size_t count, bool& failed) {
  failed = false;
  if (count == 0 || count > r.capacity) return nullptr;
  if (const uint8_t* held = base_held(r, offset, count)) return held;
  if (refill(r, count, offset) < 0) {
    failed = true;
    return nullptr;
  }
  return r.buf_len < count ? nullptr : r.buf.get();
}

bool base_reaches(base_reader& r, uint64_t end) {
  if (end <= static_cast<uint64_t>(r.known_length)) return true;
  const int64_t now = file_length(r.fd);
  if (now < 0) return false;
  r.known_length = now;
  return end <= static_cast<uint64_t>(now);
}
