// The output file of one run: opened once, at the first look the run takes
// at it, locked with an exclusive flock until the run ends, and appended to
// through that one descriptor.
//
// The lock is waited for: runs for other names that write the same file
// append one after the other, and a consumer that holds a flock on the file
// (to rotate it) makes the run wait until it lets go. Nothing here knows of
// the pointer or the journal; journal.cpp decides when to look, write, take
// back and sync.
//
// The open follows symbolic links as a shell's ">>" does (file_open_append):
// a link whose target is missing makes the target, and the directory that
// must be synced for a file this run made is the target's, kept in target.
// A pipe or a device is opened for writing only, so that a reader that goes
// away ends the run with EPIPE (SIGPIPE is ignored, main.cpp).
//
// Invariants: fd >= 0 only with the lock held; end is where this run's last
// append ended (0 before the first); id is what the descriptor was when it
// was opened, for telling whether out_path still names it; target is the
// final target out_path led to at that open.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase.h"
#include "platform.h"

struct output_file {
  std::string path;       // out_path as the control file gave it
  std::string target;     // where path led at the open, links followed
  int fd = -1;
  file_identity id;       // the open file, as found when it was opened
  bool created = false;   // this run made the file: its directory needs a sync
  uint64_t end = 0;       // where this run's last append ended
  bool wrote = false;     // this run has appended to it
};

enum class output_open_outcome : uint8_t { opened, missing, failed, lock_failed };

// Opens path for appending (creating it, or a link's missing target, when
// create is set) and waits for its lock. missing: no such file and create
// unset.
output_open_outcome output_open(output_file& out, bool create);

// What a look at out_path says of the open file.
enum class output_look : uint8_t {
  same,      // out_path names it, and it is not shorter than this run's last append left it
  replaced,  // out_path names another file, or none (renamed, removed or replaced)
  cut,       // a regular file cut short since this run's last append
};
output_look output_check(const output_file& out);

// A regular file: one whose bytes can be taken back, compared and cut.
inline bool output_regular(const output_file& out) { return out.id.regular; }

// Appends the bytes at the file's end in one write, keeping end up to date.
// The result tells where the bytes went, for a take-back.
append_result output_append(output_file& out, const void* data, size_t n);

// Where one message's appends went: the span it may be taken back to.
struct output_span {
  bool any = false;        // some byte went out
  bool contiguous = true;  // each append began where the one before it ended
  uint64_t start = 0;      // where its first append began
  uint64_t end = 0;        // where its last append ended
};
void output_span_add(output_span& span, const append_result& a);

// Takes back a failed message's bytes: only when each append began where
// the one before it ended and the file still ends where the last one did,
// so that nothing another program appended is ever cut. True when the
// bytes were cut off.
bool output_take_back(output_file& out, const output_span& span);

// Flushes the file's bytes to its device, and the directory of its final
// target when this run created it.
bool output_sync(const output_file& out);

void output_close(output_file& out);
