// The journal: one small record beside the pointer file that tells the
// next run what this one may have appended and not yet counted. The file
// is named after the pointer file ("SYSOP.PTR-journal" beside "SYSOP.PTR");
// its record (journal_rec) holds which output file, out_path as the
// control file gave it, that file's length just before the first append
// the record covers, which pointer file, the last_msg that pointer file
// holds, and a CRC-32 of all of it. Here are the record's bytes, the
// identity of the files it names, and the file's path, read, creation and
// removal; when each happens, and what a crash at each step leaves, is the
// protocol in commit.h's opening note.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase.h"
#include "platform.h"

// The identity of a file as the journal keeps it: the inode number and, where
// the file system records one, the birth time. Never the device number,
// which can change at the next mount. Without a birth time the path stands
// in: the file is the same when the inode number and the path agree.
struct journal_file_id {
  uint64_t ino = 0;
  bool has_btime = false;
  int64_t btime_sec = 0;
  uint32_t btime_nsec = 0;
};

journal_file_id journal_id_of(const file_identity& id);
// The file id names, found at path; recorded_path is the path the journal
// keeps with the id.
bool journal_id_names(const journal_file_id& rec, const std::string& recorded_path, const file_identity& now,
                      const std::string& now_path);

struct journal_rec {
  journal_file_id out_id;
  std::string out_path;
  uint64_t out_length = 0;  // the output's length just before the first append covered
  journal_file_id ptr_id;
  std::string ptr_path;
  uint32_t last_msg = 0;
};

// The record as stored: little-endian fields, then a CRC-32 of every byte
// before it.
std::string encode_journal(const journal_rec& r);
// False unless the bytes are one whole record whose checksum holds.
[[nodiscard]] bool decode_journal(const std::string& bytes, journal_rec& r);
uint32_t crc32_of(const void* data, size_t n, uint32_t crc = 0);

// "<ptr_path>-journal".
std::string journal_path_for(const std::string& ptr_path);

enum class journal_found : uint8_t { none, unusable, record };
// Reads the journal at path without waiting on it and without following a
// link: none when there is no such name, unusable when it is a symbolic
// link, anything else but a regular file, or not a whole record.
journal_found read_journal(const std::string& path, journal_rec& r);

// Creates the journal at path new (O_CREAT | O_EXCL | O_NOFOLLOW: a name
// there already is not written), writes bytes, syncs and closes it, then
// syncs its directory, whose identity goes to dir. error is the failed
// call's errno.
enum class journal_create : uint8_t {
  refused,     // nothing was created
  file_failed, // made, but its write, sync or close failed: there to remove
  dir_failed,  // the directory's sync failed
  durable,
};
struct journal_create_result {
  journal_create outcome = journal_create::refused;
  int error = 0;
};
journal_create_result create_journal(const std::string& path, const std::string& bytes, file_identity& dir);

// Removes the journal at path, then syncs its directory; errno tells why
// when it is not done.
enum class journal_removal : uint8_t { not_removed, dir_not_synced, done };
journal_removal remove_journal_file(const std::string& path);
