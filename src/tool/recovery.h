// Recovery at the start of a run: what a run that was killed, or lost
// power, left in the output past its pending record's length is sorted into
// whole messages, which are counted, and a fragment after them, which is
// cut off; then the count is committed and the record settled before
// anything is appended (commit.h, step 2, has the order and what a crash at
// each step leaves). The cut never lengthens the file and never takes bytes
// the replay did not compare: the length is taken again just before it (a
// file grown since keeps the fragment, uncut), and recovery starts over
// from its open (at most RECOVERY_TRIES times, recovery.cpp) when the file
// shrank, a read of the replay came up short, or out_path moved on
// meanwhile. Only a copy-and-truncate without the lock between that look
// and the cut is not seen.
//
// The replay is the export's own walk (replay_messages), comparing instead
// of writing, so what counts as a message's bytes is decided in one place.
#pragma once

#include <string>
#include <string_view>

#include "commit.h"
#include "export.h"
#include "journal.h"

// Where a journal stands with a run that read last_msg from the pointer file.
enum class journal_standing : uint8_t {
  absent,            // no journal
  not_a_record,      // not a regular file, cut short, zeros, or its checksum fails
  pointer_made_now,  // the pointer file did not exist: the record is settled at once
  settled,           // nothing past the pointer counts
  other_pointer,     // pending, for another pointer file
  other_last_msg,    // pending, at another last_msg than the pointer holds
  counts,
};

journal_standing judge_journal(journal_found found, const journal_rec& j, const file_identity& ptr_now,
                               bool ptr_created, uint32_t last_msg);

// What the next run will do with a journal, found without changing or
// locking anything (zorinfo).
struct recovery_forecast {
  journal_standing standing = journal_standing::absent;
  bool unreadable = false;  // the next run stops: the journal cannot be read
  int error = 0;
  journal_rec journal;
};
void forecast_recovery(const std::string& ptr_path, uint32_t last_msg, recovery_forecast& f);

// Runs after the pointer and the journal are read and before anything is
// appended: a record that counts is acted on. Leaves rf.out open and locked
// when it opened the output. On failure the message is in the result (and
// rf may be abandoned).
base_status recover(run_files& rf, const std::string& base_path, std::string_view to_name);
