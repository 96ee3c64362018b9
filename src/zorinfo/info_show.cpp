// zorinfo show: every record with one message number, field by field and
// dfield by dfield, then what zor2file does with it, decided by the
// export's own code: the text it appends, read and printed one body at a
// time, or why it passes over, rejects or cannot write the message.
#include <memory>
#include <new>
#include <vector>

#include "info_commands.h"
#include "info_text.h"
#include "visible_text.h"

namespace {

std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

std::string field_line(size_t i, const header_field& f, bool utf8) {
  std::string line = "  field " + std::to_string(i) + ": ";
  if (f.type == FIELD_RECIPIENT)
    line += "recipient";
  else if (f.type == FIELD_SUBJECT)
    line += "subject";
  else
    line += "type " + hex4(f.type);
  line += ", " + std::to_string(f.value.size()) + " bytes";
  if (f.value.empty()) return line + " (passed over)\n";
  const std::string_view text = value_text(f.value);
  line += ": " + printable_text(text, utf8);
  if (text.size() < f.value.size()) line += " (ends at a zero byte)";
  return line + "\n";
}

std::string dfield_line(const message_view& view, size_t i, size_t& next_body) {
  const msg_header& h = view.plan.header;
  const dfield& d = view.plan.dfields[i];
  std::string line = "  dfield #" + std::to_string(i) + ": ";
  line += d.dfield_type == DFIELD_TEXT ? std::string("text") : "type " + std::to_string(d.dfield_type);
  line += ", " + std::to_string(d.dfield_length) + " bytes at " + std::to_string(dfield_data_start(h, d));
  if (d.dfield_type != DFIELD_TEXT) return line + "\n";
  if (!view.dfield_checks[i].ok()) return line + ": " + one_line(view.dfield_checks[i]) + "\n";
  const text_body& b = view.plan.bodies[next_body++];
  if (b.compressed)
    line += ": compressed, " + std::to_string(b.length) + " bytes expanding to " +
            std::to_string(b.expanded_length);
  else
    line += ": plain, " + std::to_string(b.length) + " bytes";
  return line + "\n";
}

// The name the verdict is given for: the text of the first recipient field
// with a value. A message without one is exported for any name.
std::string addressee(const message_view& view) {
  for (const header_field& f : view.fields)
    if (f.type == FIELD_RECIPIENT && !f.value.empty()) return std::string(value_text(f.value));
  return {};
}

// Prints the bytes zor2file appends for a planned message, one body at a
// time; false when the base no longer gives what was planned.
bool print_text(base_files& base, const message_plan& plan, bool utf8, lzhuf_state& codec,
                body_buffers& bufs, std::FILE* out, std::FILE* err) {
  auto emit = [&](std::string_view bytes) {
    if (utf8)
      put(out, cp437_to_utf8(bytes));
    else
      put(out, bytes);
  };
  emit(plan.subject);
  emit("\r\n");
  for (size_t k = 0; k < plan.bodies.size(); ++k) {
    const text_body& b = plan.bodies[k];
    uint64_t done = 0;
    do {
      base_status st = read_plan_body(base, plan, k, done, codec, bufs);
      if (!st.ok()) {
        put(err, "zorinfo: the base changed while it was read: " + one_line(st) + "\n");
        return false;
      }
      emit(std::string_view(reinterpret_cast<const char*>(bufs.data), bufs.size));
      done += bufs.size;
    } while (done < body_text_length(b) && bufs.size != 0);
    emit("\r\n");
  }
  return true;
}

// Prints one record; false when it could not be read in full. Its last
// line is what zor2file does with it, for the name of its first recipient
// field, with the pointer just below its number: the export's own
// judgement (judge_message), which reads every distinct body once; the
// bytes are then read a second time to be printed, so that the count can
// come first and no more than one body (and the kept one) is held.
bool show_record(base_files& base, uint64_t k, const index_rec& rec, bool utf8, lzhuf_state& codec,
                 body_buffers& bufs, std::FILE* out, std::FILE* err) {
  message_view view;
  base_status st = inspect_message(base, rec, view);
  put(out, "record " + std::to_string(k) + ", message " + std::to_string(rec.msg_number) +
               ", header at " + std::to_string(rec.hdr_offset) + "\n");
  msg_header fixed;
  if (read_msg_header(base.header_reader, rec.hdr_offset, fixed).ok())
    put(out, "  hdr_length " + std::to_string(fixed.hdr_length) + ", data_offset " +
                 std::to_string(fixed.data_offset) + ", dfield_count " +
                 std::to_string(fixed.dfield_count) + "\n");
  for (size_t i = 0; i < view.fields.size(); ++i) put(out, field_line(i, view.fields[i], utf8));
  bool sound = st.ok();
  if (st.ok()) {
    size_t next_body = 0;
    for (size_t i = 0; i < view.plan.dfields.size(); ++i) {
      put(out, dfield_line(view, i, next_body));
      if (!view.dfield_checks[i].ok()) sound = false;
    }
  }

  message_plan plan;
  record_outcome outcome;
  const uint32_t below = rec.msg_number > 0 ? rec.msg_number - 1 : 0;
  base_status verdict = judge_message(base, rec, addressee(view), below, codec, bufs, plan, outcome);
  if (!st.ok() && base_message(verdict) != base_message(st)) put(out, "  reading stops: " + one_line(st) + "\n");
  if (!verdict.ok()) {
    put(out, "zor2file cannot write it: " + one_line(verdict) + "\n");
    return false;
  }
  if (outcome == record_outcome::passed_over) {
    put(out, rec.msg_number <= below ? "zor2file passes over it: not above 0\n"
                                     : "zor2file passes over it: no dfields\n");
    return sound;
  }
  if (outcome == record_outcome::rejected) {
    put(out, "zor2file rejects it for every name: its recipient fields differ\n");
    return sound;
  }
  put(out, "zor2file writes " + std::to_string(message_text_length(plan)) + " bytes:\n");
  return print_text(base, plan, utf8, codec, bufs, out, err) && sound;
}

}  // namespace

int info_show(const info_options& o, std::FILE* out, std::FILE* err) {
  base_files base;
  std::unique_ptr<lzhuf_state> codec;
  if (!info_open_base(o.base, base, codec, err)) return INFO_FAILED;
  index_reader ir;
  index_reader_init(ir, base.index_fd);
  body_buffers bufs;
  uint64_t found = 0;
  bool sound = true;
  for (uint64_t k = 0;; ++k) {
    index_next_result next = index_next(ir);
    if (next.stop != index_stop::record) break;
    if (next.rec.msg_number != o.number) continue;
    if (found++ > 0) put(out, "\n");
    if (!show_record(base, k, next.rec, o.utf8, *codec, bufs, out, err)) sound = false;
  }
  close_base(base);
  if (found == 0) {
    put(err, "zorinfo: no message " + std::to_string(o.number) + " in " + visible_text(o.base) + "\n");
    return INFO_PROBLEMS;
  }
  return sound ? INFO_SOUND : INFO_PROBLEMS;
}
