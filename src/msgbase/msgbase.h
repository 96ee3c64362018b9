// Layout of a ZOR message base: the index (.ZID), the headers (.ZHD) and
// the data (.ZDT), and the readers that take records out of them.
//
// Every integer is little-endian and is read field by field from the bytes,
// never by laying a packed struct over them. The readers report how they
// stopped through a [[nodiscard]] base_status, checked where the bytes are
// read: a record is either whole or not handed out at all. Headers and
// bodies come through the read-ahead buffer of their file (base_reader.h),
// the index through a buffer of its own that one read fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base_reader.h"
#include "fail_reason.h"

constexpr size_t INDEX_REC_SIZE = 20;
constexpr size_t MSG_HEADER_SIZE = 70;
constexpr size_t DFIELD_SIZE = 10;
constexpr size_t FIELD_HEAD_SIZE = 4;

constexpr uint16_t FIELD_RECIPIENT = 0x30;
constexpr uint16_t FIELD_SUBJECT = 0x60;
constexpr uint16_t DFIELD_TEXT = 0;
constexpr uint16_t TRANSLATE_NONE = 0;
constexpr uint16_t TRANSLATE_LZHUF = 9;

inline uint16_t get_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One 20-byte index record: bytes 8-11 hdr_offset, 12-15 msg_number.
struct index_rec {
  uint32_t hdr_offset = 0;
  uint32_t msg_number = 0;
};

// The 70-byte fixed part of a header: bytes 8-9 hdr_length, 64-67
// data_offset, 68-69 dfield_count.
struct msg_header {
  uint16_t hdr_length = 0;
  uint32_t data_offset = 0;
  uint16_t dfield_count = 0;
};

// One 10-byte data field record.
struct dfield {
  uint16_t dfield_type = 0;
  uint32_t dfield_offset = 0;
  uint32_t dfield_length = 0;
};

// The 4-byte head of a variable header field.
struct field_head {
  uint16_t field_type = 0;
  uint16_t field_length = 0;
};

// The decoders, inline: the walk calls them once per record.
inline index_rec decode_index_rec(const uint8_t* p) { return {get_le32(p + 8), get_le32(p + 12)}; }
inline msg_header decode_msg_header(const uint8_t* p) {
  return {get_le16(p + 8), get_le32(p + 64), get_le16(p + 68)};
}
inline dfield decode_dfield(const uint8_t* p) { return {get_le16(p), get_le32(p + 2), get_le32(p + 6)}; }
inline field_head decode_field_head(const uint8_t* p) { return {get_le16(p), get_le16(p + 2)}; }

// File offset of a dfield's data: a 32-bit sum that wraps.
inline uint32_t dfield_data_start(const msg_header& h, const dfield& d) {
  return static_cast<uint32_t>(h.data_offset + d.dfield_offset);
}

// A field value read as text: up to its first zero byte.
inline std::string_view field_text(const std::vector<uint8_t>& value) {
  size_t n = 0;
  while (n < value.size() && value[n] != 0) ++n;
  return {reinterpret_cast<const char*>(value.data()), n};
}

// What went wrong while reading the base or writing the export. Each kind
// has exactly one message text (base_message).
enum class base_error : uint8_t {
  none,
  open_zor,           // a base file cannot be opened (path)
  not_regular,        // a base file is a FIFO, a device or a socket (path);
                      // zor2file says so as for open_zor
  read_header,        // header cut short or failing
  read_dfields,       // dfield array cut short or failing
  out_of_memory,
  open_output,        // output file cannot be opened (path)
  write_output,       // a write, close or sync of the output failed
  unsupported_translation,  // arg: the code not accepted
  data_too_large,     // arg: dfield index
  bad_length,         // arg: dfield index
  read_text,          // data file cut short or failing inside a text dfield
  process_ptr,        // the pointer file or its journal cannot be written, synced or removed
};

// why: the reason line that follows the message, for a failure that a
// failed system call or a refusal caused; none for bad data.
struct [[nodiscard]] base_status {
  base_error error = base_error::none;
  uint32_t arg = 0;
  std::string path;
  fail_reason why;

  bool ok() const { return error == base_error::none; }
};

inline base_status base_ok() { return {}; }
inline base_status base_fail(base_error e, uint32_t arg = 0, std::string path = {}) {
  return {e, arg, std::move(path), {}};
}
inline base_status base_fail(base_error e, std::string path, fail_reason why) {
  return {e, 0, std::move(path), std::move(why)};
}

// The message as the tool prints it, newlines included.
std::string base_message(const base_status& s);

// The three open files of a base. Names are those reported in messages:
// the upper-case form, even when the lower-case file was the one opened.
// Headers and bodies are read through the readers, each with its file's
// length as it was at the open (the one look at it a run makes unless a
// record reaches past it).
struct base_files {
  int index_fd = -1;
  int header_fd = -1;
  int data_fd = -1;
  std::string index_name, header_name, data_name;
  base_reader header_reader;
  base_reader data_reader;
};

// Opens "<stem>.ZID", ".ZHD" and ".ZDT" in this order (each falling back to
// the lower-case extension when the upper-case file does not exist), all
// three for reading only. The DOS export opened the header and data
// files for reading and writing too, so that one it could not write
// stopped it; here that would buy nothing (nothing ever writes them, and
// no sharing mode needs it) and would refuse a base its reader may not
// write: a board's files mode 0644, a read-only mount, a snapshot, a
// backup copy. Those are read like any other. Each must be a regular
// file, or a link to one: anything else (a FIFO that would block the open,
// a device that never ends) is refused before it is read. Each reader gets
// a buffer of read_ahead bytes (0: none). On failure nothing is left open.
base_status open_base(const std::string& stem, base_files& base, size_t read_ahead = BASE_READ_AHEAD);
void close_base(base_files& base);

// Sequential, buffered reader of the index. Reads from the file's current
// end each time its buffer runs dry, so records appended by another program
// while the walk runs are seen.
constexpr size_t INDEX_READ_RECORDS = 6553;  // records a read asks for: about 128 KiB
struct index_reader {
  int fd = -1;
  std::vector<uint8_t> buf;
  size_t pos = 0;   // next unread byte in buf
  size_t len = 0;   // bytes held in buf
  uint64_t records = 0;  // records handed out so far
};

enum class index_stop : uint8_t { record, end_of_file, partial_record, read_failed };

struct [[nodiscard]] index_next_result {
  index_stop stop;
  index_rec rec;
};

void index_reader_init(index_reader& r, int fd);
// Passes over the records the buffer holds whose msg_number is not above
// last_msg, reading only their numbers, up to the first that is above it or
// the buffer's last whole record; index_next hands out the next one as
// ever. A walk calls it before each index_next: a run that finds nothing
// new costs a compare per record and a read per buffer.
void index_pass_over(index_reader& r, uint32_t last_msg);
// The next record, or why there is none. After a stop, records * 20 is the
// byte offset where the walk stopped.
index_next_result index_next(index_reader& r);

// Reads the fixed part at offset; read_header when fewer than 70 bytes come.
base_status read_msg_header(base_reader& header, uint32_t offset, msg_header& out);
// Reads dfield_count dfields after the fixed part; read_dfields when cut
// short, out_of_memory when the block cannot be had.
base_status read_dfields(base_reader& header, uint32_t offset, uint16_t count, std::vector<dfield>& out);

// Walks the variable header fields of one header: starts after the dfields
// and stops once hdr_consumed reaches hdr_length.
struct field_reader {
  base_reader* header = nullptr;
  uint64_t pos = 0;          // file offset of the next field head
  uint32_t hdr_consumed = 0;
  uint32_t hdr_length = 0;
};

void field_reader_init(field_reader& r, base_reader& header, uint32_t hdr_offset, const msg_header& h);
inline bool field_reader_more(const field_reader& r) { return r.hdr_consumed < r.hdr_length; }
// Reads the next field head and value. A head or value cut short by the
// end of the file, or a failing read, is read_header: no message is judged
// on a partial header.
base_status field_next(field_reader& r, field_head& head, std::vector<uint8_t>& value);

// A text dfield's translation list and the extent of its body.
struct text_body {
  uint32_t dfield_index = 0;
  bool compressed = false;
  uint64_t start = 0;          // file offset of the body (after the list)
  uint32_t length = 0;         // body bytes; for a compressed body the stream
  uint32_t expanded_length = 0;  // compressed only
};

// Checks one text dfield as far as its metadata goes, in this order: reads
// the translation codes, checks the lengths, checks the extent against the
// data file's length (looked up again only when the extent passes what is
// known to exist), and for a compressed body reads expanded_length and
// checks it against max_expanded.
base_status check_text_dfield(base_reader& data, const msg_header& h, const dfield& d, uint32_t index,
                              uint32_t max_expanded, text_body& out);
