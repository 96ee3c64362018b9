// File access for the export tool and its readers, over POSIX descriptors.
//
// Every read, write and sync of the tool goes through these functions, so
// that short transfers and EINTR are handled in one place: a read returns
// fewer bytes than asked only at the end of the file (or, for the
// file_read_some forms, after one system call), a write succeeds only when
// every byte went out. Files are plain descriptors; callers close them
// with file_close on every path. A call that fails (false or -1) leaves
// errno as the failed system call set it, for the reason a message gives
// (0 when no call failed: a write that moved no byte).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// How a file is opened: the access, and whether it may be created.
enum class file_access { read_only, read_write, read_write_append };

struct file_open_result {
  int fd = -1;         // -1 when the open failed
  int error = 0;       // errno of the failure
  bool created = false;  // the file did not exist and this open made it
  int64_t length = -1;   // the file's length when it was opened
  bool not_regular = false;  // file_open_regular: a FIFO, a device or a socket
};

// Opens the regular file path for the given access. With create, a missing
// file is made as an ordinary file, mode 0666 less the umask. Only a regular
// file is kept (a symbolic link to one counts): a directory is refused
// (EISDIR), a FIFO, a device or a socket with not_regular, found by a look
// before the open so that such a file is not even opened, and by the
// descriptor after it; the open does not wait (O_NONBLOCK, cleared once the
// file is known to be regular), so a FIFO swapped in between cannot hang it.
// A symbolic
// link whose target is missing is never created through (ENOENT): behind a
// link a missing file is a disk not mounted. A name that comes and goes
// between the plain open and the exclusive create is tried again
// OPEN_RETRIES times, then reported as the open's failure.
file_open_result file_open(const std::string& path, file_access access, bool create);

constexpr int OPEN_RETRIES = 3;

// Makes path as a new, empty regular file opened for reading and writing
// (O_CREAT | O_EXCL | O_NOFOLLOW): a name already there, a symbolic link
// included, fails with EEXIST and is left alone.
file_open_result file_create_new(const std::string& path);


// Opens an existing file for the given access and keeps it only when it is
// a regular file (a symbolic link to one counts, unless follow_links is
// false: then a link fails with ELOOP): a FIFO, a device or a socket is
// closed again and reported with not_regular, a directory with EISDIR,
// before a byte of it is read. The open does not wait (O_NONBLOCK, cleared
// once the file is known to be regular), so a FIFO without a writer cannot
// hang it.
file_open_result file_open_regular(const std::string& path, file_access access, bool follow_links = true);

// Closes fd; false when the close reported an error. -1 is accepted.
bool file_close(int fd);

// Reads up to count bytes from fd's position (or at offset for the
// positioned form), retrying until count bytes have come or the file ends.
// Returns the bytes read, or -1 when a read failed.
ssize_t file_read(int fd, void* buf, size_t count);
ssize_t file_read_at(int fd, void* buf, size_t count, uint64_t offset);

// One read of up to count bytes: a single system call unless a signal
// interrupts it. Fewer bytes than asked do not mean that the file ends; 0
// does. For buffers that are filled with what the file holds and read
// again when that is not enough. Returns the bytes read, or -1.
ssize_t file_read_some(int fd, void* buf, size_t count);
ssize_t file_read_some_at(int fd, void* buf, size_t count, uint64_t offset);

// Writes every byte; false on any failure, a short write included.
bool file_write(int fd, const void* buf, size_t count);
bool file_write_at(int fd, const void* buf, size_t count, uint64_t offset);

// Length of the file in bytes, or -1.
int64_t file_length(int fd);

// Where the file ends as its descriptor sees it (a seek to the end), or -1
// where it has no positions.
int64_t file_end(int fd);

// Flushes the file's data to its device. A file that cannot be synced (a
// pipe, a character device) counts as synced.
bool file_sync(int fd);

// The directory part of path (up to its last slash, or "." without one)
// and the name after it.
std::string path_dir(const std::string& path);
std::string path_base(const std::string& path);

// Takes an exclusive lock on the whole file without waiting; false when
// another open file description holds one.
bool file_lock_exclusive(int fd);

// Takes an exclusive lock on the whole file, waiting while another open
// file description holds one; false when the lock cannot be had at all.
bool file_lock_exclusive_wait(int fd);

// What one statx of a file tells: enough to know it again. The birth time
// is there only where the file system records it; the device number is
// good within one run only (it can change at the next mount).
struct file_identity {
  bool ok = false;  // false: the file could not be examined (error says why)
  int error = 0;
  uint64_t dev = 0;
  uint64_t ino = 0;
  bool has_btime = false;
  int64_t btime_sec = 0;
  uint32_t btime_nsec = 0;
  bool regular = false;
  bool directory = false;
  bool block_device = false;
  bool fifo = false;
  bool link = false;    // file_stat_name only: the name is a symbolic link
  unsigned type = 0;    // the S_IFMT bits of the mode
  int64_t size = 0;
  uint64_t nlink = 0;   // 0: the file has no name left (removed, or replaced by a rename)
};

// The identity of the file path names (symbolic links followed), or of fd.
file_identity file_stat_path(const std::string& path);
file_identity file_stat_fd(int fd);

// The same file within one run: device and inode, and the birth time where
// both have one.
bool same_file(const file_identity& a, const file_identity& b);

// Syncs the directory that holds path (its part up to the last slash, or
// the current directory), so that a newly created entry survives a crash.
// With synced given, it is set to the identity of the directory synced.
bool file_sync_parent_dir(const std::string& path, file_identity* synced = nullptr);

// Opens a directory for syncing it later (file_sync on the descriptor).
file_open_result file_open_directory(const std::string& path);

// The identity of the name itself: a symbolic link is not followed (link
// is set for one).
file_identity file_stat_name(const std::string& path);

// Where a path leads: the look the output's open takes before it opens.
// Symbolic links are followed as the kernel follows them, relative targets
// from the link's own directory, up to the final target, which may not
// exist yet when its directory does.
struct path_target {
  bool ok = false;      // false: error says why (ELOOP, ENOENT for a missing
                        // directory, EACCES, ...)
  int error = 0;
  std::string path;     // the final target: a name to make, or a regular
                        // file reached through the links; anything else:
                        // the path as given
  bool exists = false;
  file_identity id;     // the target, when it exists
  file_identity dir;    // the directory of path (a regular file or a name to make)
};
path_target file_find_target(const std::string& path);

// Opens the output at path for appending as a shell's ">>" does, through
// symbolic links: a target that does not exist is made (with create) when
// its directory exists; an existing regular file is opened for reading and
// writing; anything else (a pipe, a device) for writing only, without
// waiting for a reader (a FIFO with none fails with ENXIO), then blocking
// again. The descriptor must be the file the look found (its type, and for
// an existing file its identity), else the look and the open are tried
// again, OPEN_RETRIES times. target is the look that held.
file_open_result file_open_append(const std::string& path, bool create, path_target& target);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so
// that no file the run opens becomes standard input, output or error.
void file_fill_standard_descriptors();

// What a program of the tool does before anything else: the standard
// descriptors filled (above), and a write to a pipe whose reader went away
// made a failed write (EPIPE) instead of the end of the process, so that
// the failure is reported like any other.
void process_start();

// The identity of the file a stream writes to (not ok for a null stream or
// one without a descriptor).
file_identity file_stat_stream(std::FILE* stream);

// What this user (by its effective ids) may do with path, asked without
// opening it: 0 when allowed, else the error an open would meet (EACCES,
// ENOENT, EROFS, ...).
enum class file_use {
  read_write,  // open the file for reading and writing
  write,       // open the file for writing
  create_in,   // make a file in the directory path
};
int file_access_error(const std::string& path, file_use use);

// Whether another open file holds the exclusive lock of file_lock_exclusive
// on path now, found without taking it (from the system's table of locks);
// false when that cannot be told.
bool file_lock_held(const std::string& path);

// Cuts the file to length bytes; false (errno set) when refused or failed.
bool file_truncate(int fd, uint64_t length);

// Removes the name path; an empty directory there is removed too. A name
// that is already gone counts as removed.
bool file_remove(const std::string& path);

// One append: every byte is written at the file's end, in one or more
// system calls. Where the descriptor has positions (a regular file), the
// offsets tell where the bytes went: first_start is where the first call
// began, last_end where the last one ended, and contiguous says whether
// each call began where the one before it ended. On failure the fields
// describe the bytes that did go out.
struct append_result {
  bool ok = false;
  bool positioned = false;  // the offsets below are known
  bool contiguous = true;
  uint64_t written = 0;
  uint64_t in_order = 0;  // bytes of the calls before the first that did not
                          // begin where the one before it ended
  uint64_t first_start = 0;
  uint64_t last_start = 0;  // where the last call began
  uint64_t last_end = 0;
};
append_result file_append(int fd, const void* buf, size_t count);
