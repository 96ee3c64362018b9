// POSIX implementation of the file layer.
#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// Offsets and lengths are 64-bit throughout: on a 32-bit host the build
// sets _FILE_OFFSET_BITS=64, and without it nothing past 2 GiB could be
// opened, read or appended to.
static_assert(sizeof(off_t) >= 8, "the file layer needs a 64-bit off_t (_FILE_OFFSET_BITS=64)");

#ifdef ZOR_FAULT_INJECTION
#include "fault_seam.h"
#else
// Without the test seam every operation is simply done.
namespace {
enum class fault_op { open, read, write, sync, close, lock, truncate, remove, stat };
inline bool fault_allow(fault_op, int, const char*) { return true; }
inline void fault_done(fault_op, int, const char*, long) {}
inline void fault_wrote(int, const void*, size_t, int64_t) {}
inline size_t fault_write_size(int, size_t want) { return want; }
}  // namespace
#endif

namespace {

int open_flags(file_access access) {
  switch (access) {
    case file_access::read_only: return O_RDONLY;
    case file_access::read_write: return O_RDWR;
    case file_access::read_write_append: return O_RDWR | O_APPEND;
  }
  return O_RDONLY;
}

int open_retry(const char* path, int flags, mode_t mode) {
  if (!fault_allow(fault_op::open, -1, path)) return -1;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  const int saved = errno;
  // The seam learns whether this open made the file.
  fault_done(fault_op::open, fd, path, fd >= 0 && (flags & O_CREAT) ? 1 : 0);
  errno = saved;
  return fd;
}

int fsync_fd(int fd) {
  if (!fault_allow(fault_op::sync, fd, nullptr)) return -1;
  const int rc = ::fsync(fd);
  const int saved = errno;
  fault_done(fault_op::sync, fd, nullptr, rc == 0 ? 0 : -1);
  errno = saved;
  return rc;
}

}  // namespace

file_open_result file_open(const std::string& path, file_access access, bool create) {
  file_open_result r;
  const int flags = open_flags(access);
  for (;;) {
    int fd = open_retry(path.c_str(), flags, 0);
    if (fd < 0 && errno == ENOENT && create) {
      // Create it ourselves so that the caller learns the file is new; a
      // racing creator makes O_EXCL fail, and the plain open is tried again.
      fd = open_retry(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd >= 0) r.created = true;
    }
    if (fd < 0) {
      r.error = errno;
      return r;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      r.error = S_ISDIR(st.st_mode) ? EISDIR : errno;
      ::close(fd);
      r.created = false;
      return r;
    }
    r.fd = fd;
    r.length = static_cast<int64_t>(st.st_size);
    return r;
  }
}

file_open_result file_open_regular(const std::string& path, file_access access) {
  file_open_result r;
  const int fd = open_retry(path.c_str(), open_flags(access) | O_NONBLOCK, 0);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    r.error = errno;
    ::close(fd);
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    // A directory is refused as file_open refuses it.
    r.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    r.not_regular = !S_ISDIR(st.st_mode);
    ::close(fd);
    return r;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    r.error = errno;
    ::close(fd);
    return r;
  }
  r.fd = fd;
  r.length = static_cast<int64_t>(st.st_size);
  return r;
}

bool file_close(int fd) {
  if (fd < 0) return true;
  // A close interrupted by a signal has still released the descriptor on
  // Linux; retrying could close an unrelated file.
  if (!fault_allow(fault_op::close, fd, nullptr)) {
    ::close(fd);
    return false;
  }
  const bool ok = ::close(fd) == 0 || errno == EINTR;
  fault_done(fault_op::close, fd, nullptr, 0);
  return ok;
}

namespace {

// One loop for every transfer: at the file's position when offset is
// NO_OFFSET, else at offset. A read stops early only at the end of the file; a
// write that moves no byte is a failure.
constexpr uint64_t NO_OFFSET = ~uint64_t{0};

// With once, the loop ends after the first read that moves any byte.
ssize_t read_loop(int fd, void* buf, size_t count, uint64_t offset, bool once = false) {
  size_t done = 0;
  auto* p = static_cast<unsigned char*>(buf);
  while (done < count) {
    size_t want = count - done;
    if (want > SSIZE_MAX) want = SSIZE_MAX;
    const uint64_t at = offset + done;
    if (offset != NO_OFFSET && at > static_cast<uint64_t>(INT64_MAX)) break;
    if (!fault_allow(fault_op::read, fd, nullptr)) return -1;
    ssize_t n = offset == NO_OFFSET ? ::read(fd, p + done, want)
                                    : ::pread(fd, p + done, want, static_cast<off_t>(at));
    fault_done(fault_op::read, fd, nullptr, n);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
    if (once) break;
  }
  return static_cast<ssize_t>(done);
}

bool write_loop(int fd, const void* buf, size_t count, uint64_t offset) {
  size_t done = 0;
  auto* p = static_cast<const unsigned char*>(buf);
  while (done < count) {
    size_t want = count - done;
    if (want > SSIZE_MAX) want = SSIZE_MAX;
    if (!fault_allow(fault_op::write, fd, nullptr)) return false;
    want = fault_write_size(fd, want);
    ssize_t n = want == 0 ? 0 : offset == NO_OFFSET ? ::write(fd, p + done, want)
                                    : ::pwrite(fd, p + done, want, static_cast<off_t>(offset + done));
    const int saved = errno;
    if (n > 0) {
      const int64_t at = offset == NO_OFFSET ? ::lseek(fd, 0, SEEK_CUR) - n
                                             : static_cast<int64_t>(offset + done);
      fault_wrote(fd, p + done, static_cast<size_t>(n), at);
    }
    fault_done(fault_op::write, fd, nullptr, n);
    errno = saved;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

ssize_t file_read(int fd, void* buf, size_t count) { return read_loop(fd, buf, count, NO_OFFSET); }

ssize_t file_read_at(int fd, void* buf, size_t count, uint64_t offset) {
  return read_loop(fd, buf, count, offset);
}

ssize_t file_read_some(int fd, void* buf, size_t count) {
  return read_loop(fd, buf, count, NO_OFFSET, true);
}

ssize_t file_read_some_at(int fd, void* buf, size_t count, uint64_t offset) {
  return read_loop(fd, buf, count, offset, true);
}

bool file_write(int fd, const void* buf, size_t count) { return write_loop(fd, buf, count, NO_OFFSET); }

bool file_write_at(int fd, const void* buf, size_t count, uint64_t offset) {
  return write_loop(fd, buf, count, offset);
}

int64_t file_length(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t file_end(int fd) { return static_cast<int64_t>(::lseek(fd, 0, SEEK_END)); }

bool file_sync(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return true;
  if (fsync_fd(fd) == 0) return true;
  return errno == EINVAL || errno == EROFS || errno == ENOTSUP;
}

std::string path_dir(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string path_base(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool file_sync_parent_dir(const std::string& path) {
  const std::string dir = path_dir(path);
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool ok = fsync_fd(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
  ::close(fd);
  return ok;
}

bool file_lock_exclusive(int fd) {
  if (!fault_allow(fault_op::lock, fd, nullptr)) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  fault_done(fault_op::lock, fd, nullptr, 0);
  return rc == 0;
}

bool file_lock_exclusive_wait(int fd) {
  if (!fault_allow(fault_op::lock, fd, nullptr)) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  const int saved = errno;
  fault_done(fault_op::lock, fd, nullptr, 0);
  errno = saved;
  return rc == 0;
}

namespace {

file_identity identity_of(int rc, const struct statx& sx) {
  file_identity id;
  if (rc != 0) {
    id.error = errno;
    return id;
  }
  id.ok = true;
  id.dev = (uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  id.has_btime = (sx.stx_mask & STATX_BTIME) != 0;
  if (id.has_btime) {
    id.btime_sec = sx.stx_btime.tv_sec;
    id.btime_nsec = sx.stx_btime.tv_nsec;
  }
  id.regular = S_ISREG(sx.stx_mode);
  id.directory = S_ISDIR(sx.stx_mode);
  id.size = static_cast<int64_t>(sx.stx_size);
  return id;
}

constexpr unsigned STATX_WANTED = STATX_TYPE | STATX_INO | STATX_SIZE | STATX_BTIME;

}  // namespace

file_identity file_stat_path(const std::string& path) {
  if (!fault_allow(fault_op::stat, -1, path.c_str())) return identity_of(-1, {});
  struct statx sx {};
  const int rc = ::statx(AT_FDCWD, path.c_str(), 0, STATX_WANTED, &sx);
  file_identity id = identity_of(rc, sx);
  fault_done(fault_op::stat, -1, path.c_str(), 0);
  return id;
}

file_identity file_stat_fd(int fd) {
  struct statx sx {};
  const int rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_WANTED, &sx);
  return identity_of(rc, sx);
}

bool same_file(const file_identity& a, const file_identity& b) {
  if (!a.ok || !b.ok || a.dev != b.dev || a.ino != b.ino) return false;
  if (a.has_btime && b.has_btime)
    return a.btime_sec == b.btime_sec && a.btime_nsec == b.btime_nsec;
  return true;
}

bool file_truncate(int fd, uint64_t length) {
  if (!fault_allow(fault_op::truncate, fd, nullptr)) return false;
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(length));
  } while (rc != 0 && errno == EINTR);
  const int saved = errno;
  fault_done(fault_op::truncate, fd, nullptr, rc == 0 ? static_cast<long>(length) : -1);
  errno = saved;
  return rc == 0;
}

bool file_remove(const std::string& path) {
  if (!fault_allow(fault_op::remove, -1, path.c_str())) return false;
  int rc = ::unlink(path.c_str());
  if (rc != 0 && (errno == EISDIR || errno == EPERM)) rc = ::rmdir(path.c_str());
  if (rc != 0 && errno == ENOENT) rc = 0;
  const int saved = errno;
  fault_done(fault_op::remove, -1, path.c_str(), rc == 0 ? 0 : -1);
  errno = saved;
  return rc == 0;
}

append_result file_append(int fd, const void* buf, size_t count) {
  append_result r;
  r.positioned = true;
  size_t done = 0;
  auto* p = static_cast<const unsigned char*>(buf);
  while (done < count) {
    size_t want = count - done;
    if (want > SSIZE_MAX) want = SSIZE_MAX;
    if (!fault_allow(fault_op::write, fd, nullptr)) return r;
    want = fault_write_size(fd, want);
    const ssize_t n = want == 0 ? 0 : ::write(fd, p + done, want);
    const int saved = errno;
    if (n > 0) {
      // With O_APPEND the descriptor's offset is the end of these bytes.
      const off_t end = r.positioned ? ::lseek(fd, 0, SEEK_CUR) : -1;
      if (end < 0) {
        r.positioned = false;
      } else {
        const uint64_t start = static_cast<uint64_t>(end) - static_cast<uint64_t>(n);
        if (r.written == 0) r.first_start = start;
        else if (start != r.last_end) r.contiguous = false;
        r.last_end = static_cast<uint64_t>(end);
      }
      fault_wrote(fd, p + done, static_cast<size_t>(n), r.positioned ? static_cast<int64_t>(end - n) : -1);
      r.written += static_cast<uint64_t>(n);
    }
    fault_done(fault_op::write, fd, nullptr, n);
    errno = saved;
    if (n < 0) {
      if (errno == EINTR) continue;
      return r;
    }
    if (n == 0) return r;
    done += static_cast<size_t>(n);
  }
  r.ok = true;
  return r;
}
