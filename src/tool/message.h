// The planning of a message, shared by the export, recovery and zorinfo:
// what a message's bytes are is decided here once. plan_message judges one
// index record against the pointer and plans what is written for it (the
// subject, the text bodies, each checked as the export checks it);
// read_plan_body reads a planned body as it is written; judge_message does
// both as the export would meet the message; inspect_message reads a whole
// header for a look at it whatever its number and recipients. The export's
// walk and the replay of recovery (export.h) write or compare these bytes;
// zorinfo judges and shows a message one body at a time with them.
//
// Within one message, a text dfield naming the extent of an earlier one
// (the same offset and dfield_length) takes that one's check and its bytes:
// it is not read again to be judged, so judging a message costs its
// distinct extents, not its dfield count. While the message is written, one
// repeated body is kept, one block of at most EXPAND_BLOCK_SIZE bytes (the
// one whose repeats add the most bytes), and its repeats are written from
// it at the speed of the output: that body is read once per message, as it
// stood when first read. Repeats of other bodies are read again.
//
// Invariant: a message_plan and its body_buffers are reused from message
// to message; each plan_message or inspect_message starts the plan afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "extent_table.h"
#include "lzhuf.h"
#include "msgbase.h"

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
  // For each body, where its extent was first named: the index in bodies of
  // the first body that names it (its own index when it is the first), and
  // for a first, how many bodies name it (0 for a repeat).
  struct body_origin {
    uint32_t first = 0;
    uint32_t uses = 0;
  };
  std::vector<body_origin> origins;
  // The body whose text is kept while the message is written: of the
  // repeated bodies of at most EXPAND_BLOCK_SIZE bytes of text, the one
  // whose repeats save the most bytes (the earliest of equals); NO_BODY
  // when no body repeats.
  uint32_t kept_body = NO_BODY;
  std::vector<uint8_t> field_value;  // scratch of the header scan, its block reused from message to message
  // Scratch of the planning, reused from message to message: the extents
  // named so far (once the message has more bodies than a scan serves), and
  // how many bodies are repeats.
  extent_table extents;
  uint32_t repeats = 0;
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

// The bytes written for one body, its CR LF not counted: a plain body's
// stored bytes, a compressed body's expansion.
inline uint64_t body_text_length(const text_body& b) { return b.compressed ? b.expanded_length : b.length; }
// The bytes appended for a planned message: subject, CR LF, each body, CR LF.
uint64_t message_text_length(const message_plan& plan);

// The largest piece of a plain body that read_body_text hands out at once.
constexpr size_t BODY_PIECE = size_t{1} << 20;

// What reading one body needs: the stream of a compressed body, the text
// handed out, and the text of the message's kept body. Reused from body to
// body, so that a message costs one body's memory (at most a piece, or a
// stream and its 65535-byte expansion) and the kept block, however many
// bodies it claims.
struct body_buffers {
  std::vector<uint8_t> stream;
  std::vector<uint8_t> text;
  // The kept text: valid when kept_ready, for the body of that extent (its
  // offset and length, and whether it was expanded).
  std::vector<uint8_t> kept;
  bool kept_ready = false;
  uint64_t kept_start = 0;
  uint32_t kept_length = 0;
  bool kept_compressed = false;
  // The piece handed out: in text, or in the data file's read-ahead when it
  // holds the whole piece (valid until the next read of the base).
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Of the last compressed body expanded: the bytes of its stream given to
  // the decoder, and the bytes its codes needed (lzhuf_bytes_needed): more
  // than held when the stream ends before its expanded length.
  uint64_t stream_held = 0;
  uint64_t stream_needed = 0;
};

// A compressed body whose stream ended before its expanded length: the
// missing bits read as zero, so what it expands to is not what was stored.
struct short_stream {
  uint32_t dfield_index = 0;
  uint64_t held = 0;    // the stream's bytes
  uint64_t needed = 0;  // the bytes its codes took
};

// Reads the text of a planned body as the export writes it, from byte from
// of that text on: a plain body in pieces of at most BODY_PIECE bytes, a
// compressed body whole, expanded (from is then 0). bufs.data and bufs.size
// give the piece (a plain body's piece is where the data file's read-ahead
// holds it when it can be, and may then be shorter); the caller goes on at
// from + bufs.size until body_text_length(b). A compressed stream that the
// read-ahead holds and whose length has changed since it was planned is
// read_text; a longer one is read after its length, which sized its block.
// Each byte of the data file is read from the file once as the walk goes.
base_status read_body_text(base_files& base, const text_body& b, uint64_t from, lzhuf_state& codec,
                           body_buffers& bufs);

// Reads body k of a planned message as read_body_text does, from byte from
// of its text on: a repeat of the kept body is handed out from the kept
// block, filled when the first body of that extent is read. Bodies are read
// in dfield order, each from 0 on, so the first is always read before its
// repeats; a repeat that finds no kept text is read from the base.
base_status read_plan_body(base_files& base, const message_plan& plan, size_t k, uint64_t from,
                           lzhuf_state& codec, body_buffers& bufs);

// Reads and expands every distinct body of a planned message in dfield
// order, one at a time, keeping none: a repeat is judged by its first. Stops
// at the first that fails. With shorts given, each compressed body whose
// stream ended early is added to it (the export writes it all the same).
base_status read_message_bodies(base_files& base, const message_plan& plan, lzhuf_state& codec,
                                body_buffers& bufs, std::vector<short_stream>* shorts = nullptr);

// What the export does with one index record reached with the pointer at
// last_msg: passes it over (outcome passed_over: its number is not above
// last_msg, or it has no dfields), rejects it, or writes it (selected), or
// stops with the failure it returns. The same planning and reading as the
// export's, the bodies read one at a time and not kept.
base_status judge_message(base_files& base, const index_rec& rec, std::string_view to_name,
                          uint32_t last_msg, lzhuf_state& codec, body_buffers& bufs, message_plan& plan,
                          record_outcome& outcome);

// Bytes the decoder can consume while producing expanded bytes: a step of
// at most 35 bits makes at least one byte, and the bit reader fetches two
// bytes ahead. Reading more of a stream than this changes nothing.
constexpr uint64_t stream_bytes_needed(uint32_t expanded) {
  return 4 + (uint64_t{expanded} * 35 + 7) / 8 + 2;
}
