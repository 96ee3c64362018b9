// One recovery case for the export_recover fuzz target: a base and a PTR
// file (the export target's layout), the bytes an earlier run left in the
// output, and the journal that run left beside the pointer file; and what
// the next run of zor2file must do with them, worked out by a model that
// shares no code with the tool (it builds on the export model of
// export_case.h, which shares only the codec).
//
// The model says what recovery keeps, cuts and writes in the terms a
// user sees: the journal counts only when it is a whole pending record,
// names this pointer file (by identity, never by path) and the last_msg
// read from it, and the run did not create that file; then, when out_path
// names the journal's output and that is longer than the recorded length,
// the selection from the pointer is compared
// with the bytes past it: whole messages are counted, and the bytes after
// them are cut when each is the export's byte at that place or zero and
// they are no more than the bytes of the messages that follow. A base
// failure met while the verdict is still open ends the run with nothing
// cut. Everything else: nothing of the earlier run counts, the journal is
// left settled or as it was, and the export starts from the pointer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "export_case.h"

// Fuzz input layout, little-endian, 16 bytes of head and then:
//   prefix bytes (head.prefix_len of them), garbage bytes (head.garbage_len),
//   and the rest in the export target's layout (split_export_input).
// Lengths beyond the bytes left are cut to them.
struct recover_head {
  uint8_t spoil = 0;        // % 16: which part of the journal is spoiled (journal_spoil)
  uint8_t out_choice = 0;   // % 8: what out_path and the journal's output are (out_choice)
  uint16_t prefix_len = 0;  // output bytes before the recorded length
  // The export's bytes that follow the prefix, computed from the model
  // for the selection after the pointer. Top bit clear: the first tail
  // bytes of them. Top bit set: (tail & 0xFF) whole messages, then
  // ((tail >> 8) & 0x7F) bytes of the next.
  uint16_t tail = 0;
  uint16_t zero_at = 0;     // from the tail's start: zero_len bytes read back as zeros
  uint16_t zero_len = 0;
  uint16_t flip_at = 0;     // from the tail's start: one byte XORed with flip_xor (0: none)
  uint8_t flip_xor = 0;
  int8_t length_delta = 0;  // the recorded length is prefix_len + this (not below 0)
  uint8_t garbage_len = 0;  // another program's bytes after the tail
  uint8_t param = 0;        // used by some spoils
};

enum class journal_spoil : uint8_t {
  none,            // as the run that left it wrote it
  absent,          // no journal
  checksum,        // a checksum bit flipped
  out_inode,       // another output inode
  out_btime,       // another output birth time
  ptr_inode,       // another pointer file inode
  last_msg,        // another last_msg
  cut_short,       // the record's last bytes missing
  no_btime,        // written as on a file system without birth times
  directory,       // the journal's name is an empty directory
};
journal_spoil spoil_of(const recover_head& h);

enum class out_choice : uint8_t {
  same,         // out.txt, named by the journal as out_path names it
  other_text,   // out.txt, but the journal kept another spelling of its path
  other_file,   // the journal names other.txt; out_path names out.txt
  absent,       // out.txt does not exist (the journal names other.txt)
  directory,    // out.txt is a directory
};
out_choice out_choice_of(const recover_head& h);

struct recover_input {
  recover_head head;
  std::string prefix, garbage;
  export_case base;
};
recover_input split_recover_input(const uint8_t* data, size_t size);
std::string join_recover_input(const recover_input& in);

// The output bytes the earlier run left: prefix, then the tail as head
// gives it of the bytes the export writes for the selection after last,
// then the garbage, with zeros and a flipped byte applied to all but the
// prefix.
std::string left_output(const recover_input& in, std::string_view name, uint32_t last);

// What the journal is, as the next run can find out.
struct journal_setup {
  bool present = false;
  bool valid = false;          // whole, checksum holds, names this pointer file and its last_msg
  bool names_output = false;   // its output is the file out_path names now
  uint64_t recorded_length = 0;
};

enum class output_kind : uint8_t { file, absent, directory };

struct recover_outcome {
  int status = 0;
  std::string message;
  std::string message_alt;    // when not empty, printed instead of message is right too
  bool out_exists = false;
  std::string out;
  std::string ptr;
  bool journal_left = false;  // the journal stays as it was
  // How far the run got, for the fuzz summary.
  bool counted = false;       // the journal counted
  bool replayed = false;      // the output past the recorded length was compared
  bool cut = false;           // bytes were cut
  uint64_t whole = 0;         // messages found whole
};

// The outcome of one run for name over base, with the output as out_kind
// and out (its bytes when a file) at out_path, and the journal j.
recover_outcome expected_recover(const export_case& base, std::string_view name, const std::string& out_path,
                                 output_kind kind, const std::string& out, const journal_setup& j);
