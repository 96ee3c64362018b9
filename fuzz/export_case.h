// One export case for the export fuzz target and the fault tests: the bytes
// of a base's three files and of a PTR file, and what a run of zor2file
// over them must do, worked out by a model of the export that shares no
// code with it (only the codec, which has fuzz targets of its own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct export_case {
  std::string zid, zhd, zdt;
  std::optional<std::string> ptr;  // no PTR file when empty
};

// Fuzz input layout: u16 .ZID length, u16 .ZHD length (little-endian), one
// PTR byte (0xFF: no PTR file, else the file's length mod 32), then the
// .ZID, .ZHD and PTR bytes in turn; the rest is the .ZDT. Lengths beyond
// the bytes left are cut to them.
export_case split_export_input(const uint8_t* data, size_t size);
std::string join_export_input(const export_case& c);

// A run's result: exit status, everything printed, the output file (absent
// or its bytes) and the PTR file's bytes afterwards.
struct export_outcome {
  int status = 0;
  std::string message;
  bool out_exists = false;
  std::string out;
  std::string ptr;
};

// The outcome of one run for name over c, the output file absent before.
export_outcome expected_export(const export_case& c, std::string_view name);

// What the run does with one index record it reads.
enum class model_verdict : uint8_t { passed_over_number, passed_over_no_dfields, rejected, exported, failed };

constexpr uint64_t FNV_START = 0xCBF29CE484222325ull;
// FNV-1a over bytes, going on from h.
uint64_t fnv1a(uint64_t h, std::string_view bytes);

struct model_record {
  model_verdict verdict = model_verdict::failed;
  uint32_t last_before = 0;  // the pointer when the record was reached
  std::string failure;       // failed: the message printed
  uint64_t bytes = 0;        // exported: the bytes appended for it
  uint64_t hash = FNV_START; // exported: fnv1a of those bytes
};

// The same run as expected_export, record by record, up to the record it
// fails at (the last, then); no output is kept. With hashed false, the
// messages' bytes are counted but not hashed (hash stays FNV_START).
std::vector<model_record> expected_records(const export_case& c, std::string_view name, bool hashed = true);

// The text of the first recipient field with a value in the header of
// index record `record`, as far as the header can be read; empty when
// there is none.
std::string first_recipient(const export_case& c, uint64_t record);
// What the export writes for each message it selects, in order: its number
// and its bytes (subject line, then each text body and CR LF).
struct selected_message {
  uint32_t number = 0;
  std::string bytes;
};

// The selection of a walk of c's base for name after last: the messages
// written whole, in order, then the failure that ended the walk (empty when
// it reached the end of the index), met right after the last of them.
struct export_selection {
  std::vector<selected_message> messages;
  std::string failure;
};
export_selection expected_selection(const export_case& c, std::string_view name, uint32_t last);

// The PTR file's bytes as a run reads them: created, or extended by one
// default record, when shorter than one record.
std::string ptr_as_read(const export_case& c);
// Sets last_msg and last_msg_mirror of slot 0 to last.
void move_ptr(std::string& ptr, uint32_t last);
