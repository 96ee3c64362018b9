// lzhuf: compresses a file into one LZHUF stream or expands one.
//
// The whole input is read into memory, coded with one call, and the result
// written out. A regular input is read into one buffer sized from fstat
// (one byte more, so that the read which finds the end needs no room of its
// own); a pipe or a file that grows meanwhile makes the buffer grow.
// Neither buffer is cleared first: the codec writes every output byte that
// is written out, and only the bytes read are coded. Failures print one
// line on standard error naming the file and the cause, and exit with
// status 1 without leaving a partial OUT (status 2, "out of memory", when
// a buffer cannot be had: a 32-bit process may not get both buffers for a
// large input, and a bound that does not fit in size_t counts the same):
// a regular
// OUT (or a missing one) is written to a temporary file in the same
// directory and renamed over it once complete; an OUT that exists and is
// not a regular file (a device, a FIFO) is written directly.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "lzhuf.h"
#include "zor_version.h"

namespace {

constexpr size_t SIZE_LIMIT = size_t(1) << 30;  // 1 GiB, both ways

const char USAGE[] =
    "usage: lzhuf compress IN OUT\n"
    "       lzhuf expand IN OUT\n"
    "       lzhuf -h | --help\n"
    "       lzhuf --version\n"
    "\n"
    "compress  reads all of IN (at most 1 GiB) and writes it to OUT as one\n"
    "          LZHUF stream: a 4-byte little-endian length, then the bits.\n"
    "expand    reads the stream in IN and writes the bytes it declares to\n"
    "          OUT. Any input is accepted: bits missing at the end read as\n"
    "          zero and bytes after the stream are ignored, so the result\n"
    "          always has the declared length. A stream that declares more\n"
    "          than 1 GiB is refused before anything is allocated.\n"
    "\n"
    "IN or OUT may be '-' for standard input or standard output.\n"
    "A regular OUT, or one that does not exist yet, is written to a temporary\n"
    "file beside it and renamed into place when complete (mode 0666 less the\n"
    "umask); an existing OUT that is not a regular file, such as /dev/null or\n"
    "a FIFO, is written directly.\n"
    "\n"
    "Exit status is 0 on success. On failure lzhuf prints one line naming the\n"
    "file and the cause on standard error, leaves no partial OUT behind, and\n"
    "exits with status 1; when memory runs out (\"lzhuf: out of memory\"), or\n"
    "this help or the version cannot be written, with status 2.\n";

struct failure {
  std::string message;  // empty: no failure
  bool out_of_memory = false;
  bool short_stream = false;  // OUT was written whole; the stream ended early
};

failure out_of_memory() { return failure{"out of memory", true}; }

std::string display_name(const std::string& path, bool output) {
  if (path == "-") return output ? "standard output" : "standard input";
  return "'" + path + "'";
}

failure fail(const std::string& what, const std::string& path, bool output, int err) {
  return failure{"cannot " + what + " " + display_name(path, output) + ": " + std::strerror(err)};
}

failure too_large(const std::string& path) {
  return failure{display_name(path, false) + " is larger than 1 GiB; compress takes at most 1 GiB"};
}

// Bytes read so far, in a buffer that is not cleared when it is allocated
// or grows: size bytes are the input's, the rest of capacity is unused.
struct input_buffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  size_t capacity = 0;
};

// Makes room for `capacity` bytes in all, keeping those read.
void reserve(input_buffer& in, size_t capacity) {
  if (capacity <= in.capacity) return;
  std::unique_ptr<uint8_t[]> bigger(new uint8_t[capacity]);
  if (in.size > 0) std::memcpy(bigger.get(), in.bytes.get(), in.size);
  in.bytes = std::move(bigger);
  in.capacity = capacity;
}

// Room for the rest of a regular file: its size from fstat, plus the byte
// that finds the end. Nothing for other inputs, whose size is unknown.
void reserve_for_file(int fd, input_buffer& in, size_t limit) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return;
  reserve(in, std::min(uint64_t(st.st_size), uint64_t(limit)) + 1);
}

// Reads from fd until end of file. Reads one byte more than `limit` allows,
// so that an input beyond it is noticed; `over_limit` is then set.
failure read_to_end(int fd, const std::string& path, size_t limit, input_buffer& in, bool& over_limit) {
  over_limit = false;
  for (;;) {
    if (in.size > limit) {
      over_limit = true;
      return {};
    }
    if (in.size == in.capacity) reserve(in, std::min(limit + 1, std::max(in.size + 65536, 2 * in.size)));
    const size_t want = std::min(in.capacity - in.size, limit + 1 - in.size);
    const ssize_t got = ::read(fd, in.bytes.get() + in.size, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read", path, false, errno);
    }
    if (got == 0) return {};
    in.size += size_t(got);
  }
}

failure write_all(int fd, const uint8_t* data, size_t size, const std::string& path) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, std::min(size, size_t(1) << 30));
    if (put < 0) {
      if (errno == EINTR) continue;
      return fail("write", path, true, errno);
    }
    data += put;
    size -= size_t(put);
  }
  return {};
}

failure write_output(const std::string& path, const uint8_t* data, size_t size) {
  if (path == "-") return write_all(STDOUT_FILENO, data, size, path);

  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail("open", path, true, errno);
    failure f = write_all(fd, data, size, path);
    if (::close(fd) != 0 && f.message.empty()) f = fail("write", path, true, errno);
    return f;
  }

  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = dir + (dir == "/" ? "" : "/") + "." + base + ".lzhuf-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail("create", path, true, errno);

  const mode_t mask = ::umask(0);
  ::umask(mask);
  failure f;
  if (::fchmod(fd, 0666 & ~mask) != 0) f = fail("create", path, true, errno);
  if (f.message.empty()) f = write_all(fd, data, size, path);
  if (::close(fd) != 0 && f.message.empty()) f = fail("write", path, true, errno);
  if (f.message.empty() && ::rename(temp.c_str(), path.c_str()) != 0) f = fail("replace", path, true, errno);
  if (!f.message.empty()) ::unlink(temp.c_str());
  return f;
}

failure run(bool compressing, const std::string& in_path, const std::string& out_path) {
  int fd = STDIN_FILENO;
  if (in_path != "-") {
    fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open", in_path, false, errno);
  }
  struct closer {
    int fd;
    ~closer() {
      if (fd != STDIN_FILENO) ::close(fd);
    }
  } close_input{fd};

  input_buffer input;
  bool over_limit = false;
  auto state = std::make_unique<lzhuf_state>();

  if (compressing) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) > SIZE_LIMIT)
      return too_large(in_path);
    reserve_for_file(fd, input, SIZE_LIMIT);
    failure f = read_to_end(fd, in_path, SIZE_LIMIT, input, over_limit);
    if (!f.message.empty()) return f;
    if (over_limit) return too_large(in_path);
    const size_t bound = lzhuf_compress_bound(input.size);
    if (bound == 0) return out_of_memory();
    std::unique_ptr<uint8_t[]> stream(new uint8_t[bound]);
    const size_t size = lzhuf_compress(*state, input.bytes.get(), input.size, stream.get());
    return write_output(out_path, stream.get(), size);
  }

  // The header first: a declared length beyond the limit is refused before
  // the rest of the input is read or any room made for it or the output.
  reserve(input, 4);
  failure f = read_to_end(fd, in_path, 3, input, over_limit);
  if (!f.message.empty()) return f;
  const uint32_t declared = lzhuf_expanded_length(input.bytes.get(), input.size);
  if (declared > SIZE_LIMIT)
    return failure{display_name(in_path, false) + " declares " + std::to_string(declared) +
                   " bytes; expand produces at most 1 GiB"};
  if (over_limit) {
    // Room for the whole file at once, header included.
    reserve_for_file(fd, input, SIZE_MAX - 1);
    f = read_to_end(fd, in_path, SIZE_MAX - 1, input, over_limit);
    if (!f.message.empty()) return f;
  }
  std::unique_ptr<uint8_t[]> output(new uint8_t[declared]);
  lzhuf_expand(*state, input.bytes.get(), input.size, output.get());
  f = write_output(out_path, output.get(), declared);
  if (!f.message.empty()) return f;
  // A stream whose codes ran past its end had the missing bits read as
  // zero: OUT holds the declared length, but not what was compressed.
  const uint64_t needed = lzhuf_bytes_needed(*state);
  if (needed > input.size) {
    f.message = display_name(in_path, false) + " ends before its declared length: " + std::to_string(input.size) +
                (input.size == 1 ? " byte" : " bytes") + ", its codes need " + std::to_string(needed) +
                "; the missing bits were read as zero";
    f.short_stream = true;
  }
  return f;
}

// Prints the help or the version on standard output. 0, or 2 after one
// line on standard error when it cannot be written.
int print_text(const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) return 0;
  const int cause = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "lzhuf: error writing standard output: %s\n", std::strerror(cause));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0))
    return print_text(USAGE);
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    return print_text(std::string("lzhuf ") + ZOR_VERSION + "\nLicense: MIT\n");
  const bool compressing = argc == 4 && std::strcmp(argv[1], "compress") == 0;
  const bool expanding = argc == 4 && std::strcmp(argv[1], "expand") == 0;
  if (!compressing && !expanding) {
    std::fputs(USAGE, stderr);
    return 1;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a closed pipe is reported like any write failure
  failure f;
  try {
    f = run(compressing, argv[2], argv[3]);
  } catch (const std::bad_alloc&) {
    // Every buffer is had before OUT is touched, so nothing is left behind.
    f = out_of_memory();
  }
  if (!f.message.empty()) {
    std::fprintf(stderr, "lzhuf: %s\n", f.message.c_str());
    return f.out_of_memory ? 2 : f.short_stream ? 3 : 1;
  }
  return 0;
}
