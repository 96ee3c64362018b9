// zorinfo check: reads every header of the base whatever its recipients,
// checks and expands every text body, and flags message numbers that an
// export would pass over because an earlier record's number is as high.
// Bodies are read one at a time through the export's own reader, so memory
// stays at one body and its expansion whatever a message claims; a text
// dfield naming the extent of an earlier one of its message is judged with
// it, so time follows the distinct extents, not the dfield count. A
// compressed stream that ends before its expanded length (its codes needed
// bytes it does not hold, read as zero) is reported with both counts.
#include <memory>
#include <new>
#include <vector>

#include "info_commands.h"

namespace {

struct check_tally {
  uint64_t records = 0;
  uint64_t bodies = 0;
  uint64_t problems = 0;
};

void problem(check_tally& t, std::FILE* out, const std::string& where, const std::string& text) {
  ++t.problems;
  put(out, where + ": " + text + "\n");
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
  message_view view;
  body_buffers bufs;
  std::vector<short_stream> shorts;
  bool any_before = false;
  uint32_t highest = 0;       // the highest number of the records before
  uint64_t highest_rec = 0;   // the record that holds it
  for (;;) {
    index_next_result next = index_next(ir);
    if (next.stop == index_stop::partial_record) {
      problem(t, out, "record " + std::to_string(t.records),
              plural(ir.len - ir.pos, "byte", "bytes") + " at the end of the index, not a whole record");
      break;
    }
    if (next.stop == index_stop::read_failed) {
      problem(t, out, "record " + std::to_string(t.records), "the index cannot be read");
      break;
    }
    if (next.stop != index_stop::record) break;
    const index_rec& rec = next.rec;
    const uint64_t k = t.records++;
    const std::string where = "record " + std::to_string(k) + ", message " + std::to_string(rec.msg_number);
    if (any_before && rec.msg_number <= highest) {
      problem(t, out, where,
              "number not above message " + std::to_string(highest) + " of record " +
                  std::to_string(highest_rec) + ", so an export passes over it");
    } else {
      highest = rec.msg_number;
      highest_rec = k;
    }
    any_before = true;

    base_status st = inspect_message(base, rec, view);
    if (!st.ok()) {
      problem(t, out, where, one_line(st));
      continue;
    }
    for (size_t i = 0; i < view.plan.dfields.size(); ++i) {
      if (view.plan.dfields[i].dfield_type != DFIELD_TEXT) continue;
      ++t.bodies;
      if (!view.dfield_checks[i].ok()) problem(t, out, where, one_line(view.dfield_checks[i]));
    }
    // The distinct bodies whose metadata passed are read and expanded; a
    // stream that ended before its expanded length is a problem of its own.
    shorts.clear();
    st = read_message_bodies(base, view.plan, *codec, bufs, &shorts);
    for (const short_stream& s : shorts)
      problem(t, out, where,
              "Short stream in dfield #" + std::to_string(s.dfield_index) + ": " + plural(s.held, "byte", "bytes") +
                  ", its codes need " + std::to_string(s.needed));
    if (!st.ok()) problem(t, out, where, one_line(st));
  }
  close_base(base);
  put(out, plural(t.records, "record", "records") + ", " + plural(t.bodies, "text body", "text bodies") +
               ", " + (t.problems == 0 ? std::string("no problems") : plural(t.problems, "problem", "problems")) +
               "\n");
  return t.problems == 0 ? INFO_SOUND : INFO_PROBLEMS;
}
