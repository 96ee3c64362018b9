// The PTR file: an array of 10-byte pointer records, of which a run uses
// slot PTR_SLOT. It names the last message exported for one recipient.
//
// A run opens the file once, in read_ptr, takes an exclusive lock on it and
// keeps both until the run ends (close_ptr_file): two runs for the same name
// never export at the same time. The record read is synced before anything
// is judged on it (sync_ptr). It may be written more than once in a run
// (commit.h says when); each write is synced before it returns. A file too
// short for the slot is extended with default records; every other byte is
// left alone.
//
// The path is opened through symbolic links, but a link whose target is
// missing is an open failure, never a first run (the file is not made behind
// it: that is a disk not mounted yet, and making it would export everything
// again). A pointer file that is one of the files in not_ours (the base
// files and the control file) is refused as an open failure before it is
// opened for writing (by its path) and before a byte of it is read,
// extended or written (by its descriptor); so is one that is not a regular
// file ("not a regular file": /dev/zero would never keep a pointer, a disk
// would have its first bytes overwritten).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fail_reason.h"
#include "platform.h"

constexpr size_t PTR_REC_SIZE = 10;
constexpr uint16_t PTR_FLAGS_DEFAULT = 0x00FD;
constexpr uint16_t PTR_SLOT = 0;

struct ptr_rec {
  uint32_t last_msg = 0;
  uint32_t last_msg_mirror = 0;
  uint16_t ptr_flags = 0;
};

void encode_ptr_rec(const ptr_rec& r, uint8_t* out);
ptr_rec decode_ptr_rec(const uint8_t* p);

// The open, locked PTR file of one run.
struct ptr_file {
  std::string path;
  int fd = -1;
  bool created = false;  // this run made the file
  bool dir_synced = false;  // the name of a file this run made is durable
  std::vector<file_identity> not_ours;  // files the pointer must not be
  file_identity control;  // the control file, which is one of not_ours (for the reason given)
};

enum class ptr_error { none, open, process };

struct [[nodiscard]] ptr_status {
  ptr_error error = ptr_error::none;
  std::string path;
  fail_reason why;  // the failed call or refusal, at the file concerned
  bool ok() const { return error == ptr_error::none; }
};

std::string ptr_message(const ptr_status& s);

// Opens (creating it if missing) and locks pf.path, then appends default
// records until the file holds needed bytes. On failure the file is closed.
ptr_status open_ptr_file(ptr_file& pf, uint32_t needed);

// Opens pf.path and reads the record of slot into rec; the file stays open
// and locked for write_ptr. On failure rec is unchanged and nothing is open.
ptr_status read_ptr(ptr_file& pf, uint16_t slot, ptr_rec& rec);

// Makes the record just read durable before anything is judged on it: a
// killed run may have left its last pointer write in the page cache only.
// On failure (process) the file is closed.
ptr_status sync_ptr(ptr_file& pf);

// Stores rec as the record of slot and makes it durable (and, the first
// time, the name of a file this run created). The file stays open.
ptr_status write_ptr(ptr_file& pf, uint16_t slot, const ptr_rec& rec);

// Closes the file without writing (releases the lock).
void close_ptr_file(ptr_file& pf);
