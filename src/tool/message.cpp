// The planning of a message and the reading of its bodies (see message.h).
#include "message.h"

#include <unistd.h>

#include <algorithm>
#include <new>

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
base_status scan_fields(base_files& base, message_plan& plan, const std::string_view* to_name,
                        std::vector<header_field>* fields, bool& rejected) {
  rejected = false;
  field_reader fr;
  field_reader_init(fr, base.header_reader, plan.rec.hdr_offset, plan.header);
  std::vector<uint8_t>& value = plan.field_value;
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
  base_status st = read_msg_header(base.header_reader, rec.hdr_offset, plan.header);
  if (!st.ok()) return st;
  if (plan.header.dfield_count == 0) return base_ok();
  st = read_dfields(base.header_reader, rec.hdr_offset, plan.header.dfield_count, plan.dfields);
  if (!st.ok()) return st;

  bool rejected = false;
  st = scan_fields(base, plan, &to_name, nullptr, rejected);
  if (!st.ok()) return st;
  if (rejected) {
    outcome = record_outcome::rejected;
    return base_ok();
  }

  for (uint32_t i = 0; i < plan.dfields.size(); ++i) {
    if (plan.dfields[i].dfield_type != DFIELD_TEXT) continue;
    st = plan_text_dfield(base, plan, i);
    if (!st.ok()) return st;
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
  base_status st = read_msg_header(base.header_reader, rec.hdr_offset, plan.header);
  if (!st.ok()) return st;
  st = read_dfields(base.header_reader, rec.hdr_offset, plan.header.dfield_count, plan.dfields);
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
  if (!b.compressed) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(b.length - std::min<uint64_t>(from, b.length),
                                                            BODY_PIECE));
    if (n == 0) return base_ok();
    // A piece that the read-ahead holds is handed out from there.
    if (const uint8_t* held = base_held(base.data_reader, b.start + from, n)) {
      bufs.data = held;
      bufs.size = n;
      return base_ok();
    }
    try {
      bufs.text.resize(n);
    } catch (const std::bad_alloc&) {
      return base_fail(base_error::out_of_memory);
    }
    if (base_read(base.data_reader, bufs.text.data(), n, b.start + from) != static_cast<ssize_t>(n))
      return base_fail(base_error::read_text);
    bufs.data = bufs.text.data();
    bufs.size = n;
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
  if (base_read(base.data_reader, bufs.stream.data(), in_len, b.start) != static_cast<ssize_t>(in_len))
    return base_fail(base_error::read_text);
  // The stream's length was read when the body was planned; a writer may
  // have changed it since, and the block never takes more than it was sized for.
  if (lzhuf_expanded_length(bufs.stream.data(), in_len) != b.expanded_length)
    return base_fail(base_error::read_text);
  (void)lzhuf_expand(codec, bufs.stream.data(), in_len, bufs.text.data());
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
                                body_buffers& bufs) {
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
