// The journal: one small file that lasts beside the pointer file, named
// after it ("SYSOP.PTR-journal" beside "SYSOP.PTR"), holding one record of
// fixed size written in place. The record is pending (a run may have
// appended past the recorded length messages the pointer does not count
// yet) or settled (nothing past the pointer counts). It names the pointer
// file, the last_msg that file held, the output file and its directory, the
// output's length before the first append it covers, and ends with a CRC-32
// of every byte before it. Files are named by identity only: the inode
// number and, where the file system keeps one, the birth time; never a path
// (one file has many spellings) nor a device number (it changes from mount
// to mount). When each write and sync happens, and what a crash at each step
// leaves, is the protocol in commit.h's opening note.
//
// Invariants: a journal_file with fd >= 0 is the regular file at path (never
// a link followed), opened for writing unless read_only; a record is written
// and synced whole before it is relied on.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase.h"
#include "platform.h"

// A file as the journal names it.
struct journal_file_id {
  uint64_t ino = 0;
  bool has_btime = false;
  int64_t btime_sec = 0;
  uint32_t btime_nsec = 0;
};

journal_file_id journal_id_of(const file_identity& id);
// Whether now is the file rec names.
bool journal_id_is(const journal_file_id& rec, const file_identity& now);

enum class journal_state : uint8_t { pending = 1, settled = 2 };

struct journal_rec {
  journal_state state = journal_state::settled;
  journal_file_id ptr_id;
  uint32_t last_msg = 0;    // what the pointer held when the record was written
  journal_file_id out_id;   // the output (zero for a pipe or a device)
  journal_file_id dir_id;   // the directory that holds it
  uint64_t out_length = 0;  // the output's length before the first append covered
};

constexpr size_t JOURNAL_SIZE = 4 + 1 + 3 + 21 + 4 + 21 + 21 + 8 + 4;

// The record as stored: little-endian fields, then a CRC-32 of every byte
// before it.
std::string encode_journal(const journal_rec& r);
// False unless the bytes begin with one whole record whose checksum holds.
[[nodiscard]] bool decode_journal(const std::string& bytes, journal_rec& r);
uint32_t crc32_of(const void* data, size_t n, uint32_t crc = 0);

// "<ptr_path>-journal".
std::string journal_path_for(const std::string& ptr_path);

struct journal_file {
  std::string path;
  int fd = -1;
  bool read_only = false;  // readable, not writable by this run: replaced when written
  file_identity id;        // the open file
  // Its name is on the disk: it held a whole record when opened (a record
  // is written only once its name is durable), or this run synced its
  // directory. A file that held none may be a killed run's, made and not
  // yet synced: a record written into it syncs its directory too.
  bool name_durable = false;
  bool seen = false;       // a name was there at the open: it is removed before one is made
};

enum class journal_found : uint8_t {
  none,        // no such name
  no_record,   // a regular file too short, zeros, or failing its checksum
  not_a_file,  // a symbolic link or anything but a regular file: never followed
  unreadable,  // it cannot be opened or read: error says why
  record,
};

// Looks at the name without following a link and opens and reads a regular
// file there, keeping it open for writing when the run may write it. error
// is the failed call's errno (unreadable).
journal_found open_journal(journal_file& jf, journal_rec& r, int& error);

// Writes the record and syncs it: in place when the open file may be
// written; else (no file, a read-only one, a name that was no journal) the
// name is removed, the file made new (O_CREAT | O_EXCL | O_NOFOLLOW), written
// and synced (the name is removed first only when the open saw one: a name
// there since is another program's, and the write fails with EEXIST).
// Then, unless its name was durable, its directory, whose
// identity goes to dir (dir.ok false when none was synced). False with
// errno set, and failed_path the file concerned.
[[nodiscard]] bool write_journal_record(journal_file& jf, const journal_rec& r, file_identity& dir,
                                        std::string& failed_path);

void close_journal(journal_file& jf);
