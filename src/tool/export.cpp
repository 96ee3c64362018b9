#include "export.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>

#include "platform.h"

namespace {

// Messages up to this size are appended in one write; larger ones go out in
// pieces of about this size, and are cut back off the file if one fails.
constexpr size_t GATHER_LIMIT = size_t{4} << 20;
constexpr size_t PLAIN_CHUNK = size_t{1} << 20;
const uint8_t CRLF[2] = {'\r', '\n'};

// The output file while one message is appended. The file is opened at the
// first write, so a message that fails before it never touches the file.
// Without a path the sink only gathers, however large the message grows.
struct out_sink {
  const std::string* path = nullptr;
  export_stats* stats = nullptr;
  int fd = -1;
  int64_t start_size = 0;   // the file's length when this message began
  uint64_t attempted = 0;   // bytes this message has tried to write
  std::vector<uint8_t> buf;
};

base_status sink_flush(out_sink& s) {
  if (s.buf.empty() && s.fd >= 0) return base_ok();
  if (s.fd < 0) {
    file_open_result f = file_open(*s.path, file_access::read_write_append, true);
    if (f.fd < 0) return base_fail(base_error::open_output, 0, *s.path);
    s.fd = f.fd;
    if (f.created) s.stats->output_created = true;
    s.start_size = file_length(s.fd);
    s.attempted = 0;
  }
  s.attempted += s.buf.size();
  bool ok = file_write(s.fd, s.buf.data(), s.buf.size());
  s.buf.clear();
  if (!ok) return base_fail(base_error::write_output);
  return base_ok();
}

// Room for n more bytes at the end of the buffer, written out first when
// the message has grown past the gather limit.
base_status sink_grow(out_sink& s, size_t n, uint8_t*& at) {
  if (s.path && !s.buf.empty() && s.buf.size() + n > GATHER_LIMIT) {
    base_status st = sink_flush(s);
    if (!st.ok()) return st;
  }
  try {
    s.buf.resize(s.buf.size() + n);
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  at = s.buf.data() + s.buf.size() - n;
  return base_ok();
}

base_status sink_put(out_sink& s, const void* p, size_t n) {
  uint8_t* at = nullptr;
  base_status st = sink_grow(s, n, at);
  if (!st.ok()) return st;
  if (n) std::copy_n(static_cast<const uint8_t*>(p), n, at);
  return base_ok();
}

// Takes back what a failed message wrote, unless the file has since grown
// by more than this message could have added (another writer appended).
void sink_abort(out_sink& s) {
  s.buf.clear();
  if (s.fd < 0) return;
  int64_t now = file_length(s.fd);
  if (s.start_size >= 0 && now > s.start_size &&
      static_cast<uint64_t>(now - s.start_size) <= s.attempted) {
    (void)!ftruncate(s.fd, s.start_size);
  }
  (void)file_close(s.fd);
  s.fd = -1;
}

base_status sink_finish(out_sink& s) {
  base_status st = sink_flush(s);
  if (!st.ok()) return st;
  const bool closed = file_close(s.fd);
  s.fd = -1;
  if (!closed) {
    // The message may or may not have been stored; like a failed write it
    // is taken back (sink_abort), so the next run writes it once, whole.
    s.fd = file_open(*s.path, file_access::read_write, false).fd;
    return base_fail(base_error::write_output);
  }
  return base_ok();
}

// Appends the bodies of a planned message to the sink.
base_status put_message(const base_files& base, const message_plan& plan, lzhuf_state& codec,
                        std::vector<uint8_t>& stream, out_sink& s) {
  base_status st = sink_put(s, plan.subject.data(), plan.subject.size());
  if (st.ok()) st = sink_put(s, CRLF, 2);
  for (const text_body& b : plan.bodies) {
    if (!st.ok()) return st;
    if (!b.compressed) {
      uint64_t done = 0;
      while (st.ok() && done < b.length) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(b.length - done, PLAIN_CHUNK));
        uint8_t* at = nullptr;
        st = sink_grow(s, n, at);
        if (st.ok() && file_read_at(base.data_fd, at, n, b.start + done) != static_cast<ssize_t>(n))
          st = base_fail(base_error::read_text);
        done += n;
      }
    } else {
      const size_t in_len =
          static_cast<size_t>(std::min<uint64_t>(b.length, stream_bytes_needed(b.expanded_length)));
      try {
        stream.resize(in_len);
      } catch (const std::bad_alloc&) {
        return base_fail(base_error::out_of_memory);
      }
      if (file_read_at(base.data_fd, stream.data(), in_len, b.start) != static_cast<ssize_t>(in_len))
        return base_fail(base_error::read_text);
      // The header was read when the message was planned; a writer may have
      // changed it since, and the block never takes more than it was sized for.
      if (lzhuf_expanded_length(stream.data(), in_len) != b.expanded_length)
        return base_fail(base_error::read_text);
      uint8_t* at = nullptr;
      st = sink_grow(s, b.expanded_length, at);
      if (st.ok()) (void)lzhuf_expand(codec, stream.data(), in_len, at);
    }
    if (st.ok()) st = sink_put(s, CRLF, 2);
  }
  return st;
}

}  // namespace

bool recipient_matches(std::string_view value, std::string_view to_name) {
  if (value.size() != to_name.size()) return false;
  for (size_t i = 0; i < value.size(); ++i) {
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    if (fold(static_cast<unsigned char>(value[i])) != fold(static_cast<unsigned char>(to_name[i])))
      return false;
  }
  return true;
}

namespace {

// Scans the header fields that follow the dfields, up to hdr_length,
// taking the subject into plan. With to_name, the scan ends at the first
// recipient field that differs from it and sets rejected. Every field read
// is kept in fields when it is given.
base_status scan_fields(const base_files& base, message_plan& plan, const std::string_view* to_name,
                        std::vector<header_field>* fields, bool& rejected) {
  rejected = false;
  field_reader fr;
  field_reader_init(fr, base.header_fd, plan.rec.hdr_offset, plan.header);
  std::vector<uint8_t> value;
  while (field_reader_more(fr)) {
    field_head head;
    base_status st = field_next(fr, head, value);
    if (!st.ok()) return st;
    if (fields) fields->push_back({head.field_type, std::string(value.begin(), value.end())});
    if (head.field_length == 0) continue;
    std::string_view text = field_text(value);
    if (to_name && head.field_type == FIELD_RECIPIENT && !recipient_matches(text, *to_name)) {
      rejected = true;
      return base_ok();
    }
    if (head.field_type == FIELD_SUBJECT) plan.subject.assign(text.substr(0, SUBJECT_MAX));
  }
  return base_ok();
}

void start_plan(const index_rec& rec, message_plan& plan) {
  plan.rec = rec;
  plan.subject.clear();
  plan.bodies.clear();
  plan.dfields.clear();
}

}  // namespace

base_status plan_message(const base_files& base, const index_rec& rec, std::string_view to_name,
                         uint32_t last_msg, record_outcome& outcome, message_plan& plan) {
  outcome = record_outcome::passed_over;
  if (rec.msg_number <= last_msg) return base_ok();
  start_plan(rec, plan);
  base_status st = read_msg_header(base.header_fd, rec.hdr_offset, plan.header);
  if (!st.ok()) return st;
  if (plan.header.dfield_count == 0) return base_ok();
  st = read_dfields(base.header_fd, rec.hdr_offset, plan.header.dfield_count, plan.dfields);
  if (!st.ok()) return st;

  bool rejected = false;
  st = scan_fields(base, plan, &to_name, nullptr, rejected);
  if (!st.ok()) return st;
  if (rejected) {
    outcome = record_outcome::rejected;
    return base_ok();
  }

  for (uint32_t i = 0; i < plan.dfields.size(); ++i) {
    const dfield& d = plan.dfields[i];
    if (d.dfield_type != DFIELD_TEXT) continue;
    text_body body;
    st = check_text_dfield(base.data_fd, plan.header, d, i, EXPAND_BLOCK_SIZE, body);
    if (!st.ok()) return st;
    plan.bodies.push_back(body);
  }
  outcome = record_outcome::selected;
  return base_ok();
}

base_status inspect_message(const base_files& base, const index_rec& rec, message_view& view) {
  message_plan& plan = view.plan;
  start_plan(rec, plan);
  view.fields.clear();
  view.dfield_checks.clear();
  base_status st = read_msg_header(base.header_fd, rec.hdr_offset, plan.header);
  if (!st.ok()) return st;
  st = read_dfields(base.header_fd, rec.hdr_offset, plan.header.dfield_count, plan.dfields);
  if (!st.ok()) return st;

  bool rejected = false;
  st = scan_fields(base, plan, nullptr, &view.fields, rejected);
  if (!st.ok()) return st;

  for (uint32_t i = 0; i < plan.dfields.size(); ++i) {
    const dfield& d = plan.dfields[i];
    base_status check = base_ok();
    if (d.dfield_type == DFIELD_TEXT) {
      text_body body;
      check = check_text_dfield(base.data_fd, plan.header, d, i, EXPAND_BLOCK_SIZE, body);
      if (check.ok()) plan.bodies.push_back(body);
    }
    view.dfield_checks.push_back(std::move(check));
  }
  return base_ok();
}

uint64_t message_text_length(const message_plan& plan) {
  uint64_t n = plan.subject.size() + 2;
  for (const text_body& b : plan.bodies) n += body_text_length(b) + 2;
  return n;
}

base_status read_body_text(const base_files& base, const text_body& b, uint64_t from, lzhuf_state& codec,
                           body_buffers& bufs) {
  bufs.text.clear();
  if (!b.compressed) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(b.length - std::min<uint64_t>(from, b.length),
                                                            BODY_PIECE));
    try {
      bufs.text.resize(n);
    } catch (const std::bad_alloc&) {
      return base_fail(base_error::out_of_memory);
    }
    if (n && file_read_at(base.data_fd, bufs.text.data(), n, b.start + from) != static_cast<ssize_t>(n))
      return base_fail(base_error::read_text);
    return base_ok();
  }
  const size_t in_len =
      static_cast<size_t>(std::min<uint64_t>(b.length, stream_bytes_needed(b.expanded_length)));
  try {
    bufs.stream.resize(in_len);
    bufs.text.resize(b.expanded_length);
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  if (file_read_at(base.data_fd, bufs.stream.data(), in_len, b.start) != static_cast<ssize_t>(in_len))
    return base_fail(base_error::read_text);
  // The stream's length was read when the body was planned; a writer may
  // have changed it since, and the block never takes more than it was sized for.
  if (lzhuf_expanded_length(bufs.stream.data(), in_len) != b.expanded_length)
    return base_fail(base_error::read_text);
  (void)lzhuf_expand(codec, bufs.stream.data(), in_len, bufs.text.data());
  return base_ok();
}

base_status read_message_bodies(const base_files& base, const message_plan& plan, lzhuf_state& codec,
                                body_buffers& bufs) {
  for (const text_body& b : plan.bodies) {
    const uint64_t total = body_text_length(b);
    uint64_t done = 0;
    do {
      base_status st = read_body_text(base, b, done, codec, bufs);
      if (!st.ok()) return st;
      done += bufs.text.size();
    } while (done < total && !bufs.text.empty());
  }
  return base_ok();
}

base_status judge_message(const base_files& base, const index_rec& rec, std::string_view to_name,
                          uint32_t last_msg, lzhuf_state& codec, body_buffers& bufs, message_plan& plan,
                          record_outcome& outcome) {
  base_status st = plan_message(base, rec, to_name, last_msg, outcome, plan);
  if (st.ok() && outcome == record_outcome::selected) st = read_message_bodies(base, plan, codec, bufs);
  return st;
}

base_status export_messages(const std::string& base_path, std::string_view to_name,
                            const std::string& out_path, ptr_rec& ptr, export_stats& stats) {
  base_files base;
  base_status st = open_base(base_path, base_mode::export_access, base);
  if (!st.ok()) return st;

  auto codec = std::unique_ptr<lzhuf_state>(new (std::nothrow) lzhuf_state);
  if (!codec) {
    close_base(base);
    return base_fail(base_error::out_of_memory);
  }
  index_reader ir;
  index_reader_init(ir, base.index_fd);
  message_plan plan;
  std::vector<uint8_t> stream;
  out_sink sink;
  sink.path = &out_path;
  sink.stats = &stats;

  for (;;) {
    index_next_result next = index_next(ir);
    if (next.stop != index_stop::record) break;
    record_outcome outcome;
    st = plan_message(base, next.rec, to_name, ptr.last_msg, outcome, plan);
    if (!st.ok()) break;
    if (outcome != record_outcome::selected) continue;
    st = put_message(base, plan, *codec, stream, sink);
    if (st.ok()) st = sink_finish(sink);
    if (!st.ok()) {
      sink_abort(sink);
      break;
    }
    ++stats.exported;
    ptr.last_msg = next.rec.msg_number;
    ptr.last_msg_mirror = next.rec.msg_number;
    // A huge message's buffer is not kept for the rest of the walk.
    if (sink.buf.capacity() > GATHER_LIMIT) std::vector<uint8_t>().swap(sink.buf);
    if (stream.capacity() > (size_t{1} << 20)) std::vector<uint8_t>().swap(stream);
  }
  close_base(base);
  return st;
}
