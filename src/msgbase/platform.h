// File access for the export tool and its readers, over POSIX descriptors.
//
// Every read, write and sync of the tool goes through these functions, so
// that short transfers and EINTR are handled in one place: a read returns
// fewer bytes than asked only at the end of the file, a write succeeds only
// when every byte went out. Files are plain descriptors; callers close them
// with file_close on every path.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// How a file is opened: the access, and whether it may be created.
enum class file_access { read_only, read_write, read_write_append };

struct file_open_result {
  int fd = -1;         // -1 when the open failed
  int error = 0;       // errno of the failure
  bool created = false;  // the file did not exist and this open made it
  bool not_regular = false;  // file_open_regular: a FIFO, a device or a socket
};

// Opens path for the given access. With create, a missing file is made as an
// ordinary file, mode 0666 less the umask. A directory is refused (EISDIR),
// since every file the tool opens is read or written as bytes.
file_open_result file_open(const std::string& path, file_access access, bool create);

// Opens an existing file for the given access and keeps it only when it is
// a regular file (a symbolic link to one counts): a FIFO, a device or a
// socket is closed again and reported with not_regular, a directory with
// EISDIR, before a byte of it is read. The open does not wait (O_NONBLOCK, cleared once the
// file is known to be regular), so a FIFO without a writer cannot hang it.
file_open_result file_open_regular(const std::string& path, file_access access);

// Closes fd; false when the close reported an error. -1 is accepted.
bool file_close(int fd);

// Reads up to count bytes from fd's position (or at offset for the
// positioned form), retrying until count bytes have come or the file ends.
// Returns the bytes read, or -1 when a read failed.
ssize_t file_read(int fd, void* buf, size_t count);
ssize_t file_read_at(int fd, void* buf, size_t count, uint64_t offset);

// Writes every byte; false on any failure, a short write included.
bool file_write(int fd, const void* buf, size_t count);
bool file_write_at(int fd, const void* buf, size_t count, uint64_t offset);

// Length of the file in bytes, or -1.
int64_t file_length(int fd);

// Flushes the file's data to its device. A file that cannot be synced (a
// pipe, a character device) counts as synced.
bool file_sync(int fd);

// Opens path without creating it and syncs it: the way to make bytes that
// earlier opens appended durable. Does not wait on a FIFO.
bool file_sync_path(const std::string& path);

// Syncs the directory that holds path (its part up to the last slash, or
// the current directory), so that a newly created entry survives a crash.
bool file_sync_parent_dir(const std::string& path);

// Takes an exclusive lock on the whole file without waiting; false when
// another open file description holds one.
bool file_lock_exclusive(int fd);
