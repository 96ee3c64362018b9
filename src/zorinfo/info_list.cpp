// zorinfo list: one line per index record, and with --for the outcome that
// zor2file gives each record, found by running the export's own selection
// (plan_message, load_message) over the base.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "info_commands.h"
#include "info_text.h"
#include "platform.h"
#include "ptr_file.h"

namespace {

enum column { REC, MSG, HEADER, OUTCOME, TO, BODIES, SUBJECT, COLUMNS };
const char* const TITLES[COLUMNS] = {"REC", "MSG", "HEADER", "OUTCOME", "TO", "BODIES", "SUBJECT"};

struct list_row {
  std::string cell[COLUMNS];
};

// The pointer record of a PTR file, read without creating, extending or
// locking it: a missing file, or the bytes missing from a short one, read
// as zeros.
bool read_pointer(const std::string& path, ptr_rec& rec, std::FILE* err) {
  uint8_t bytes[PTR_REC_SIZE] = {};
  file_open_result f = file_open(path, file_access::read_only, false);
  if (f.fd < 0 && f.error == ENOENT) {
    rec = decode_ptr_rec(bytes);
    return true;
  }
  ssize_t n = f.fd < 0 ? -1 : file_read(f.fd, bytes, sizeof bytes);
  const int error = f.fd < 0 ? f.error : errno;
  (void)file_close(f.fd);
  if (n < 0) {
    put(err, "zorinfo: cannot read PTR file " + path + ": " + std::strerror(error) + "\n");
    return false;
  }
  rec = decode_ptr_rec(bytes);
  return true;
}

// The record as its header describes it; false when it could not be read
// in full.
bool describe(const message_view& view, const base_status& st, bool utf8, list_row& row) {
  bool sound = st.ok();
  std::string to;
  for (const header_field& f : view.fields) {
    if (f.type != FIELD_RECIPIENT || f.value.empty()) continue;
    if (!to.empty()) to += ", ";
    to += printable_text(value_text(f.value), utf8);
  }
  if (to.empty()) to = st.ok() ? "(none)" : "?";
  row.cell[TO] = to;

  std::string bodies;
  if (!st.ok()) {
    bodies = "error: " + one_line(st);
  } else if (view.plan.dfields.empty()) {
    bodies = "no dfields";
  } else {
    size_t next_body = 0;
    for (size_t i = 0; i < view.plan.dfields.size(); ++i) {
      if (view.plan.dfields[i].dfield_type != DFIELD_TEXT) continue;
      if (!bodies.empty()) bodies += ", ";
      if (!view.dfield_checks[i].ok()) {
        bodies += "error: " + one_line(view.dfield_checks[i]);
        sound = false;
        continue;
      }
      const text_body& b = view.plan.bodies[next_body++];
      if (b.compressed)
        bodies += "compressed " + std::to_string(b.length) + "->" + std::to_string(b.expanded_length);
      else
        bodies += "plain " + std::to_string(b.length);
    }
    if (bodies.empty()) bodies = "no text";
  }
  row.cell[BODIES] = bodies;
  row.cell[SUBJECT] = printable_text(view.plan.subject, utf8);
  return sound;
}

void print_rows(const std::vector<list_row>& rows, bool replay, bool utf8, std::FILE* out) {
  size_t width[COLUMNS] = {};
  for (int c = 0; c < COLUMNS; ++c) width[c] = display_width(TITLES[c], false);
  for (const list_row& r : rows)
    for (int c = 0; c < COLUMNS; ++c) width[c] = std::max(width[c], display_width(r.cell[c], utf8));

  auto print_row = [&](const std::string* cells, bool title) {
    std::string line;
    for (int c = 0; c < COLUMNS; ++c) {
      if (c == OUTCOME && !replay) continue;
      const size_t pad = width[c] - display_width(cells[c], utf8 && !title);
      if (c != REC) line += "  ";
      const bool number = c == REC || c == MSG || c == HEADER;
      if (number) line.append(pad, ' ');
      line += cells[c];
      if (!number && c != SUBJECT) line.append(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    line += '\n';
    put(out, line);
  };
  std::string titles[COLUMNS];
  for (int c = 0; c < COLUMNS; ++c) titles[c] = TITLES[c];
  print_row(titles, true);
  for (const list_row& r : rows) print_row(r.cell, false);
}

}  // namespace

int info_list(const info_options& o, std::FILE* out, std::FILE* err) {
  ptr_rec pointer;
  if (o.has_ptr && !read_pointer(o.ptr_path, pointer, err)) return INFO_FAILED;
  base_files base;
  std::unique_ptr<lzhuf_state> codec;
  if (!info_open_base(o.base, base, codec, err)) return INFO_FAILED;

  index_reader ir;
  index_reader_init(ir, base.index_fd);
  std::vector<list_row> rows;
  message_view view;
  message_plan plan;
  std::vector<uint8_t> text;
  uint32_t last_msg = pointer.last_msg;
  bool stopped = false;  // the replayed export has failed
  bool sound = true;
  for (uint64_t k = 0;; ++k) {
    index_next_result next = index_next(ir);
    if (next.stop != index_stop::record) break;
    const index_rec& rec = next.rec;
    list_row row;
    row.cell[REC] = std::to_string(k);
    row.cell[MSG] = std::to_string(rec.msg_number);
    row.cell[HEADER] = std::to_string(rec.hdr_offset);
    base_status st = inspect_message(base, rec, view);
    if (!describe(view, st, o.utf8, row)) sound = false;

    if (o.replay && stopped) {
      row.cell[OUTCOME] = "not reached";
    } else if (o.replay) {
      record_outcome outcome;
      st = plan_message(base, rec, o.for_name, last_msg, outcome, plan);
      if (st.ok() && outcome == record_outcome::selected) {
        text.clear();
        st = load_message(base, plan, *codec, text);
      }
      if (!st.ok()) {
        row.cell[OUTCOME] = "failed: " + one_line(st);
        stopped = true;
        sound = false;
      } else if (outcome == record_outcome::passed_over) {
        row.cell[OUTCOME] = rec.msg_number <= last_msg
                                ? "passed over: not above " + std::to_string(last_msg)
                                : "passed over: no dfields";
      } else if (outcome == record_outcome::rejected) {
        row.cell[OUTCOME] = "rejected";
      } else {
        row.cell[OUTCOME] = "exported";
        last_msg = rec.msg_number;
      }
    }
    rows.push_back(std::move(row));
  }
  close_base(base);
  print_rows(rows, o.replay, o.utf8, out);
  return sound ? INFO_SOUND : INFO_PROBLEMS;
}
