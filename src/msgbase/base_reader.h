// Positioned reads of one base file (the header or the data file) through a
// read-ahead buffer, so that a walk whose headers and bodies lie one after
// another costs one system call per buffer, not several per message, and
// reads each byte of the file once.
//
// A read that the buffer holds in full is copied out of it (or, through
// base_hold, handed out where it lies). Any other read of up to the
// buffer's size fills the buffer again from the read's own position: the
// bytes from there that the buffer already holds are moved to its front and
// the file is read on after them, so a record always lies whole in the
// buffer and no byte is read from the file twice by a walk that goes
// forward (the bytes from keep_from on are kept too, so that a message's
// bodies, read after their lists were checked, are not read again). A larger read takes what the buffer holds of its start and goes
// straight from the file into the caller's block for the rest. Every byte
// handed out is the file's byte as it stood when it was read from the file.
//
// The file's length is taken once, when the file is opened, and is only a
// floor: the file may grow while a run reads it (a board adding a message).
// Neither that length nor the end of a short fill is ever taken for the
// file's end: a read past the buffered bytes reads the file again, and an
// extent past the floor has the file's length looked up again.
//
// State: buf_start and buf_len give the file bytes that buf holds;
// buf_len <= capacity; capacity 0 reads every request from the file.
// known_length never exceeds the length the file had at some point.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

// The read-ahead of each buffered base file. From 16 KiB to 1 MiB the
// benchmark's bases (bench/export_bench) and zorinfo check read in the same
// time, the reads being a few hundred per 10 MB; 64 KiB keeps the two
// buffers small.
constexpr size_t BASE_READ_AHEAD = size_t{64} << 10;

struct base_reader {
  int fd = -1;
  int64_t known_length = 0;        // a floor of the file's length
  std::unique_ptr<uint8_t[]> buf;  // capacity bytes, or none
  size_t capacity = 0;
  uint64_t buf_start = 0;          // file offset of buf[0]
  size_t buf_len = 0;              // file bytes held in buf
  // The earliest byte its caller will read again (the start of a message's
  // bodies, read once their lists are checked): a refill keeps the held
  // bytes from there too, when they fit with the read. UINT64_MAX: none.
  uint64_t keep_from = UINT64_MAX;
};

// Sets r to read fd, whose length was length when it was opened (-1:
// unknown), through a buffer of capacity bytes (0: no buffer). False when
// the buffer cannot be had; r then reads unbuffered.
[[nodiscard]] bool base_reader_init(base_reader& r, int fd, int64_t length,
                                    size_t capacity = BASE_READ_AHEAD);
// Sets keep_from (see base_reader).
inline void base_keep_from(base_reader& r, uint64_t offset) { r.keep_from = offset; }
// Forgets the file and releases the buffer.
void base_reader_reset(base_reader& r);

// Reads up to count bytes at offset into out. Returns the bytes read, fewer
// than count only where the file ends, or -1 when a read of the file failed.
// What the buffer holds is copied here; the rest is base_read_file's.
ssize_t base_read_file(base_reader& r, void* out, size_t count, uint64_t offset);
// The file's bytes [offset, offset + count) where the buffer holds them all,
// for a caller that copies them on at once; else nullptr.
inline const uint8_t* base_held(const base_reader& r, uint64_t offset, size_t count) {
  const uint64_t skip = offset - r.buf_start;
  if (offset >= r.buf_start && skip <= r.buf_len && count <= r.buf_len - skip && count > 0)
    return r.buf.get() + skip;
  return nullptr;
}

// The file's bytes [offset, offset + count) in the buffer, filling it as a
// read does; valid until the next read of the file. nullptr when count is 0
// or above the buffer's size, or when fewer bytes come (the caller reads
// them as it would without the buffer), or when a read of the file failed
// (failed set: the caller reports it as that read's failure).
const uint8_t* base_hold_file(base_reader& r, uint64_t offset, size_t count, bool& failed);
inline const uint8_t* base_hold(base_reader& r, uint64_t offset, size_t count, bool& failed) {
  failed = false;
  if (const uint8_t* held = base_held(r, offset, count)) return held;
  return base_hold_file(r, offset, count, failed);
}

// How many bytes from offset on the buffer holds (0 when offset is outside
// it), and where: for a piece of a large body handed out as it lies.
inline size_t base_held_from(const base_reader& r, uint64_t offset, const uint8_t*& at) {
  if (offset < r.buf_start || offset - r.buf_start >= r.buf_len) return 0;
  at = r.buf.get() + (offset - r.buf_start);
  return r.buf_len - static_cast<size_t>(offset - r.buf_start);
}

// Reads as base_read does, but what the buffer does not hold comes straight
// from the file, the buffer left as it is: for the few bytes at the head of
// an extent larger than the buffer, whose body is read later on its own.
ssize_t base_read_past(base_reader& r, void* out, size_t count, uint64_t offset);

inline ssize_t base_read(base_reader& r, void* out, size_t count, uint64_t offset) {
  if (const uint8_t* held = base_held(r, offset, count)) {
    std::memcpy(out, held, count);
    return static_cast<ssize_t>(count);
  }
  return base_read_file(r, out, count, offset);
}

// Whether the file holds at least end bytes: true at once when end is within
// what is known to exist; else the file's length is looked up again. False
// also when that look-up fails.
bool base_reaches(base_reader& r, uint64_t end);
