// POSIX implementation of the file layer, and of the few services of the
// process the programs need beside it (the standard descriptors, SIGPIPE,
// the system's table of locks): nothing above this file calls the system
// directly.
#include "platform.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>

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
  const int flags = open_flags(access) | O_NONBLOCK;
  for (int tries = 0;; ++tries) {
    // A device is not opened at all: an open alone may rewind a tape or
    // raise a modem's line.
    const file_identity look = file_stat_path(path);
    if (look.ok && !look.regular && !look.directory) {
      r.error = EINVAL;
      r.not_regular = true;
      return r;
    }
    int fd = open_retry(path.c_str(), flags, 0);
    if (fd < 0 && errno == ENOENT && create) {
      // A link whose target is missing: the target is never made through it.
      if (file_stat_name(path).link) {
        r.error = ENOENT;
        return r;
      }
      // Create it ourselves so that the caller learns the file is new; a
      // racing creator makes O_EXCL fail, and the plain open is tried again.
      fd = open_retry(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST && tries < OPEN_RETRIES) continue;
      if (fd >= 0) r.created = true;
    }
    if (fd < 0) {
      r.error = errno;
      return r;
    }
    struct stat st;
    const bool examined = fstat(fd, &st) == 0;
    if (!examined || !S_ISREG(st.st_mode)) {
      r.error = !examined ? errno : S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      r.not_regular = examined && !S_ISDIR(st.st_mode);
      ::close(fd);
      r.created = false;
      return r;
    }
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      r.error = errno;
      ::close(fd);
      r.created = false;
      return r;
    }
    r.fd = fd;
    r.length = static_cast<int64_t>(st.st_size);
    return r;
  }
}

file_open_result file_create_new(const std::string& path) {
  file_open_result r;
  const int fd = open_retry(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  r.fd = fd;
  r.created = true;
  r.length = 0;
  return r;
}

file_open_result file_open_regular(const std::string& path, file_access access, bool follow_links) {
  file_open_result r;
  const int nofollow = follow_links ? 0 : O_NOFOLLOW;
  const int fd = open_retry(path.c_str(), open_flags(access) | O_NONBLOCK | nofollow, 0);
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
  const int saved = errno;
  fault_done(fault_op::close, fd, nullptr, 0);
  errno = saved;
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
    const int saved = errno;
    fault_done(fault_op::read, fd, nullptr, n);
    errno = saved;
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
    if (n == 0) {
      errno = 0;  // no call failed: nothing to name as the cause
      return false;
    }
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

bool file_sync_parent_dir(const std::string& path, file_identity* synced) {
  const std::string dir = path_dir(path);
  int fd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return false;
  bool ok = fsync_fd(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
  if (ok && synced) *synced = file_stat_fd(fd);
  ::close(fd);
  return ok;
}

file_open_result file_open_directory(const std::string& path) {
  file_open_result r;
  r.fd = open_retry(path.c_str(), O_RDONLY | O_DIRECTORY, 0);
  if (r.fd < 0) r.error = errno;
  return r;
}

bool file_lock_exclusive(int fd) {
  if (!fault_allow(fault_op::lock, fd, nullptr)) return false;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  const int saved = errno;
  fault_done(fault_op::lock, fd, nullptr, 0);
  errno = saved;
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
  id.block_device = S_ISBLK(sx.stx_mode);
  id.fifo = S_ISFIFO(sx.stx_mode);
  id.link = S_ISLNK(sx.stx_mode);
  id.type = sx.stx_mode & S_IFMT;
  id.size = static_cast<int64_t>(sx.stx_size);
  id.nlink = sx.stx_nlink;
  return id;
}

constexpr unsigned STATX_WANTED = STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_BTIME | STATX_NLINK;

}  // namespace

file_identity file_stat_path(const std::string& path) {
  if (!fault_allow(fault_op::stat, -1, path.c_str())) return identity_of(-1, {});
  struct statx sx {};
  const int rc = ::statx(AT_FDCWD, path.c_str(), 0, STATX_WANTED, &sx);
  file_identity id = identity_of(rc, sx);
  fault_done(fault_op::stat, -1, path.c_str(), 0);
  return id;
}

file_identity file_stat_name(const std::string& path) {
  if (!fault_allow(fault_op::stat, -1, path.c_str())) return identity_of(-1, {});
  struct statx sx {};
  const int rc = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_WANTED, &sx);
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
        if (r.contiguous) r.in_order = r.written + static_cast<uint64_t>(n);
        r.last_start = start;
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
    if (n == 0) {
      errno = 0;
      return r;
    }
    done += static_cast<size_t>(n);
  }
  r.ok = true;
  return r;
}

namespace {

// The most links followed in one look, as the kernel's own limit.
constexpr int LINK_HOPS_MAX = 40;

// The target of the link at path, taken from the link's own directory when
// it is relative; false (errno set) when it cannot be read.
bool link_target(const std::string& path, std::string& target) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  const size_t slash = path.find_last_of('/');
  target = buf.empty() || buf[0] == '/' || slash == std::string::npos ? buf : path.substr(0, slash + 1) + buf;
  return true;
}

void target_failed(path_target& t, int error) {
  t.ok = false;
  t.error = error;
}

}  // namespace

path_target file_find_target(const std::string& path) {
  path_target t;
  t.path = path;
  // The kernel's own look first: it knows the links of /proc (/dev/stdout),
  // whose targets are not always paths.
  const file_identity look = file_stat_path(path);
  if (look.ok && !look.regular) {
    t.ok = true;
    t.exists = true;
    t.id = look;
    return t;
  }
  if (!look.ok && look.error != ENOENT) {
    target_failed(t, look.error);
    return t;
  }
  // A regular file, or a name not there: follow the links by hand to the
  // final name, whose directory is the one that holds (or will hold) it.
  std::string at = path;
  for (int hops = 0;; ++hops) {
    const file_identity name = file_stat_name(at);
    if (name.ok && name.link) {
      if (hops == LINK_HOPS_MAX) {
        target_failed(t, ELOOP);
        return t;
      }
      std::string next;
      if (!link_target(at, next)) {
        target_failed(t, errno);
        return t;
      }
      at = next;
      continue;
    }
    if (!name.ok && name.error != ENOENT) {
      target_failed(t, name.error);
      return t;
    }
    t.path = at;
    t.exists = name.ok;
    if (name.ok) t.id = name;
    break;
  }
  t.dir = file_stat_path(path_dir(t.path));
  if (!t.dir.ok || !t.dir.directory) {
    // A link into a directory that is not there.
    target_failed(t, t.dir.ok ? ENOTDIR : t.dir.error);
    return t;
  }
  if (look.ok && (!t.exists || !same_file(look, t.id))) {
    // The name changed under the look: the kernel's answer stands, the
    // target's own directory unknown.
    t.path = path;
    t.exists = true;
    t.id = look;
    t.dir = file_stat_path(path_dir(path));
  }
  t.ok = true;
  return t;
}

file_open_result file_open_append(const std::string& path, bool create, path_target& target) {
  file_open_result r;
  for (int tries = 0; tries <= OPEN_RETRIES; ++tries) {
    r = {};
    target = file_find_target(path);
    if (!target.ok) {
      r.error = target.error;
      return r;
    }
    int fd;
    if (!target.exists) {
      if (!create) {
        r.error = ENOENT;
        return r;
      }
      // The final name itself, so that O_EXCL tells that this open made it.
      fd = open_retry(target.path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0666);
      if (fd < 0 && errno == EEXIST) {
        r.error = EEXIST;
        continue;
      }
      r.created = fd >= 0;
    } else if (target.id.directory) {
      r.error = EISDIR;
      return r;
    } else if (target.id.regular) {
      fd = open_retry(path.c_str(), O_RDWR | O_APPEND, 0);
    } else {
      // Written only: a run that opened a pipe for reading would be a
      // reader of its own pipe. Not waiting for a reader to come.
      fd = open_retry(path.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK, 0);
    }
    if (fd < 0) {
      r.error = errno;
      if (errno == ENOENT) continue;  // gone between the look and the open
      return r;
    }
    const file_identity now = file_stat_fd(fd);
    const bool as_seen = now.ok && (target.exists ? same_file(now, target.id) && now.type == target.id.type
                                                  : now.regular);
    if (!as_seen) {
      ::close(fd);
      r.error = now.ok ? ESTALE : now.error;
      r.created = false;
      continue;
    }
    if (!now.regular) {
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        r.error = errno;
        ::close(fd);
        return r;
      }
    }
    if (r.created) target.id = now;
    r.fd = fd;
    r.length = now.size;
    r.not_regular = !now.regular;
    return r;
  }
  return r;
}

void file_fill_standard_descriptors() {
  for (int want = 0; want <= 2; ++want) {
    if (fcntl(want, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one wanted: those below it are open.
    const int fd = ::open("/dev/null", want == 0 ? O_RDONLY : O_WRONLY);
    if (fd >= 0 && fd != want) {
      (void)::dup2(fd, want);
      ::close(fd);
    }
  }
}

void process_start() {
  file_fill_standard_descriptors();
  std::signal(SIGPIPE, SIG_IGN);
}

file_identity file_stat_stream(std::FILE* stream) {
  const int fd = stream ? fileno(stream) : -1;
  if (fd < 0) return {};
  return file_stat_fd(fd);
}

int file_access_error(const std::string& path, file_use use) {
  const int mode = use == file_use::read_write ? R_OK | W_OK : use == file_use::write ? W_OK : W_OK | X_OK;
  return ::faccessat(AT_FDCWD, path.c_str(), mode, AT_EACCESS) == 0 ? 0 : errno;
}

bool file_lock_held(const std::string& path) {
  // /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:123456 0 EOF", the
  // device in hex; a waiter's line has "->" and holds nothing.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (!f) return false;
  char line[512];
  bool held = false;
  while (!held && std::fgets(line, sizeof line, f)) {
    char kind[32] = {}, id[64] = {};
    unsigned maj = 0, mnr = 0;
    unsigned long long ino = 0;
    if (std::strstr(line, "->")) continue;
    if (std::sscanf(line, "%*s %31s %*s %*s %*s %63s", kind, id) != 2) continue;
    if (std::strcmp(kind, "FLOCK") != 0) continue;
    if (std::sscanf(id, "%x:%x:%llu", &maj, &mnr, &ino) != 3) continue;
    held = ino == st.st_ino && maj == major(st.st_dev) && mnr == minor(st.st_dev);
  }
  std::fclose(f);
  return held;
}
