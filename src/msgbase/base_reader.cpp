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

// Fills the buffer so that it holds at least count bytes from offset where
// the file has them (count <= capacity): the bytes it holds from offset on
// (or from keep_from, when that is earlier, held and fits) are kept, moved
// to its front, and the file is read on after them, one system call unless
// that falls short of count. -1 when a read failed (nothing held).
ssize_t refill(base_reader& r, size_t count, uint64_t offset) {
  const uint64_t buf_end = r.buf_start + r.buf_len;
  uint64_t from = offset;
  if (r.keep_from < offset && r.keep_from >= r.buf_start && offset - r.keep_from + count <= r.capacity)
    from = r.keep_from;
  size_t keep = 0;
  if (from >= r.buf_start && from < buf_end) {
    const size_t skip = static_cast<size_t>(from - r.buf_start);
    keep = r.buf_len - skip;
    std::memmove(r.buf.get(), r.buf.get() + skip, keep);
  } else {
    from = offset;
  }
  const size_t need = static_cast<size_t>(offset - from) + count;
  r.buf_start = from;
  r.buf_len = keep;
  ssize_t n = file_read_some_at(r.fd, r.buf.get() + keep, r.capacity - keep, from + keep);
  if (n > 0 && keep + static_cast<size_t>(n) < need) {
    const ssize_t more = file_read_at(r.fd, r.buf.get() + keep + n, need - keep - static_cast<size_t>(n),
                                      from + keep + static_cast<uint64_t>(n));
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
    r.known_length = std::max<int64_t>(r.known_length, static_cast<int64_t>(from + r.buf_len));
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
  if (refill(r, count, offset) < 0) return -1;
  const uint8_t* at = nullptr;
  const size_t got = std::min(count, base_held_from(r, offset, at));
  if (got) std::copy_n(at, got, dst);
  return static_cast<ssize_t>(got);
}

ssize_t base_read_past(base_reader& r, void* out, size_t count, uint64_t offset) {
  if (const uint8_t* held = base_held(r, offset, count)) {
    std::copy_n(held, count, static_cast<uint8_t*>(out));
    return static_cast<ssize_t>(count);
  }
  const ssize_t n = file_read_at(r.fd, out, count, offset);
  if (n > 0) r.known_length = std::max<int64_t>(r.known_length, static_cast<int64_t>(offset) + n);
  return n;
}

const uint8_t* base_hold_file(base_reader& r, uint64_t offset, size_t count, bool& failed) {
  failed = false;
  if (count == 0 || count > r.capacity) return nullptr;
  if (const uint8_t* held = base_held(r, offset, count)) return held;
  if (refill(r, count, offset) < 0) {
    failed = true;
    return nullptr;
  }
  return base_held(r, offset, count);
}

bool base_reaches(base_reader& r, uint64_t end) {
  if (end <= static_cast<uint64_t>(r.known_length)) return true;
  const int64_t now = file_length(r.fd);
  if (now < 0) return false;
  r.known_length = now;
  return end <= static_cast<uint64_t>(now);
}
