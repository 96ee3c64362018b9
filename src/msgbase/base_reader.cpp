// The read-ahead reader of a base file.
#include "base_reader.h"

#include <algorithm>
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

ssize_t base_read_file(base_reader& r, void* out, size_t count, uint64_t offset) {
  if (count == 0) return 0;
  auto* dst = static_cast<uint8_t*>(out);
  const bool held = offset >= r.buf_start && offset - r.buf_start <= r.buf_len &&
                    count <= r.buf_len - (offset - r.buf_start);
  if (!held) {
    if (count > r.capacity) {
      const ssize_t n = file_read_at(r.fd, dst, count, offset);
      if (n > 0) r.known_length = std::max<int64_t>(r.known_length, static_cast<int64_t>(offset) + n);
      return n;
    }
    // One system call fills the buffer with what the file holds from
    // offset; only a fill short of the request itself reads on.
    r.buf_len = 0;
    ssize_t n = file_read_some_at(r.fd, r.buf.get(), r.capacity, offset);
    if (n > 0 && static_cast<size_t>(n) < count) {
      const ssize_t more = file_read_at(r.fd, r.buf.get() + n, count - static_cast<size_t>(n),
                                        offset + static_cast<uint64_t>(n));
      n = more < 0 ? -1 : n + more;
    }
    if (n < 0) return -1;
    r.buf_start = offset;
    r.buf_len = static_cast<size_t>(n);
    // Bytes that came prove the file that long; a fill past the end proves
    // nothing.
    if (n > 0) r.known_length = std::max<int64_t>(r.known_length, static_cast<int64_t>(offset + r.buf_len));
    count = std::min(count, r.buf_len);
  }
  std::copy_n(r.buf.get() + (offset - r.buf_start), count, dst);
  return static_cast<ssize_t>(count);
}

bool base_reaches(base_reader& r, uint64_t end) {
  if (end <= static_cast<uint64_t>(r.known_length)) return true;
  const int64_t now = file_length(r.fd);
  if (now < 0) return false;
  r.known_length = now;
  return end <= static_cast<uint64_t>(now);
}
