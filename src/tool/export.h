// The export: walks the index of a message base, selects the messages
// addressed to one name that are newer than the pointer, and appends each
// to the output file whole: its subject line, then each text body, each
// followed by CR LF.
//
// Every record read from the index ends one of four ways: passed over
// (number not above the pointer, or no dfields), rejected (a recipient
// field names someone else), exported, or failed. A failure stops the
// export and leaves nothing of its message in the output; the pointer then
// stays at the last message written in full. A message larger than one
// write goes out in pieces; when a rotation of the output breaks it
// (commit.h, step 4) the walk stops, and the run that starts over writes it
// whole.
//
// The walk serves two sinks: the export, which gathers whole messages into
// writes appended through the run's files (commit.h), and the replay of
// recovery, which compares them with what the output holds. The bytes of
// each message come from its planning (message.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commit.h"
#include "msgbase.h"

// Exports every selected message of the base at base_path after
// rf.ptr.last_msg, through the run's files (commit.h): whole messages are
// gathered into writes; rf.ptr moves to the last message wholly written. A
// message that fails ends the walk after the whole ones before it are
// written; when that write fails too, also says so.
base_status export_messages(const std::string& base_path, std::string_view to_name, run_files& rf,
                            base_status& also);

// What the output holds from an offset on, compared with the bytes the
// export would write there for the selection after last_msg.
struct replay_result {
  uint64_t whole = 0;       // selected messages found whole, in order
  uint32_t last_whole = 0;  // the last of them (when whole > 0)
  uint64_t whole_end = 0;   // the offset where they end
  bool in_tail = false;     // a message that is not whole was met
  bool done = false;        // nothing more can change the verdict
  bool cut = false;         // the bytes from whole_end to the end may be cut:
                            // each is the export's byte there or zero, and
                            // they are no more than the messages' bytes
  bool short_read = false;  // a read came up short: the file shrank under
                            // the replay, whose verdict then says nothing
};

// A failure of bad data in the base (or memory running out) at one message
// gets the reason that names the message and its index record (counted from
// 0, as zorinfo list's REC) in the file it was met in, so that the sysop can
// look at it (zorinfo show) or pass it (--skip); any other failure, and one
// that has a reason already, is returned as it is.
base_status named_message(base_status st, const base_files& base, uint32_t msg_number, uint64_t record);

// Replays the selection against fd's bytes in [from, file_len). A failure of
// the base is returned as the export would meet it.
base_status replay_messages(const std::string& base_path, std::string_view to_name, uint32_t last_msg, int fd,
                            uint64_t from, uint64_t file_len, replay_result& r);

// Where a run with the pointer at last_msg stops now, found by the export's
// own walk with its bytes dropped: at the first message whose bad data (or
// memory running out) fails it, if any (stops; at is that failure, its
// reason at_message), and the selected messages it would write before that
// one. A failure that no message causes (a base file that cannot be opened)
// is returned.
struct stop_point {
  bool stops = false;
  base_status at;
  uint64_t selected = 0;        // messages written before the stop (or in all)
  uint32_t first_selected = 0;  // the first of them
};
base_status find_stop(const std::string& base_path, std::string_view to_name, uint32_t last_msg,
                      stop_point& p);
