// The output file of one run: opened once, at the first look the run takes
// at it, locked with an exclusive flock until the run ends, and appended to
// through that one descriptor.
//
// The lock is waited for: runs for other names that write the same file
// append one after the other, and a consumer that holds a flock on the file
// (to rotate it) makes the run wait until it lets go. Such a consumer may
// rename or replace the file while the run waits, so the open and the lock
// are two steps here, and journal.cpp looks at out_path once the lock is
// granted (lock, then look). Nothing here knows of the pointer or the
// journal; journal.cpp decides when to look, write, take back and sync.
//
// Every cut of the output (the take-back of a failed write, recovery's cut
// of a fragment) goes through output_cut_if_ends_at: the length is taken
// again just before the cut, and the file is cut only when it still ends
// where the caller expects, so a cut never lengthens a file and never takes
// bytes another program appended.
//
// Invariants: fd >= 0 only with the lock held (output_open leaves it
// unlocked until output_lock); end is where this run's last append ended (0
// before the first); id is what the descriptor was when its lock was
// granted, for telling whether out_path still names it.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase.h"
#include "platform.h"

struct output_file {
  std::string path;       // out_path as the control file gave it
  int fd = -1;
  file_identity id;       // the open file, as found when it was opened
  bool created = false;   // this run made the file: its directory needs a sync
  uint64_t end = 0;       // where this run's last append ended
  bool wrote = false;     // this run has appended to it
};

enum class output_open_outcome : uint8_t { opened, missing, failed, lock_failed };

// Opens path for appending (creating it when create is set and it is
// missing), without the lock yet. missing: no such file and create unset.
output_open_outcome output_open(output_file& out, bool create);

// Waits for the lock of the file output_open opened, then takes its
// identity (and length) afresh. False when the lock cannot be had.
bool output_lock(output_file& out);

// Whether out_path still names the open file.
bool output_named(const output_file& out);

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

// Whether the file, as its descriptor sees it, ends at end.
bool output_ends_at(const output_file& out, uint64_t end);

// What a look just before a cut says of the file's end, against the end the
// caller expects.
enum class end_look : uint8_t {
  as_expected,  // it ends there
  longer,       // someone appended: nothing may be cut
  shorter,      // someone cut it: a cut now would lengthen it
  unknown,      // its end cannot be found
};

// Cuts the file to length when, looked at just before, it still ends at
// expected_end. The look is returned; as_expected with cut false: the cut
// itself was refused (an append-only file), and the bytes stay.
struct cut_result {
  end_look look = end_look::unknown;
  bool cut = false;
};
cut_result output_cut_if_ends_at(output_file& out, uint64_t expected_end, uint64_t length);

// Takes back a failed message's bytes: only when each append began where
// the one before it ended and the file still ends where the last one did,
// so that nothing another program appended is ever cut. True when the
// bytes were cut off.
bool output_take_back(output_file& out, const output_span& span);

// Flushes the file's bytes to its device, and its directory when this run
// created it.
bool output_sync(const output_file& out);

void output_close(output_file& out);
