// The fault seam of the file layer, compiled into test builds only (the
// library zor_msgbase_fault and the binary zor2file_fault). The file layer
// calls fault_allow before each operation and fault_done after it; the
// seam may trace the operation, fail it, or stop or kill the process once
// it is done, as the environment says:
//
//   ZOR_FAULT_TRACE=path   one line per operation appended to path:
//                          "<op> <file>" (read and write: "read <file>
//                          <bytes>", the bytes the system call moved, -1
//                          when it failed;
//                          an open that failed: "open <path> failed"; one
//                          the plan failed: "failed <op> <file>"), <file>
//                          the full path the descriptor refers to.
//   ZOR_FAULT_RECORD=path  every operation that changes what a power cut
//                          may keep, appended to path in the order done
//                          (see the record format below).
//   ZOR_FAULT_PLAN=rules   comma-separated rules "action:op:name:n":
//     action  fail (the operation is not done and fails with EIO),
//             kill (SIGKILL once it is done), stop (SIGSTOP once it is done);
//             "tear:write:name:n:keep" writes only the first keep bytes of
//             that write's system call ("page": up to the last page
//             boundary of the file it crosses) and then kills;
//             "short:write:name:n:keep" the same without the kill (the
//             write goes on with its next system call);
//     op      open, read, write, sync, close, lock, truncate, remove,
//             stat, or * for any;
//     name    the file's last path component, or * for any file;
//     n       the n-th operation the rule matches (from 1), or * for each.
//
// Operations are numbered from 1 in the order the seam sees them, every one
// counting (reads and stats too, and one the plan failed): operation k is
// the k-th line of the trace, and with no fail rule "kill:*:*:k" kills just
// after it. Each record of ZOR_FAULT_RECORD starts with that number k and
// names files by inode (as fstat tells) and full path:
//
//   "k write <ino> <offset> <n> <path>\n" then the n bytes, then "\n"
//                          one write system call that moved bytes, at the
//                          file offset they went to (not logged where the
//                          file has no offsets: a pipe, a device);
//   "k truncate <ino> <length> <path>\n"   a truncate that was done;
//   "k sync <ino> f|d <path>\n"            a sync that succeeded, of a file
//                          (f) or a directory (d);
//   "k create <ino> <path>\n"              an open that made the file;
//   "k remove <path>\n"                    a name removed (or found gone).
//
// The path comes last so that it may hold spaces.
#pragma once

#include <cstddef>
#include <cstdint>

enum class fault_op { open, read, write, sync, close, lock, truncate, remove, stat };

// Before an operation on path (open) or fd (the others). False: the
// operation is not done, and errno is set for the failure to report.
bool fault_allow(fault_op op, int fd, const char* path);

// After an operation that was allowed; bytes is the count moved (write),
// the new length (truncate, -1 when it failed), 1 for an open that created
// the file, and 0 for a sync or remove that succeeded (-1 when it failed).
void fault_done(fault_op op, int fd, const char* path, long bytes);

// Before each write system call: how many of want bytes it may move.
size_t fault_write_size(int fd, size_t want);

// After each system call of a write that moved bytes: the bytes and the
// file offset they went to (-1 where the file has no offsets).
void fault_wrote(int fd, const void* data, size_t n, int64_t offset);
