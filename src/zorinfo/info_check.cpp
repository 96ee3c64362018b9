// zorinfo check: reads every header of the base whatever its recipients,
// checks and expands every text body, and flags message numbers that an
// export would pass over because an earlier record's number is as high.
// Bodies are read one at a time through the export's own reader, so memory
// stays at one body and its expansion whatever a message claims; a text
// dfield naming the extent of an earlier one of its message is judged with
// it, so time follows the distinct extents, not the dfield count. A
// compressed stream that ends before its expanded length (its codes needed
// bytes it does not hold, read as zero) is reported with both counts.
//
// With --json the document is written as the walk goes, each problem as it
// is found, so memory stays bounded however many problems a base holds:
// {"format": 1, "problems": [...], then the tallies}.
#include <memory>
#include <new>
#include <vector>

#include "info_commands.h"
#include "info_json.h"

namespace {

struct check_tally {
  uint64_t records = 0;
  uint64_t bodies = 0;
  uint64_t problems = 0;
  bool json = false;
};

// A problem at record k, of message msg when the record was read whole.
void problem(check_tally& t, std::FILE* out, uint64_t k, const uint32_t* msg, const std::string& text) {
  if (t.json) {
    json_object o;
    json_number(o, "record", k);
    if (msg) json_number(o, "msg", *msg);
    else json_raw(o, "msg", "null");
    json_text(o, "problem", text);
    put(out, std::string(t.problems == 0 ? "\n  " : ",\n  ") + json_end(o));
  } else {
    std::string where = "record " + std::to_string(k);
    if (msg) where += ", message " + std::to_string(*msg);
    put(out, where + ": " + text + "\n");
  }
  ++t.problems;
}

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int info_check(const info_options& o, std::FILE* out, std::FILE* err) {
  base_files base;
  std::unique_ptr<lzhuf_state> codec;
  if (!info_open_base(o.base, base, codec, err)) return INFO_FAILED;
  index_reader ir;
  index_reader_init(ir, base.index_fd);
  check_tally t;
  t.json = o.json;
  if (t.json) put(out, "{\"format\": " + std::to_string(JSON_FORMAT) + ", \"problems\": [");
  message_view view;
  body_buffers bufs;
  std::vector<short_stream> shorts;
  bool any_before = false;
  uint32_t highest = 0;       // the highest number of the records before
  uint64_t highest_rec = 0;   // the record that holds it
  for (;;) {
    index_next_result next = index_next(ir);
    if (next.stop == index_stop::partial_record) {
      problem(t, out, t.records, nullptr,
              plural(ir.len - ir.pos, "byte", "bytes") + " at the end of the index, not a whole record");
      break;
    }
    if (next.stop == index_stop::read_failed) {
      problem(t, out, t.records, nullptr, "the index cannot be read");
      break;
    }
    if (next.stop != index_stop::record) break;
    const index_rec& rec = next.rec;
    const uint64_t k = t.records++;
    const uint32_t* where = &rec.msg_number;
    if (any_before && rec.msg_number <= highest) {
      problem(t, out, k, where,
              "number not above message " + std::to_string(highest) + " of record " +
                  std::to_string(highest_rec) + ", so an export passes over it");
    } else {
      highest = rec.msg_number;
      highest_rec = k;
    }
    any_before = true;

    base_status st = inspect_message(base, rec, view);
    if (!st.ok()) {
      problem(t, out, k, where, one_line(st));
      continue;
    }
    for (size_t i = 0; i < view.plan.dfields.size(); ++i) {
      if (view.plan.dfields[i].dfield_type != DFIELD_TEXT) continue;
      ++t.bodies;
      if (!view.dfield_checks[i].ok()) problem(t, out, k, where, one_line(view.dfield_checks[i]));
    }
    // The distinct bodies whose metadata passed are read and expanded; a
    // stream that ended before its expanded length is a problem of its own.
    shorts.clear();
    st = read_message_bodies(base, view.plan, *codec, bufs, &shorts);
    for (const short_stream& s : shorts)
      problem(t, out, k, where,
              "Short stream in dfield #" + std::to_string(s.dfield_index) + ": " + plural(s.held, "byte", "bytes") +
                  ", its codes need " + std::to_string(s.needed));
    if (!st.ok()) problem(t, out, k, where, one_line(st));
  }
  close_base(base);
  if (t.json) {
    put(out, std::string(t.problems == 0 ? "]" : "\n]") + ", \"records\": " + std::to_string(t.records) +
                 ", \"text_bodies\": " + std::to_string(t.bodies) + ", \"problem_count\": " +
                 std::to_string(t.problems) + ", \"sound\": " + (t.problems == 0 ? "true" : "false") +
                 ", \"exit_status\": " + std::to_string(t.problems == 0 ? INFO_SOUND : INFO_PROBLEMS) + "}\n");
    return t.problems == 0 ? INFO_SOUND : INFO_PROBLEMS;
  }
  put(out, plural(t.records, "record", "records") + ", " + plural(t.bodies, "text body", "text bodies") +
               ", " + (t.problems == 0 ? std::string("no problems") : plural(t.problems, "problem", "problems")) +
               "\n");
  return t.problems == 0 ? INFO_SOUND : INFO_PROBLEMS;
}
