// One output file of a run: opened at the run's first write (or by
// recovery), locked with an exclusive flock until the run ends, and
// appended to through that one descriptor. A run that finds the file
// rotated commits and starts over with a new one (commit.h, step 4).
//
// The lock is waited for: runs for other names that write the same file
// append one after the other, and a consumer that holds a flock on the file
// (to rotate it) makes the run wait until it lets go. Such a consumer may
// rename or replace the file while the run waits, so the open and the lock
// are two steps here, and commit.cpp looks at out_path once the lock is
// granted (lock, then look). Nothing here knows of the pointer or the
// journal; commit.cpp decides when to look, write, take back and sync.
//
// The open follows symbolic links as a shell's ">>" does (file_open_append):
// a link whose target is missing makes the target, and the directory whose
// sync makes the file's name durable is the target's (target, dir_path).
// A pipe or a device is opened for writing only, so that a reader that goes
// away ends the run with EPIPE (SIGPIPE is ignored, main.cpp), and
// non-blocking for the open only, so that a FIFO with no reader fails at
// once instead of holding the run.
//
// A regular file's name is on the disk only once its directory is synced:
// the directory that holds it is opened once the file is locked and looked
// at (a run that cannot open it appends nothing) and synced before the
// journal first names the file, unless a record names it already or the
// journal's own directory sync covers it (dir_synced). Pipes and devices
// have no directory step.
//
// Every cut of the output (the take-back of a failed write, recovery's cut
// of a fragment) goes through output_cut_if_ends_at: the length is taken
// again just before the cut, and the file is cut only when it still ends
// where the caller expects, so a cut never lengthens a file and never takes
// bytes another program appended before that look (what lands between the
// look and the cut is not seen).
//
// Invariants: fd >= 0 holds the lock, save between output_open and
// output_lock; end is where this run's next append must begin (the length
// the journal recorded, then where the last append ended); id is what the descriptor was when its lock was
// granted, for telling whether out_path still names it; target is the
// final target out_path led to at that open; a regular file open and
// looked at has dir_fd >= 0, the directory of dir_path as dir_id tells.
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
  bool created = false;   // this run made the file
  uint64_t end = 0;       // where this run's last append ended
  bool wrote = false;     // this run has appended to it
  // The directory that holds the file's final target (the one out_path
  // names; a link's target where links are followed).
  std::string dir_path;
  int dir_fd = -1;
  file_identity dir_id;
  bool dir_synced = false;  // synced since the file was opened
};

enum class output_open_outcome : uint8_t { opened, missing, failed, lock_failed };

// Opens path for appending (creating it, or a link's missing target, when
// create is set), without the lock yet. missing: no such file and create
// unset. On failure errno tells why.
output_open_outcome output_open(output_file& out, bool create);

// Waits for the lock of the file output_open opened, then takes its
// identity (and length) afresh. False when the lock cannot be had.
bool output_lock(output_file& out);

// Whether out_path still names the open file.
bool output_named(const output_file& out);

// Opens the directory of the open regular file's final target (dir_path,
// from target). False when it cannot be opened.
[[nodiscard]] bool output_open_dir(output_file& out);

// Syncs the output's directory unless it was synced since the file was
// opened; nothing for a pipe or a device. False also when dir_path no
// longer names that directory (errno 0 then: no call failed).
[[nodiscard]] bool output_sync_dir(output_file& out);

// Notes a sync of the directory dir (by identity) done elsewhere, with the
// file open: when it is the output's, its name is on the disk.
void output_dir_synced_as(output_file& out, const file_identity& dir);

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

// Flushes the file's bytes to its device, then its directory
// (output_sync_dir).
bool output_sync(output_file& out);

void output_close(output_file& out);
