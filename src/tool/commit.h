// The commit: how a run makes every message reach the output exactly once,
// whole, across crashes, kills and power cuts. Here are the steps over the
// run's files (run_files) that keep output, pointer and journal in
// agreement; the journal's record and file are journal.h's, the output's
// open, appends and cuts output.h's, the pointer's record ptr_file.h's.
//
// The pointer says which messages are in the output; the output is appended
// to before the pointer can say so. The journal closes the gap: one record
// of fixed size, written in place beside the pointer file and only while the
// run holds the pointer file's lock, in one of three states:
//   no record  no file, or one short, zeros, or failing its checksum;
//   pending    this pointer file, the last_msg it held, the output and its
//              directory (by identity), and the output's length after the
//              run's lock and look: every byte past that length may be a
//              message the pointer does not count yet;
//   settled    nothing past the pointer counts; it names the last_msg the
//              pointer was synced with, and the output and directory then.
// Invariants:
//   I1. Only a pending record counts, and only while its pointer file holds
//       the last_msg it names. No file time is compared, no path: a pointer
//       set back by hand (in place, to any value, or restored by `cp -p`)
//       exports again from there.
//   I2. A pending record is written and synced before the first append it
//       covers, and only once the pointer's last_msg and name are durable.
//   I3. A record is settled only after the pointer's fsync returned; so a
//       settled record naming the value read proves that value durable.
//   I4. A record names only an output whose name is durable, so a record
//       naming the file out_path names now proves its directory synced.
//   I5. The run writes only into a descriptor it has compared with its own
//       files (each base file in either case of extension, the control
//       file, the pointer, the journal) after the open, and counts nothing
//       in a file whose descriptor shows it unlinked.
//
// Every open of the output is "lock, then look": out_path is opened, the
// descriptor compared with the run's own files (refusal.h), its flock waited
// for, and once it is granted out_path looked at again; when it no longer
// names the file locked, the file is closed and opened again, at most
// OUTPUT_OPEN_TRIES times, then "Error opening output file".
//
// A run, in order (each step only after the one before it succeeded):
//   1. Lock the pointer file and read its record (ptr_file.h); open and read
//      the journal. A journal that cannot be opened or read, or a pointer
//      whose identity cannot be taken: "Error processing PTR file", exit 2,
//      nothing written. A name there that is a link or not a regular file
//      is no record, removed when the run writes one, never followed. A
//      pointer file this run made settles a record it finds at once (synced),
//      before the pointer can be durable, so a pointer made anew with the
//      old inode never revives it.
//   2. Recovery (recovery.h), when the record counts (I1). First the
//      journal's directory is synced: a run killed before 3d's directory
//      sync left the names it made there in the page cache only. The output's
//      directory, or the output opened, is not the one the record names
//      (a disk not mounted): "Error opening output file", exit 2, nothing
//      changed. The output named, longer than recorded: the replay counts
//      the whole messages past the recorded length and cuts a fragment after
//      them (only bytes each the export's or zero, no more than the
//      messages'); the output is synced, the pointer written and synced past
//      the last whole message, the record settled. The output removed,
//      replaced, or not longer: nothing counts, the record is settled.
//   3. Before the first append to a regular output (a pipe or a device has
//      no record and no directory step: only the appends and 5b):
//        a. the output opened as a shell's ">>" opens it; its length taken;
//        b. the pointer synced, unless a settled record names the value read
//           (I3); a pointer file this run made needs its name synced instead
//           (its data may be lost: a file short or zeros reads as 0, the
//           value the record names);
//        c. the output's directory synced, unless a record names the file
//           out_path names now (I4), or the journal is made new in that
//           same directory (its directory sync covers both);
//        d. the pending record written in place and synced (or made new, or
//           written into a file that held no record and may be a killed
//           run's unsynced one: synced, and its directory, whose sync makes
//           the pointer's and the output's names durable when they are
//           there too).
//   4. The messages are appended, several whole ones per write; a message
//      larger than one write goes out in pieces. Every write is judged the
//      same way: it is in place when each of its system calls began where
//      the one before it ended, the first where this run's last one ended
//      (the descriptor's offset after each); a write to a pipe or a device
//      when all of its bytes were accepted. A message counts when every byte
//      of it went in place. Before every write but the first after an open,
//      out_path is looked at once: when it names another file or none
//      (renamed, removed, replaced) or the file is shorter than this run
//      left it, the run commits what it wrote (step 5) and starts over from
//      step 1, at most RUN_TRIES times in a row without counting a message,
//      then "Error writing output file". A message in pieces broken by the
//      change does not count; the run that starts over writes it whole (its
//      head stays in the old file).
//      After a write that failed or went out of place, the messages wholly
//      in place before the break count, the bytes after them are taken back
//      where the file still ends where the last call ended (the only look at
//      the file's end), and the run stops: "Error writing output file".
//   5. The end of a run that appended, cut or took back:
//        a. the output synced and closed (a close that fails counts as a
//           failed sync); a descriptor that shows the file unlinked counts
//           nothing written to it, and the run starts over (I5);
//        b. the pointer written and synced;
//        c. the record settled (written in place and synced).
//      A run that appended nothing writes nothing and syncs nothing: its
//      bytes would be the same, and a pointer a killed run wrote but did not
//      sync is covered by the pending record on the disk (I2, I3).
//      When the output cannot be synced, this run's bytes past the recorded
//      length are taken back (when all went there in place and the file
//      ends where the last did), the record settled with the pointer as it
//      was, and the run stops: the next run writes those messages once, or,
//      where the take-back was refused, again after them.
//
// zor2file --skip moves the pointer alone, under the same lock, and never
// appends: refused while a record counts (I1); a pending record that would
// count against the new value is settled first (after the pointer's sync,
// I3); then the value is written and synced. skip.h has it in full.
//
// What a crash after each step leaves. A kill leaves every write in the
// page cache, where the next run reads it; a power cut in that next run may
// still undo what the killed run did not sync.
//   during 1 or 2, before the record is settled: the pending record still
//     counts against the pointer on the disk, and the replay finds the same
//     messages (a cut may or may not stand).
//   after 2's pointer sync, before the settle: the pointer holds a value the
//     record does not name: it does not count.
//   before 3d is durable: an earlier record, settled or not counting, or
//     none: the export starts from the pointer.
//   after 3d, during 4: the record counts; the whole messages past the
//     recorded length are counted, a write cut short (at a page boundary on
//     a kill, anywhere on a power cut, pages read back as zeros) cut off.
//   at a start over, after 5b: as after 2's pointer sync.
//   between 5b's write and its sync: the next run reads the new value, which
//     no settled record names: it syncs the pointer before it writes its own
//     record (3b); an idle run writes nothing, and a power cut brings back
//     the old value with the pending record that covers it.
//   after 5c: settled.
#pragma once

#include <cstdint>
#include <string>

#include "journal.h"
#include "msgbase.h"
#include "output.h"
#include "platform.h"
#include "ptr_file.h"
#include "refusal.h"

// Everything a run has open of its durable state: the locked pointer file,
// the record the next pointer write stores, the output, and the journal.
struct run_files {
  ptr_file* pf = nullptr;
  ptr_rec ptr;                  // last_msg: the last message wholly written to the output
  uint32_t ptr_synced_msg = 0;  // the last_msg the pointer holds on the disk (when ptr_durable)
  bool ptr_durable = false;     // the pointer's value and name are on the disk
  output_file out;
  journal_file jf;
  bool has_record = false;      // rec is the record on the disk
  journal_rec rec;
  bool pending_ours = false;    // rec is this run's pending record
  output_span since_pending;    // where this run's appends since it went
  bool touched = false;         // appended, cut or took back: the end needs step 5
  bool abandoned = false;       // a failure that must leave pointer and journal as they are
  bool start_over = false;      // a look found the output changed: commit, then step 1 again
  own_files own;                // the base files and the control file: never written
};

// How many times in a row a run starts over, after a look found the output
// changed, without counting a message.
constexpr int RUN_TRIES = 10;
// How many times an open of the output is tried when out_path, looked at
// once the lock is granted, names another file than the one locked.
constexpr int OUTPUT_OPEN_TRIES = 10;

// Marks the run abandoned (see run_files) and returns st.
base_status abandon_run(run_files& rf, base_status st);

// Writes and syncs the pointer record (process_ptr on failure).
base_status commit_pointer(run_files& rf);

// Writes and syncs the record r (process_ptr on failure); keeps it as rf.rec.
base_status write_record(run_files& rf, const journal_rec& r);

// Settles the record (step 5c, and recovery's end) with the pointer's
// durable value; nothing when there is no pending record.
base_status settle_record(run_files& rf);

// The output could not be synced: see step 5.
base_status output_sync_failed(run_files& rf);

// Lock, then look: opens out_path (its descriptor compared with the run's
// own files), waits for its lock, and keeps it when out_path still names the
// file locked, or, given named, when the file locked is the one the record
// names (recovery replays that file whatever out_path names by then).
// missing: no file there and create unset (nothing open).
base_status open_output_locked(run_files& rf, bool create, const journal_rec* named, bool& missing);

// What one write of the export did.
struct append_verdict {
  append_result wrote;
  bool in_place = false;  // every byte went where step 4 says
  uint64_t placed = 0;    // the bytes from the write's start that did
  bool changed = false;   // the look found the output changed: nothing written, the run starts over
};

// Steps 3 and 4 for one write: opens and locks the output at the first,
// looks at out_path before every later one, writes the pending record before
// the first append, then appends and judges the write.
base_status journal_append(run_files& rf, const void* data, size_t n, append_verdict& v);

// Takes back span of the output by output_take_back's rule. True when the
// bytes were cut off.
bool take_back_span(run_files& rf, const output_span& span);

// Step 5, and the closing of the output, the journal and the pointer file.
// After a failure that abandoned the run, only the closing.
base_status finish_run(run_files& rf);
