// The export: walks the index of a message base, selects the messages
// addressed to one name that are newer than the pointer, and appends each
// to the output file whole: its subject line, then each text body, each
// followed by CR LF.
//
// Every record read from the index ends one of four ways: passed over
// (number not above the pointer, or no dfields), rejected (a recipient
// field names someone else), exported, or failed. A failure stops the
// export and leaves nothing of its message in the output; the pointer then
// stays at the last message written in full.
//
// One walk serves three ends: the export, which appends the messages
// through the run's files; the replay of recovery, which compares them
// with what the output holds; and zorinfo, which gathers one in memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lzhuf.h"
#include "msgbase.h"
#include "journal.h"
#include "ptr_file.h"

constexpr uint32_t EXPAND_BLOCK_SIZE = 65535;
constexpr size_t SUBJECT_MAX = 255;

enum class record_outcome : uint8_t { passed_over, rejected, selected };

// What the header of one selected message says is to be written.
struct message_plan {
  index_rec rec;
  msg_header header;
  std::vector<dfield> dfields;
  std::string subject;
  std::vector<text_body> bodies;  // the text dfields, in dfield order
  std::vector<uint8_t> field_value;  // scratch of the header scan, its block reused from message to message
};

// Case folding of the recipient test: only a-z count as A-Z.
bool recipient_matches(std::string_view value, std::string_view to_name);

// Judges one index record against the pointer: reads its header, scans its
// fields and, for a selected message, checks every text dfield's metadata.
// On failure the status says why and outcome is meaningless.
base_status plan_message(base_files& base, const index_rec& rec, std::string_view to_name,
                         uint32_t last_msg, record_outcome& outcome, message_plan& plan);

// One header field as stored: its type and its value's bytes.
struct header_field {
  uint16_t type = 0;
  std::string value;
};

// A whole header, read for a look at the message rather than to export it.
struct message_view {
  // The subject as the export would write it, and the text dfields whose
  // checks passed, in dfield order.
  message_plan plan;
  // Every header field read, in header order, those of length 0 included.
  std::vector<header_field> fields;
  // One status per dfield, in dfield order; ok for a dfield that is not text.
  std::vector<base_status> dfield_checks;
};

// Reads the header of rec whatever its number and recipients: the fixed
// part, the dfields (also when dfield_count is 0), every header field, and
// checks the metadata of every text dfield as the export does. Returns the
// failure that stopped the header's reading, with what was read before it
// kept in view; the dfields' own failures are in view.dfield_checks.
base_status inspect_message(base_files& base, const index_rec& rec, message_view& view);

// Reads and expands the bodies of a planned message, appending the bytes to
// write (subject, CR LF, each body and CR LF) to out.
base_status load_message(base_files& base, const message_plan& plan, lzhuf_state& codec,
                         std::vector<uint8_t>& out);

// Bytes the decoder can consume while producing expanded bytes: a step of
// at most 35 bits makes at least one byte, and the bit reader fetches two
// bytes ahead. Reading more of a stream than this changes nothing.
constexpr uint64_t stream_bytes_needed(uint32_t expanded) {
  return 4 + (uint64_t{expanded} * 35 + 7) / 8 + 2;
}

// Exports every selected message of the base at base_path after
// rf.ptr.last_msg, through the run's files (journal.h): whole messages are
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
};

// Replays the selection against fd's bytes in [from, file_len). A failure of
// the base is returned as the export would meet it.
base_status replay_messages(const std::string& base_path, std::string_view to_name, uint32_t last_msg, int fd,
                            uint64_t from, uint64_t file_len, replay_result& r);
