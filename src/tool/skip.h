// zor2file --skip: moves a name's pointer past the message that stops its
// export, so that a message that stays damaged does not stop it for good.
//
// The move goes through the run's own pointer code (ptr_file.h) and its
// refusals: the pointer is opened and locked as a run does (a run under way
// holds the lock: "locked by another run"), a pointer that is a file of the
// base or the control file is refused, and the new value is written and
// synced by write_ptr, with the directory of a pointer file it made. Only
// the two number fields change; the flags and every byte after the first
// ten stay as they are.
//
// Refused (the pointer left as it is):
//   - while the journal holds a record of a killed run that counts: a run
//     recovers it first, counting the messages that run wrote, and then
//     stops at the damaged message again;
//   - unless --force: when the number is not the message a run stops at
//     now, found by the export's own walk (export.h, find_stop), so that
//     what stops a run and what --skip passes are decided in one place;
//     when no message stops a run; and when a run would export messages
//     before the one that stops it (skipping would pass those too).
// With --force the base is not read: the number is the sysop's.
//
// A pending record of the journal that does not count now but would count
// against the new value (a pointer set back by hand, or made anew) is
// settled first, so that the move never brings back a killed run's record:
// pointer synced, record settled and synced, then the new value written.
// A crash between the two leaves a settled record and the old value.
#pragma once

#include <cstdint>
#include <string>

#include "control.h"
#include "fail_reason.h"
#include "platform.h"
#include "refusal.h"

struct skip_request {
  uint32_t number = 0;
  bool force = false;
  std::string ctlfile;
};

// Reads "--skip NUMBER [--force] ctlfile" from the argument vector (argv[1]
// is "--skip"). False for anything else: a missing or extra argument, a
// NUMBER that is not a decimal message number (0 to 4294967295).
[[nodiscard]] bool parse_skip(int argc, char** argv, skip_request& out);

// The syntax message of --skip, as the tool's own.
extern const char SKIP_SYNTAX[];

// A refusal or failure: the message as printed on standard output and the
// reason line's reason. ok when the pointer was moved.
struct [[nodiscard]] skip_status {
  std::string message;
  fail_reason why;
  bool ok() const { return message.empty(); }
};

// Moves the pointer of the name in settings (the control file read from
// req.ctlfile, its identity ctl_id, own the run's own files) to req.number.
skip_status skip_message(const control_settings& settings, const skip_request& req,
                         const file_identity& ctl_id, const own_files& own);
