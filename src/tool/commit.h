// The commit: how a run makes every message reach the output exactly once,
// whole, across crashes, kills and power cuts. Here are the steps over the
// run's files (run_files) that keep output, pointer and journal in
// agreement; the journal's record and file are journal.h's, the output's
// open, appends and cuts output.h's, the pointer's record ptr_file.h's.
//
// The pointer file says which messages are in the output; the output is
// appended to before the pointer can say so. The journal closes the gap. It
// is one small file beside the pointer file, named after it
// ("SYSOP.PTR-journal" beside "SYSOP.PTR"), written and removed only while
// the run holds the pointer file's lock. It holds one record (journal_rec):
// which output file, out_path as the control file gave it, that file's
// length just before the first append the record covers, which pointer
// file, the last_msg that pointer file holds, and a CRC-32 of all of it.
// While a journal exists, every byte of the named output past the recorded
// length was appended by a run that has not yet moved the pointer past it.
//
// Every open of the output for appending (the first, recovery's, and the
// switch after a rotation) is "lock, then look": out_path is opened (the
// refusal of the run's own files checked before every try), its flock
// waited for, and once it is granted out_path is looked at again; when it
// no longer names the file locked (a rotator holding the lock renamed it,
// and may compress and remove it next), the file is closed and out_path
// opened again, at most OUTPUT_OPEN_TRIES times, then "Error opening output
// file". Recovery keeps the file it locked when that is the one its journal
// names, whatever out_path names by then.
//
// A run, in order (each step only after the one before it succeeded):
//   0. Right after the control file is read, the identities of the base
//      files and of the control file are taken (refusal.h): neither the
//      pointer file nor the output may be one of them.
//   1. Lock the pointer file, read its record (ptr_file.h) and sync it. A
//      run killed between the pointer's write and its sync leaves the new
//      record in the page cache only: no journal may be judged, removed or
//      written on its strength, or a power cut brings back the old record
//      without the journal that covered it. A failed sync: "\nError
//      processing PTR file\n", exit 2, nothing else done, the journal kept.
//      A pointer that is a base file or the control file, or a link whose
//      target is missing, is an open failure: nothing is read, extended or
//      written. The output is then refused at once when it leads to one of
//      the run's own files (refusal.h), and again before every open of it.
//   2. Recovery (recovery.h), when a journal counts: the journal is whole,
//      passes its checksum, names this pointer file and the last_msg just
//      read, and the run did not create the pointer file. If the file
//      locked is the journal's output and that is longer than the recorded
//      length, the selection is replayed from the pointer against the bytes
//      past it: whole messages are counted, a fragment after them is cut
//      (only when each of its bytes is what the export would write there, or
//      zero, and there are no more of them than those messages' bytes).
//      Just before the cut, out_path is looked at and the length taken
//      again: longer than the replay saw (someone appended): no cut, the
//      fragment stays before their bytes; shorter, or out_path names
//      another file, or a read of the replay came up short: recovery starts
//      over from its open, at most 3 times, then "Error writing output
//      file" with pointer and journal as they were. (A copy-and-truncate
//      without the lock between that look and the cut is not seen.) Then:
//        a. the output (with its cut) is synced, and the directory opened
//           with it (as in 3a);
//        b. the pointer is written and synced past the last whole message;
//        c. the journal is removed and its directory synced.
//      When there is no output, or out_path names another file, or the
//      journal's file is not longer than recorded, nothing was appended
//      that counts: the journal is removed (the file synced first when it is
//      the journal's). A journal that does not count is removed (and its
//      directory synced)
//      by every run, also one that appends nothing. A journal name that is a
//      symbolic link, or anything but a regular file, does not count: it is
//      removed, never followed.
//   3. Before the first append to a regular output file:
//        a. the output is opened as a shell's ">>" opens it (output.h):
//           links followed to the final target, whose directory is the
//           one opened and synced (a directory that cannot be opened:
//           "Error opening output file, %s\n", exit 2, nothing appended);
//        b. a pointer file this run created is synced, record and name;
//        c. the journal is created new (O_CREAT | O_EXCL | O_NOFOLLOW: a
//           name there by then is another program's, and the run stops with
//           "Error processing PTR file", appending nothing), written and
//           synced, and its directory; when that is the output's directory
//           too (by identity), the output's name is on the disk from here on.
//      An output that is not a regular file (a pipe, a device) has no
//      directory step and no journal: only a.
//   4. The messages are appended, several whole ones per write; a message
//      larger than one write goes out in pieces. Before every write but the
//      first after an open, one stat of out_path checks the file held open:
//        renamed, removed or replaced: the old file is synced; out_path is
//          opened again, and the old file's directory synced unless its
//          name is on the disk already (the old file is closed only once
//          both succeeded); the pointer is written and synced past the last
//          message written to the old file; the journal is removed; the new
//          file is locked and looked at, its directory opened, and step 3
//          runs again before its first append;
//        cut short (a copy-and-truncate rotation): the file is synced, the
//          pointer written and synced, the journal removed, and a fresh one
//          written with the file's present length.
//      No piece of a message goes to a file the look found changed. A
//      message in pieces counts only when, after its last piece, each piece
//      began where the one before it ended and the file (as the descriptor
//      sees it) still ends where the last one ended: it is then whole in
//      that file, even one renamed after the look before its last piece (the
//      next look switches). Else it is whole nowhere: the pieces after the
//      last break (those that went after a cut) are taken back, the run
//      commits as at a change above, and the message is read again from the
//      base and written whole to the file out_path names now; its head stays
//      in a file renamed or copied away.
//      A write that fails is taken back (output.h), and the run stops;
//      except that a write of whole messages to a regular file whose system
//      calls went one after the other, the file still ending where the last
//      ended, keeps the messages wholly written: only the one it cut is
//      taken back, and step 5 counts the others. A take-back that is refused
//      leaves the fragment, and the whole message follows it next time.
//   5. The end of a run that appended, cut or took back:
//        a. the output is synced through the descriptor held open, then its
//           directory (through the one opened in 3a), unless this run
//           synced that directory since it opened the file (3c): whoever
//           made the file (this run, or a run that was killed), the pointer
//           never counts bytes in a file whose name a power cut may undo. A
//           directory that path no longer names counts as a failed sync.
//           Then the output is closed (a close that fails counts as a
//           failed sync);
//        b. the pointer is written and synced;
//        c. the journal is removed and its directory synced, before the
//           pointer file's lock is let go.
//      When the output cannot be synced (here or at a change in step 4),
//      this run's bytes past the journal's recorded length are taken back
//      first, by the take-back's rule (all of them went there one after the
//      other, and the file still ends where the last did); then the journal
//      is removed and the pointer stays, so the next run writes those
//      messages once. After a failed close, or where the rule refuses, the
//      bytes stay: after a failed sync the page cache may show bytes that
//      never reached the disk, so the next run writes those messages again
//      (twice, never lost). Every journal removal happens only while
//      ptr_path still names the pointer file the run locked.
//
// What a crash after each step leaves, and what the next run does. A kill
// leaves every write in the page cache, where the next run reads it as if
// it were on the disk; a power cut in that next run may still undo each
// write and name the killed run did not sync, until the next run syncs
// them. Hence step 1's sync, and 5a's directory sync for a file the next
// run did not make.
//   during 1, before its sync: nothing was done on the record yet: the
//     next run finds what the killed run left on the disk, judged by 1 and 2.
//   during 2, after its cut and before 2a: the cut may or may not stand;
//     the journal still counts, and the replay finds the same messages.
//   after 2b: the pointer holds a last_msg the journal does not name: the
//     journal does not count and is removed.
//   before 3c is durable: no journal, nothing appended: the export starts
//     from the pointer.
//   after 3c, before the first append lands: a journal whose output is not
//     longer than recorded: it is removed, the export starts from the pointer.
//   during 4: the journal counts; the whole messages past the recorded
//     length are counted, a write cut short (at a page boundary on a kill,
//     anywhere on a power cut, with pages read back as zeros) is cut off.
//     After a message in pieces failed its check and before its commit: the
//     pieces taken back or not, the replay finds the same whole messages.
//   at a replaced output, after the pointer's sync: as after 5b; before it:
//     the journal names the old file, which out_path no longer names: it is
//     removed, and the messages after the pointer are written again into the
//     new file (a fragment may stay in the old one).
//   after a failed write kept its whole messages, before 5b: as during 4.
//   after a failed sync's take-back, before the journal's removal: the
//     output is not longer than recorded (or the cut was lost with the
//     page cache, and then as during 4).
//   after 5a: as during 4, all messages whole.
//   between 5b's write and its sync: the next run reads the new record and
//     syncs it (1) before it finds the journal naming the old last_msg and
//     removes it: a cut in that run keeps the old record with the journal
//     (which counts, and the replay counts the messages), or the new record.
//   after 5b: as after 2b.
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
// the record the next pointer write stores, the output, and whether this
// run's journal exists.
struct run_files {
  ptr_file* pf = nullptr;
  ptr_rec ptr;                // last_msg: the last message wholly written to the output
  output_file out;
  std::string journal_path;
  bool journal_on_disk = false;
  bool ptr_durable = false;   // a pointer file this run created has been synced
  bool touched = false;       // appended, cut or took back: the end needs step 5
  bool abandoned = false;     // a failure that must leave pointer and journal as they are
  // The journal's recorded length, and where this run's appends since the
  // journal was written went (what a failed sync takes back).
  uint64_t journal_length = 0;
  output_span since_journal;
  own_files own;              // the base files and the control file: never written
};

// Whether ptr_path still names the pointer file the run locked.
bool ptr_still_ours(const run_files& rf);

// Removes the journal and syncs its directory (only while the pointer file
// is still ours; not being ours is a failure here). Failures of this and of
// commit_pointer abandon the run.
base_status remove_journal(run_files& rf);

// Marks the run abandoned (see run_files) and returns st.
base_status abandon_run(run_files& rf, base_status st);

// The output could not be synced: its bytes may be in the page cache only.
// This run's bytes past the journal's recorded length are taken back (when
// all of them went there in order and the file still ends where the last
// did), then the journal is removed (nobody may count them) and the run
// abandoned: the next run writes those messages once, or, when they could
// not be taken back, again after them.
base_status output_sync_failed(run_files& rf);

// Writes and syncs the pointer record (process_ptr on failure).
base_status commit_pointer(run_files& rf);

// refuse_own_files (refusal.h) is made before every open of the output.

// How many times an open of the output is tried when out_path, looked at
// once the lock is granted, names another file than the one locked.
constexpr int OUTPUT_OPEN_TRIES = 10;

// Lock, then look: opens out_path (refuse_own_files before every try),
// waits for its lock, and keeps it when out_path still names the file
// locked, or, given a journal, when the file locked is the one the journal
// names (recovery replays that file whatever out_path names by then).
// Else closes it and tries again; after OUTPUT_OPEN_TRIES tries,
// open_output. missing: no file there and create unset (nothing open).
base_status open_output_locked(run_files& rf, bool create, const journal_rec* named, bool& missing);

// Steps 3 and 4 for one write: opens and locks the output at the first,
// looks at out_path before every later write, commits at a replaced or cut
// output, writes the journal before the first append, then appends. A
// write that continues a message already partly written (one larger than
// the gather limit) is looked at too, but a change then is not committed
// here and nothing is written: broke is set, and the caller takes back what
// went after a cut, commits (commit_at_change) and writes the message again
// whole. On failure the bytes that went out are in the result for the
// take-back.
base_status journal_append(run_files& rf, const void* data, size_t n, bool continues, append_result& wrote,
                           bool& broke);

// Step 4's commit at a change the look finds (or at a message that failed
// its check after its last piece): at a renamed, removed or replaced output
// the switch to the file out_path names now; else the file is synced, the
// pointer committed, the journal removed, and a fresh one follows at the
// next append.
base_status commit_at_change(run_files& rf);

// Takes back span of the output by output_take_back's rule, keeping
// since_journal up to date. True when the bytes were cut off.
bool take_back_span(run_files& rf, const output_span& span);

// Step 5, and the closing of the output and the pointer file. After a
// failure that abandoned the run, only the closing.
base_status finish_run(run_files& rf);
