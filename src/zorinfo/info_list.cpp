// zorinfo list: one line per index record, and with --for the outcome that
// zor2file gives each record, found by running the export's own judgement
// of a message (judge_message) over the base.
//
// No row is held: a first walk over the records finds each column's width,
// a second walk, over a base opened anew, prints the rows, up to the number
// of records the first walk counted. A cell is cut at its column's limit,
// so a row is bounded whatever a header holds; the full text stays in show.
// Both walks read each header the same way. Only the second reads and
// expands the bodies of the messages the replay exports, one at a time: a
// planned body fails to read only when the base changes or the disk fails
// under the walk, and then the first walk's width for OUTCOME may be short
// for that row, while what the row says is still the export's.
//
// With --json each row is one JSON object on a line instead (no widths
// needed, but the first walk still counts the records the second prints):
// "kind" "record" with the row's values and the bytes of each recipient
// and the subject, "journal" before the rows with --ptr, "index_end" for a
// piece at the index's end, and "end" last.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "fail_reason.h"
#include "info_commands.h"
#include "info_json.h"
#include "info_text.h"
#include "platform.h"
#include "ptr_file.h"
#include "refusal.h"
#include "visible_text.h"

namespace {

enum column { REC, MSG, HEADER, OUTCOME, TO, BODIES, SUBJECT, COLUMNS };
const char* const TITLES[COLUMNS] = {"REC", "MSG", "HEADER", "OUTCOME", "TO", "BODIES", "SUBJECT"};
// Columns wider than this are cut (0: never; those cells are short by
// nature). A usual row stays on one terminal line.
constexpr size_t CELL_LIMIT[COLUMNS] = {0, 0, 0, 0, 32, 48, 72};

struct list_row {
  std::string cell[COLUMNS];
};

// A cell built piece by piece and cut at limit columns: once a piece would
// pass the limit, the cell ends at the last piece that leaves room for the
// mark ("..." or, with utf8, "…") and takes the mark. A piece is one shown
// byte, so an escape such as \x01 is never split.
struct cell_builder {
  std::string text;
  size_t width = 0;
  size_t limit = 0;       // 0: no limit
  bool utf8 = false;
  bool cut = false;
  size_t room_len = 0;    // bytes of text that leave room for the mark
};

size_t mark_width(bool utf8) { return utf8 ? 1 : 3; }

void cell_start(cell_builder& c, size_t limit, bool utf8) {
  c.text.clear();
  c.width = 0;
  c.limit = limit;
  c.utf8 = utf8;
  c.cut = false;
  c.room_len = 0;
}

// Adds a piece of w columns.
void cell_piece(cell_builder& c, std::string_view piece, size_t w) {
  if (c.cut) return;
  if (c.limit && c.width + w > c.limit) {
    c.text.resize(c.room_len);
    c.text += c.utf8 ? "\u2026" : "...";
    c.cut = true;
    return;
  }
  c.text += piece;
  c.width += w;
  if (!c.limit || c.width + mark_width(c.utf8) <= c.limit) c.room_len = c.text.size();
}

// Text shown as it stands, one column a byte.
void cell_ascii(cell_builder& c, std::string_view s) {
  if (c.cut) return;
  if (!c.limit || c.width + s.size() + mark_width(c.utf8) <= c.limit) {
    // All of it fits with room left for the mark.
    c.text += s;
    c.width += s.size();
    c.room_len = c.text.size();
    return;
  }
  for (size_t i = 0; i < s.size() && !c.cut; ++i) cell_piece(c, s.substr(i, 1), 1);
}

// Bytes of a name or subject, shown as printable_text shows them.
void cell_bytes(cell_builder& c, std::string_view bytes) {
  bool as_they_stand = true;
  for (char ch : bytes) {
    const auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b == 0x7F || (b >= 0x80 && c.utf8)) as_they_stand = false;
  }
  if (as_they_stand) {
    cell_ascii(c, bytes);
    return;
  }
  std::string piece;
  for (size_t i = 0; i < bytes.size() && !c.cut; ++i) {
    piece.clear();
    append_printable(piece, static_cast<uint8_t>(bytes[i]), c.utf8);
    cell_piece(c, piece, display_width(piece, c.utf8));
  }
}

// The state of one walk over the records.
struct list_walk {
  base_files base;
  index_reader ir;
  message_view view;
  message_plan plan;
  body_buffers bufs;
  cell_builder cell;
  uint32_t last_msg = 0;  // the replayed export's pointer
  bool stopped = false;   // the replayed export has failed
  // The last record's look and outcome, for its JSON object.
  base_status inspected;
  const char* outcome_kind = "";
  const std::string* rejected_by = nullptr;  // the recipient value met, in view.fields
};

// The record as its header describes it; false when it could not be read
// in full.
bool describe(list_walk& w, const base_status& st, bool utf8, list_row& row) {
  const message_view& view = w.view;
  bool sound = st.ok();
  cell_builder& c = w.cell;
  cell_start(c, CELL_LIMIT[TO], utf8);
  for (const header_field& f : view.fields) {
    if (f.type != FIELD_RECIPIENT || f.value.empty()) continue;
    if (!c.text.empty()) cell_ascii(c, ", ");
    cell_bytes(c, value_text(f.value));
  }
  if (c.text.empty()) cell_ascii(c, st.ok() ? "(none)" : "?");
  row.cell[TO] = c.text;

  cell_start(c, CELL_LIMIT[BODIES], utf8);
  if (!st.ok()) {
    cell_ascii(c, "error: " + one_line(st));
  } else if (view.plan.dfields.empty()) {
    cell_ascii(c, "no dfields");
  } else {
    size_t next_body = 0;
    bool any = false;
    for (size_t i = 0; i < view.plan.dfields.size(); ++i) {
      if (view.plan.dfields[i].dfield_type != DFIELD_TEXT) continue;
      const base_status& check = view.dfield_checks[i];
      if (!check.ok()) sound = false;
      if (c.cut) continue;
      if (any) cell_ascii(c, ", ");
      any = true;
      if (!check.ok()) {
        cell_ascii(c, "error: " + one_line(check));
        continue;
      }
      const text_body& b = view.plan.bodies[next_body++];
      if (b.compressed)
        cell_ascii(c, "compressed " + std::to_string(b.length) + "->" + std::to_string(b.expanded_length));
      else
        cell_ascii(c, "plain " + std::to_string(b.length));
    }
    if (!any) cell_ascii(c, "no text");
  }
  row.cell[BODIES] = c.text;

  cell_start(c, CELL_LIMIT[SUBJECT], utf8);
  cell_bytes(c, view.plan.subject);
  row.cell[SUBJECT] = c.text;
  return sound;
}

// What the replayed export does with the record, moving its pointer; with
// bodies false the message is planned but its bodies are not read.
std::string outcome(list_walk& w, const index_rec& rec, const info_options& o, lzhuf_state& codec,
                    bool bodies, bool& sound) {
  w.rejected_by = nullptr;
  w.outcome_kind = "not_reached";
  if (w.stopped) return "not reached";
  record_outcome out;
  base_status st = bodies ? judge_message(w.base, rec, o.for_name, w.last_msg, codec, w.bufs, w.plan, out)
                          : plan_message(w.base, rec, o.for_name, w.last_msg, out, w.plan);
  if (!st.ok()) {
    w.stopped = true;
    sound = false;
    w.outcome_kind = "failed";
    return "failed: " + one_line(st);
  }
  w.outcome_kind = out == record_outcome::passed_over ? "passed_over"
                   : out == record_outcome::rejected  ? "rejected"
                                                      : "exported";
  if (out == record_outcome::passed_over)
    return rec.msg_number <= w.last_msg ? "passed over: not above " + std::to_string(w.last_msg)
                                        : "passed over: no dfields";
  if (out == record_outcome::rejected) {
    // The header was read in full by the look at the record before.
    for (const header_field& f : w.view.fields)
      if (f.type == FIELD_RECIPIENT && !recipient_matches(value_text(f.value), o.for_name)) {
        w.rejected_by = &f.value;
        return rejection_text(value_text(f.value), o.for_name);
      }
    return "rejected";
  }
  w.last_msg = rec.msg_number;
  return "exported";
}

// The row of record k; false when the record could not be read in full or
// the replay fails at it.
bool record_row(list_walk& w, uint64_t k, const index_rec& rec, const info_options& o, lzhuf_state& codec,
                bool bodies, list_row& row) {
  row.cell[REC] = std::to_string(k);
  row.cell[MSG] = std::to_string(rec.msg_number);
  row.cell[HEADER] = std::to_string(rec.hdr_offset);
  base_status st = inspect_message(w.base, rec, w.view);
  bool sound = describe(w, st, o.utf8, row);
  w.inspected = st;
  if (o.replay) row.cell[OUTCOME] = outcome(w, rec, o, codec, bodies, sound);
  return sound;
}

void print_row(const std::string* cells, const size_t* width, bool replay, bool utf8, std::FILE* out) {
  std::string line;
  for (int c = 0; c < COLUMNS; ++c) {
    if (c == OUTCOME && !replay) continue;
    const size_t w = display_width(cells[c], utf8);
    const size_t pad = width[c] > w ? width[c] - w : 0;
    if (c != REC) line += "  ";
    const bool number = c == REC || c == MSG || c == HEADER;
    if (number) line.append(pad, ' ');
    line += cells[c];
    if (!number && c != SUBJECT) line.append(pad, ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  line += '\n';
  put(out, line);
}

std::string json_strings(const std::vector<std::string>& items) {
  std::string a = "[";
  for (size_t i = 0; i < items.size(); ++i) a += (i ? ", " : "") + json_quote(items[i]);
  return a + "]";
}

// The record's object: what the row shows, with the bytes behind it.
std::string record_json(const list_walk& w, uint64_t k, const index_rec& rec, const list_row& row, bool sound,
                        const info_options& o) {
  json_object j;
  json_number(j, "format", JSON_FORMAT);
  json_text(j, "kind", "record");
  json_number(j, "record", k);
  json_number(j, "msg", rec.msg_number);
  json_number(j, "header", rec.hdr_offset);
  std::vector<std::string> to, to_hex;
  for (const header_field& f : w.view.fields) {
    if (f.type != FIELD_RECIPIENT || f.value.empty()) continue;
    to.emplace_back(value_text(f.value));
    to_hex.push_back(json_hex(value_text(f.value)));
  }
  json_raw(j, "to", json_strings(to));
  json_raw(j, "to_hex", json_strings(to_hex));
  if (!w.inspected.ok()) json_text(j, "error", one_line(w.inspected));
  else json_raw(j, "error", "null");
  std::string bodies = "[";
  size_t next_body = 0;
  bool any = false;
  if (w.inspected.ok()) {
    for (size_t i = 0; i < w.view.plan.dfields.size(); ++i) {
      if (w.view.plan.dfields[i].dfield_type != DFIELD_TEXT) continue;
      json_object b;
      json_number(b, "dfield", i);
      const base_status& check = w.view.dfield_checks[i];
      if (!check.ok()) {
        json_text(b, "kind", "error");
        json_text(b, "error", one_line(check));
      } else {
        const text_body& t = w.view.plan.bodies[next_body++];
        json_text(b, "kind", t.compressed ? "compressed" : "plain");
        json_number(b, "length", t.length);
        if (t.compressed) json_number(b, "expanded_length", t.expanded_length);
      }
      bodies += (any ? ", " : "") + json_end(b);
      any = true;
    }
  }
  json_raw(j, "bodies", bodies + "]");
  json_bytes(j, "subject", w.view.plan.subject);
  json_bool(j, "sound", sound);
  // Without --for there is no outcome; without a rejection no recipient.
  if (o.replay) {
    json_text(j, "outcome", w.outcome_kind);
    json_text(j, "outcome_text", row.cell[OUTCOME]);
  } else {
    json_raw(j, "outcome", "null");
    json_raw(j, "outcome_text", "null");
  }
  if (o.replay && w.rejected_by) {
    json_bytes(j, "rejected_by", value_text(*w.rejected_by));
  } else {
    json_raw(j, "rejected_by", "null");
    json_raw(j, "rejected_by_hex", "null");
  }
  return json_end(j) + "\n";
}

bool open_walk(const info_options& o, const ptr_rec& pointer, list_walk& w, std::FILE* err) {
  base_status st = open_base(o.base, w.base);
  if (!st.ok()) {
    info_open_failed(st, err);
    return false;
  }
  index_reader_init(w.ir, w.base.index_fd);
  w.last_msg = pointer.last_msg;
  return true;
}

}  // namespace

int info_list(const info_options& o, std::FILE* out, std::FILE* err) {
  ptr_rec pointer;
  if (o.has_ptr && !read_pointer(o.ptr_path, take_own_files(o.base, {}), pointer, err)) return INFO_FAILED;
  // Both walks' files are opened before either reads, so both read the
  // same files.
  auto first = std::unique_ptr<list_walk>(new (std::nothrow) list_walk);
  auto second = std::unique_ptr<list_walk>(new (std::nothrow) list_walk);
  auto codec = std::unique_ptr<lzhuf_state>(new (std::nothrow) lzhuf_state);
  if (!first || !second || !codec) {
    put(err, "zorinfo: " + one_line(base_fail(base_error::out_of_memory)) + "\n");
    return INFO_FAILED;
  }
  if (!open_walk(o, pointer, *first, err)) return INFO_FAILED;
  if (!open_walk(o, pointer, *second, err)) {
    close_base(first->base);
    return INFO_FAILED;
  }

  size_t width[COLUMNS] = {};
  for (int c = 0; c < COLUMNS; ++c) width[c] = display_width(TITLES[c], false);
  list_row row;
  bool sound = true;
  uint64_t records = 0;
  index_stop end = index_stop::end_of_file;
  for (;; ++records) {
    index_next_result next = index_next(first->ir);
    if (next.stop != index_stop::record) {
      end = next.stop;
      break;
    }
    if (!record_row(*first, records, next.rec, o, *codec, false, row)) sound = false;
    for (int c = 0; c < COLUMNS; ++c) width[c] = std::max(width[c], display_width(row.cell[c], o.utf8));
  }
  std::string trailer;
  if (end == index_stop::partial_record) {
    const size_t left = first->ir.len - first->ir.pos;
    trailer = "record " + std::to_string(records) + ": " + std::to_string(left) +
              (left == 1 ? " byte" : " bytes") + " at the end of the index, not a whole record\n";
  } else if (end == index_stop::read_failed) {
    trailer = "record " + std::to_string(records) + ": the index cannot be read\n";
  }
  if (!trailer.empty()) sound = false;
  close_base(first->base);

  if (o.replay && o.has_ptr) {
    const std::string line = journal_line(o, pointer.last_msg);
    if (o.json) {
      json_object j;
      json_number(j, "format", JSON_FORMAT);
      json_text(j, "kind", "journal");
      json_number(j, "last_msg", pointer.last_msg);
      json_text(j, "journal", line.empty() ? "" : line.substr(0, line.size() - 1));
      put(out, json_end(j) + "\n");
    } else {
      put(out, line);
    }
  }
  if (!o.json) {
    std::string titles[COLUMNS];
    for (int c = 0; c < COLUMNS; ++c) titles[c] = TITLES[c];
    print_row(titles, width, o.replay, false, out);
  }
  for (uint64_t k = 0; k < records; ++k) {
    index_next_result next = index_next(second->ir);
    if (next.stop != index_stop::record) break;
    const bool row_sound = record_row(*second, k, next.rec, o, *codec, true, row);
    if (!row_sound) sound = false;
    if (o.json) put(out, record_json(*second, k, next.rec, row, row_sound, o));
    else print_row(row.cell, width, o.replay, o.utf8, out);
  }
  close_base(second->base);
  if (!o.json) {
    put(out, trailer);
  } else {
    if (!trailer.empty()) {
      json_object j;
      json_number(j, "format", JSON_FORMAT);
      json_text(j, "kind", "index_end");
      json_text(j, "problem", trailer.substr(0, trailer.size() - 1));
      put(out, json_end(j) + "\n");
    }
    json_object j;
    json_number(j, "format", JSON_FORMAT);
    json_text(j, "kind", "end");
    json_number(j, "records", records);
    json_bool(j, "sound", sound);
    json_number(j, "exit_status", sound ? INFO_SOUND : INFO_PROBLEMS);
    put(out, json_end(j) + "\n");
  }
  return sound ? INFO_SOUND : INFO_PROBLEMS;
}
