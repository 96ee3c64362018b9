// The planning of a message and the reading of its bodies (see message.h).
#include "message.h"


#include <algorithm>
#include <cstring>
#include <new>

bool recipient_matches(std::string_view value, std::string_view to_name) {
  if (value.size() != to_name.size()) return false;
  if (value == to_name) return true;  // the common case, spelt the same
  for (size_t i = 0; i < value.size(); ++i) {
    auto fold = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
    if (fold(static_cast<unsigned char>(value[i])) != fold(static_cast<unsigned char>(to_name[i])))
      return false;
  }
  return true;
}

namespace {

// The subject's text into plan: at most SUBJECT_MAX bytes of text.
void set_subject(message_plan& plan, std::string_view text) {
  plan.subject.assign(text.data(), text.size());
  if (plan.subject.size() > SUBJECT_MAX) plan.subject.resize(SUBJECT_MAX);
}

// Scans the header fields that follow the dfields, up to hdr_length,
// taking the subject into plan. With to_name, the scan ends at the first
// recipient field that differs from it and sets rejected. Every field read
// is kept in fields when it is given. A field whose head and value the
// read-ahead holds is taken where it lies; any other is read into
// plan.field_value.
base_status scan_fields(base_files& base, message_plan& plan, const std::string_view* to_name,
                        std::vector<header_field>* fields, bool& rejected) {
  rejected = false;
  field_reader fr;
  field_reader_init(fr, base.header_reader, plan.rec.hdr_offset, plan.header);
  std::vector<uint8_t>& value = plan.field_value;
  // [p, end): the bytes the read-ahead holds from fr.pos on (none after a
  // read through the reader, until they are looked up again).
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  auto look = [&] {
    const uint8_t* held = nullptr;
    const size_t n = base_held_from(base.header_reader, fr.pos, held);
    p = held;
    end = held + n;
  };
  look();
  while (field_reader_more(fr)) {
    field_head head;
    const uint8_t* at = nullptr;
    if (end - p >= static_cast<std::ptrdiff_t>(FIELD_HEAD_SIZE)) {
      head = decode_field_head(p);
      if (static_cast<size_t>(end - p) - FIELD_HEAD_SIZE >= head.field_length) at = p + FIELD_HEAD_SIZE;
    }
    if (at) {
      p = at + head.field_length;
      fr.pos += FIELD_HEAD_SIZE + head.field_length;
      fr.hdr_consumed += FIELD_HEAD_SIZE + head.field_length;
    } else {
      if (base_status e = field_next(fr, head, value); !e.ok()) return e;
      at = value.data();
      look();
    }
    std::string_view bytes(reinterpret_cast<const char*>(at), head.field_length);
    if (fields) fields->push_back({head.field_type, std::string(bytes)});
    if (head.field_length == 0) continue;
    std::string_view text = bytes.substr(0, std::min(bytes.find('\0'), bytes.size()));
    if (to_name && head.field_type == FIELD_RECIPIENT && !recipient_matches(text, *to_name)) {
      rejected = true;
      return base_ok();
    }
    if (head.field_type == FIELD_SUBJECT) set_subject(plan, text);
  }
  return base_ok();
}

// Reads the fixed part and the dfields of plan.rec's header. The header's
// whole extent (its fixed part, dfields and hdr_length) is read into the
// read-ahead at once where it fits, so that its fields are then taken where
// they lie; a header that does not fit, or that the file cuts short, is read
// piece by piece, each failure told as that piece's. With stop_at_empty, a
// header of no dfields reads nothing more than its fixed part.
base_status read_header_start(base_files& base, message_plan& plan, bool stop_at_empty) {
  base_reader& hr = base.header_reader;
  const uint64_t at = plan.rec.hdr_offset;
  bool failed = false;
  const uint8_t* p = base_hold(hr, at, MSG_HEADER_SIZE, failed);
  if (!p) {
    plan.dfields.clear();
    // Failed, or cut short: as the read of the fixed part would be.
    if (failed || hr.capacity >= MSG_HEADER_SIZE) return base_fail(base_error::read_header);
    if (base_status e = read_msg_header(hr, plan.rec.hdr_offset, plan.header); !e.ok()) return e;
  } else {
    plan.header = decode_msg_header(p);
  }
  const msg_header& h = plan.header;
  if (stop_at_empty && h.dfield_count == 0) {
    plan.dfields.clear();
    return base_ok();
  }
  const size_t fixed = MSG_HEADER_SIZE + DFIELD_SIZE * size_t{h.dfield_count};
  const bool dfields_held = base_held(hr, at + MSG_HEADER_SIZE, fixed - MSG_HEADER_SIZE) != nullptr ||
                            h.dfield_count == 0;
  p = base_hold(hr, at, std::max<size_t>(fixed, h.hdr_length), failed);
  if (!p || failed) plan.dfields.clear();
  if (failed) return base_fail(dfields_held ? base_error::read_header : base_error::read_dfields);
  if (!p) return read_dfields(hr, plan.rec.hdr_offset, h.dfield_count, plan.dfields);
  try {
    if (plan.dfields.size() != h.dfield_count) plan.dfields.resize(h.dfield_count);
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  for (size_t i = 0; i < h.dfield_count; ++i)
    plan.dfields[i] = decode_dfield(p + MSG_HEADER_SIZE + DFIELD_SIZE * i);
  return base_ok();
}

void start_plan(const index_rec& rec, message_plan& plan) {
  plan.rec = rec;
  plan.subject.clear();
  plan.bodies.clear();
  // (dfields is sized anew by the header's read: its block and entries are
  // reused, not cleared and grown again.)
  plan.origins.clear();
  plan.kept_body = NO_BODY;
  plan.repeats = 0;
  extent_table_clear(plan.extents);
}

// Up to this many planned bodies, an earlier one naming an extent is found
// by comparing them one by one; the extent table takes over past them, so
// that an ordinary message costs no table and a header of 65,535 dfields
// no quadratic search.
constexpr size_t SCAN_BODIES = 8;

bool same_extent(const message_plan& plan, uint32_t k, uint32_t start, uint32_t length) {
  const dfield& d = plan.dfields[plan.bodies[k].dfield_index];
  return dfield_data_start(plan.header, d) == start && d.dfield_length == length;
}

// The first planned body that names the extent (start, length), or NO_BODY.
// False when the extent table cannot be had.
bool find_earlier(message_plan& plan, uint32_t start, uint32_t length, uint32_t& earlier) {
  earlier = NO_BODY;
  const size_t n = plan.bodies.size();
  if (n <= SCAN_BODIES) {
    for (uint32_t k = 0; k < n; ++k)
      if (plan.origins[k].first == k && same_extent(plan, k, start, length)) {
        earlier = k;
        break;
      }
    if (n < SCAN_BODIES || earlier != NO_BODY) return true;
    // The table takes over: it gets the extents of the bodies so far.
    for (uint32_t k = 0; k < n; ++k) {
      if (plan.origins[k].first != k) continue;
      const dfield& d = plan.dfields[plan.bodies[k].dfield_index];
      if (!extent_add(plan.extents, dfield_data_start(plan.header, d), d.dfield_length, k)) return false;
    }
    return true;
  }
  earlier = extent_find(plan.extents, start, length);
  return true;
}

// Plans text dfield i: one naming the extent of an earlier planned body
// takes that body's check and is not read; any other is checked as the
// export checks it. A dfield whose check fails is not planned.
base_status plan_text_dfield(base_files& base, message_plan& plan, uint32_t i) {
  const dfield& d = plan.dfields[i];
  const uint32_t start = dfield_data_start(plan.header, d);
  const uint32_t next = static_cast<uint32_t>(plan.bodies.size());
  uint32_t earlier = NO_BODY;
  if (!find_earlier(plan, start, d.dfield_length, earlier)) return base_fail(base_error::out_of_memory);
  text_body body;
  if (earlier != NO_BODY) {
    body = plan.bodies[earlier];
    body.dfield_index = i;
    ++plan.repeats;
  } else {
    base_status st = check_text_dfield(base.data_reader, plan.header, d, i, EXPAND_BLOCK_SIZE, body);
    if (!st.ok()) return st;
    if (next >= SCAN_BODIES && !extent_add(plan.extents, start, d.dfield_length, next))
      return base_fail(base_error::out_of_memory);
  }
  try {
    plan.bodies.push_back(body);
    plan.origins.push_back(earlier != NO_BODY ? message_plan::body_origin{earlier, 0}
                                              : message_plan::body_origin{next, 1});
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  if (earlier != NO_BODY) ++plan.origins[earlier].uses;
  return base_ok();
}

// Chooses the body whose text is kept while the message is written: the
// repeated one that saves the most bytes, within one expansion block.
void choose_kept_body(message_plan& plan) {
  plan.kept_body = NO_BODY;
  if (plan.repeats == 0) return;
  uint64_t best = 0;
  for (uint32_t k = 0; k < plan.bodies.size(); ++k) {
    if (plan.origins[k].uses < 2) continue;
    const uint64_t length = body_text_length(plan.bodies[k]);
    if (length > EXPAND_BLOCK_SIZE) continue;
    const uint64_t saved = length * (plan.origins[k].uses - 1);
    if (saved > best) {
      best = saved;
      plan.kept_body = k;
    }
  }
}

}  // namespace

base_status plan_message(base_files& base, const index_rec& rec, std::string_view to_name,
                         uint32_t last_msg, record_outcome& outcome, message_plan& plan) {
  outcome = record_outcome::passed_over;
  if (rec.msg_number <= last_msg) return base_ok();
  start_plan(rec, plan);
  if (base_status e = read_header_start(base, plan, true); !e.ok()) return e;
  if (plan.header.dfield_count == 0) return base_ok();

  bool rejected = false;
  if (base_status e = scan_fields(base, plan, &to_name, nullptr, rejected); !e.ok()) return e;
  if (rejected) {
    outcome = record_outcome::rejected;
    return base_ok();
  }

  // The bodies are read after every list is checked: the data file's
  // read-ahead keeps them from the first on.
  uint64_t first_data = UINT64_MAX;
  for (const dfield& d : plan.dfields)
    if (d.dfield_type == DFIELD_TEXT) first_data = std::min<uint64_t>(first_data, dfield_data_start(plan.header, d));
  base_keep_from(base.data_reader, first_data);
  for (uint32_t i = 0; i < plan.dfields.size(); ++i) {
    if (plan.dfields[i].dfield_type != DFIELD_TEXT) continue;
    if (base_status e = plan_text_dfield(base, plan, i); !e.ok()) return e;
  }
  choose_kept_body(plan);
  outcome = record_outcome::selected;
  return base_ok();
}

base_status inspect_message(base_files& base, const index_rec& rec, message_view& view) {
  message_plan& plan = view.plan;
  start_plan(rec, plan);
  view.fields.clear();
  view.dfield_checks.clear();
  base_status st = read_header_start(base, plan, false);
  if (!st.ok()) return st;

  bool rejected = false;
  st = scan_fields(base, plan, nullptr, &view.fields, rejected);
  if (!st.ok()) return st;

  for (uint32_t i = 0; i < plan.dfields.size(); ++i) {
    base_status check = base_ok();
    if (plan.dfields[i].dfield_type == DFIELD_TEXT) check = plan_text_dfield(base, plan, i);
    view.dfield_checks.push_back(std::move(check));
  }
  choose_kept_body(plan);
  return base_ok();
}

uint64_t message_text_length(const message_plan& plan) {
  uint64_t n = plan.subject.size() + 2;
  for (const text_body& b : plan.bodies) n += body_text_length(b) + 2;
  return n;
}

base_status read_body_text(base_files& base, const text_body& b, uint64_t from, lzhuf_state& codec,
                           body_buffers& bufs) {
  bufs.data = nullptr;
  bufs.size = 0;
  base_reader& dr = base.data_reader;
  bool failed = false;
  if (!b.compressed) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(b.length - std::min<uint64_t>(from, b.length),
                                                            BODY_PIECE));
    if (n == 0) return base_ok();
    const uint64_t at = b.start + from;
    // A piece that fits the read-ahead is handed out from there (the fill
    // that read its translation list holds it already).
    if (n <= dr.capacity) {
      const uint8_t* held = base_hold(dr, at, n, failed);
      if (!held) return base_fail(base_error::read_text);
      bufs.data = held;
      bufs.size = n;
      return base_ok();
    }
    // A larger one: first what the read-ahead holds of it, where it lies;
    // the rest straight from the file, so that no byte is read twice.
    const uint8_t* held = nullptr;
    if (const size_t have = base_held_from(dr, at, held)) {
      bufs.data = held;
      bufs.size = std::min(have, n);
      return base_ok();
    }
    try {
      bufs.text.resize(n);
    } catch (const std::bad_alloc&) {
      return base_fail(base_error::out_of_memory);
    }
    if (base_read(dr, bufs.text.data(), n, at) != static_cast<ssize_t>(n)) return base_fail(base_error::read_text);
    bufs.data = bufs.text.data();
    bufs.size = n;
    return base_ok();
  }
  const size_t in_len =
      static_cast<size_t>(std::min<uint64_t>(b.length, stream_bytes_needed(b.expanded_length)));
  try {
    bufs.text.resize(b.expanded_length);
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  // The stream is expanded where the read-ahead holds it; one longer than
  // the buffer is read into a block of its own.
  const uint8_t* in = in_len <= dr.capacity ? base_hold(dr, b.start, in_len, failed) : nullptr;
  if (!in && (failed || in_len <= dr.capacity)) return base_fail(base_error::read_text);
  if (!in) {
    // Its length, read when the body was planned, sized the block; the
    // stream is read on after it (those 4 bytes are not read again).
    try {
      bufs.stream.resize(in_len);
    } catch (const std::bad_alloc&) {
      return base_fail(base_error::out_of_memory);
    }
    put_le32(bufs.stream.data(), b.expanded_length);
    if (base_read(dr, bufs.stream.data() + 4, in_len - 4, b.start + 4) != static_cast<ssize_t>(in_len - 4))
      return base_fail(base_error::read_text);
    in = bufs.stream.data();
  }
  // The stream's length was read when the body was planned; a writer may
  // have changed it since, and the block never takes more than it was sized for.
  if (lzhuf_expanded_length(in, in_len) != b.expanded_length) return base_fail(base_error::read_text);
  (void)lzhuf_expand(codec, in, in_len, bufs.text.data());
  bufs.stream_held = in_len;
  bufs.stream_needed = lzhuf_bytes_needed(codec);
  bufs.data = bufs.text.data();
  bufs.size = b.expanded_length;
  return base_ok();
}

base_status read_plan_body(base_files& base, const message_plan& plan, size_t k, uint64_t from,
                           lzhuf_state& codec, body_buffers& bufs) {
  const text_body& b = plan.bodies[k];
  const uint32_t first = plan.origins[k].first;
  if (plan.kept_body == NO_BODY || first != plan.kept_body) return read_body_text(base, b, from, codec, bufs);
  const uint64_t total = body_text_length(b);
  if (k != first) {
    if (bufs.kept_ready && bufs.kept_start == b.start && bufs.kept_length == b.length &&
        bufs.kept_compressed == b.compressed && bufs.kept.size() == total) {
      const size_t at = static_cast<size_t>(std::min<uint64_t>(from, total));
      bufs.data = total > at ? bufs.kept.data() + at : nullptr;
      bufs.size = static_cast<size_t>(total - at);
      return base_ok();
    }
    return read_body_text(base, b, from, codec, bufs);
  }
  if (from == 0) bufs.kept_ready = false;
  base_status st = read_body_text(base, b, from, codec, bufs);
  if (!st.ok() || from != 0 || bufs.size != total) return st;
  try {
    bufs.kept.assign(bufs.data, bufs.data + bufs.size);
  } catch (const std::bad_alloc&) {
    return st;  // not kept: the repeats are read again
  }
  bufs.kept_ready = true;
  bufs.kept_start = b.start;
  bufs.kept_length = b.length;
  bufs.kept_compressed = b.compressed;
  return st;
}

base_status read_message_bodies(base_files& base, const message_plan& plan, lzhuf_state& codec,
                                body_buffers& bufs, std::vector<short_stream>* shorts) {
  for (size_t k = 0; k < plan.bodies.size(); ++k) {
    if (plan.origins[k].first != k) continue;  // judged with its first
    const text_body& b = plan.bodies[k];
    const uint64_t total = body_text_length(b);
    uint64_t done = 0;
    do {
      base_status st = read_body_text(base, b, done, codec, bufs);
      if (!st.ok()) return st;
      done += bufs.size;
    } while (done < total && bufs.size != 0);
    if (shorts && b.compressed && total != 0 && bufs.stream_needed > bufs.stream_held)
      shorts->push_back({b.dfield_index, bufs.stream_held, bufs.stream_needed});
  }
  return base_ok();
}

base_status judge_message(base_files& base, const index_rec& rec, std::string_view to_name,
                          uint32_t last_msg, lzhuf_state& codec, body_buffers& bufs, message_plan& plan,
                          record_outcome& outcome) {
  base_status st = plan_message(base, rec, to_name, last_msg, outcome, plan);
  if (st.ok() && outcome == record_outcome::selected) st = read_message_bodies(base, plan, codec, bufs);
  return st;
}
