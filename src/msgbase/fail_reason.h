// Why an operation on a file failed, for the line that follows a message:
// "zor2file: PATH: REASON".
//
// A message such as "Error opening PTR file, X" says what the run could not
// do; the reason says why, so that a sysop can tell a missing file from a
// permission from a lock. It is either the system's error (errno, in the
// words of the C locale, whatever the user's locale: the line reads the same
// in every log and in every bug report) or one of the run's own refusals,
// each with one fixed text (reason_text; a line too long names its line and
// the most a line may hold, "line 2 is longer than 4095 bytes"). The
// reason is taken where the failure is detected, with the path of the file
// concerned, and travels in the failure's result record to the one place
// that prints it.
//
// Invariant: kind is none exactly when there is nothing to say (error 0 with
// kind system is never stored: an error number of 0 tells nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class reason_kind : uint8_t {
  none,
  system,        // error: the errno of the failed call
  not_regular,   // "not a regular file": a FIFO, a device or a socket where a file belongs
  locked,        // "locked by another run": the pointer file's lock is held
  base_file,     // "is a file of the message base"
  control_file,  // "is the control file"
  ptr_file,      // "is the pointer file"
  journal_file,  // "is the pointer file's journal"
  replaced,      // "renamed or replaced while the run held it"
  changed,       // "changed while the run read it"
  appended,      // "appended to by another program while the run wrote it"
  not_journaled, // "is not the one the journal names": a killed run wrote elsewhere
  block_device,  // "is a block device": the output, which is never written from byte 0 of a disk
  long_line,     // "line N is longer than M bytes": a text file's line too long to take
  // Where the run is, not what failed: the message that bad data in the
  // base (or memory running out) stopped at, so that it can be looked at
  // with zorinfo and passed with --skip. They use msg and record.
  at_message,      // "message MSG, index record RECORD"
  stops_at,        // "the export stops at message MSG, index record RECORD"
  // The refusals of --skip.
  journal_counts,  // "holds a record of a killed run that counts: a run recovers it first"
  nothing_stops,   // "no message stops the export"
  exported_first,  // "a run exports message BEFORE before message MSG stops it"
};

struct fail_reason {
  reason_kind kind = reason_kind::none;
  int error = 0;     // with kind system
  std::string path;  // the file concerned
  int line = 0;      // with kind long_line: the line, counted from 1,
  size_t limit = 0;  // and the most bytes a line may hold
  uint32_t msg = 0;      // a message number (at_message, stops_at, exported_first)
  uint64_t record = 0;   // its index record, counted from 0 (at_message, stops_at)
  uint32_t before = 0;   // the message exported before it (exported_first)
  bool any() const { return kind != reason_kind::none; }
};

// The system's error at path; nothing when error is 0.
fail_reason reason_errno(std::string path, int error);
// One of the refusals at path.
fail_reason reason_refused(reason_kind kind, std::string path);
// Line line (from 1) of the text file at path is longer than limit bytes.
fail_reason reason_long_line(std::string path, int line, size_t limit);
// at_message or stops_at: message msg, read from index record record, whose
// bytes in the file at path stopped the walk.
fail_reason reason_at_message(reason_kind kind, std::string path, uint32_t msg, uint64_t record);

// The words of the reason: the C locale's text of the error, or the
// refusal's fixed text; empty for none.
std::string reason_text(const fail_reason& r);

// The C locale's text of an error number ("Permission denied").
std::string system_error_text(int error);

// "PROGRAM: PATH: REASON\n", or empty when there is no reason. The path's
// invisible bytes are shown escaped (visible_text.h).
std::string reason_line(std::string_view program, const fail_reason& r);
