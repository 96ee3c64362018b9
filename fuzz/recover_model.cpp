// The model of recovery (see recover_model.h): the output held as a byte
// string, the selection taken from the export model message by message,
// and each rule of recovery written as a test over those bytes.
#include "recover_model.h"

#include <algorithm>

namespace {

uint32_t le32_at(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

std::string joined(const export_selection& sel, size_t from) {
  std::string s;
  for (size_t i = from; i < sel.messages.size(); ++i) s += sel.messages[i].bytes;
  return s;
}

// The export from last appended to the output, as export_case models it.
void export_from(const export_case& base, std::string_view name, const std::string& out_path, output_kind kind,
                 uint32_t last, recover_outcome& r) {
  const export_selection sel = expected_selection(base, name, last);
  if (kind == output_kind::directory) {
    // Nothing can be written: a selection with messages meets the open's
    // failure. Whole messages wait for one write, so a base failure after
    // them is printed first, unless the messages filled a write before it.
    const std::string open_failure = "Error opening output file, " + out_path + "\n";
    r.message = sel.failure;
    if (!sel.messages.empty()) r.message += open_failure;
    if (!sel.messages.empty() && !sel.failure.empty()) r.message_alt = open_failure;
    r.status = r.message.empty() ? 0 : 2;
    return;
  }
  r.out += joined(sel, 0);
  r.out_exists = r.out_exists || !sel.messages.empty();
  if (!sel.messages.empty()) move_ptr(r.ptr, sel.messages.back().number);
  r.message = sel.failure;
  r.status = sel.failure.empty() ? 0 : 2;
}

}  // namespace

journal_spoil spoil_of(const recover_head& h) {
  switch (h.spoil % 16) {
    case 7: return journal_spoil::absent;
    case 8: return journal_spoil::checksum;
    case 9: return journal_spoil::out_inode;
    case 10: return journal_spoil::out_btime;
    case 11: return journal_spoil::ptr_inode;
    case 12: return journal_spoil::last_msg;
    case 13: return journal_spoil::cut_short;
    case 14: return journal_spoil::no_btime;
    case 15: return journal_spoil::directory;
    default: return journal_spoil::none;
  }
}

out_choice out_choice_of(const recover_head& h) {
  switch (h.out_choice % 8) {
    case 4: return out_choice::other_text;
    case 5: return out_choice::other_file;
    case 6: return out_choice::absent;
    case 7: return out_choice::directory;
    default: return out_choice::same;
  }
}

namespace {

constexpr size_t HEAD_SIZE = 16;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put16(std::string& s, uint16_t v) {
  s += char(v & 0xFF);
  s += char(v >> 8);
}

}  // namespace

recover_input split_recover_input(const uint8_t* data, size_t size) {
  uint8_t h[HEAD_SIZE] = {};
  std::copy_n(data, std::min(size, HEAD_SIZE), h);
  recover_input in;
  in.head.spoil = h[0];
  in.head.out_choice = h[1];
  in.head.prefix_len = get16(h + 2);
  in.head.tail = get16(h + 4);
  in.head.zero_at = get16(h + 6);
  in.head.zero_len = get16(h + 8);
  in.head.flip_at = get16(h + 10);
  in.head.flip_xor = h[12];
  in.head.length_delta = static_cast<int8_t>(h[13]);
  in.head.garbage_len = h[14];
  in.head.param = h[15];
  size_t at = std::min(size, HEAD_SIZE);
  auto take = [&](size_t n) {
    n = std::min(n, size - at);
    std::string s(reinterpret_cast<const char*>(data) + at, n);
    at += n;
    return s;
  };
  in.prefix = take(in.head.prefix_len);
  in.garbage = take(in.head.garbage_len);
  in.base = split_export_input(data + at, size - at);
  return in;
}

std::string join_recover_input(const recover_input& in) {
  const recover_head& h = in.head;
  std::string s;
  s += char(h.spoil);
  s += char(h.out_choice);
  put16(s, static_cast<uint16_t>(in.prefix.size()));
  put16(s, h.tail);
  put16(s, h.zero_at);
  put16(s, h.zero_len);
  put16(s, h.flip_at);
  s += char(h.flip_xor);
  s += char(h.length_delta);
  s += char(in.garbage.size());
  s += char(h.param);
  return s + in.prefix + in.garbage + join_export_input(in.base);
}

std::string left_output(const recover_input& in, std::string_view name, uint32_t last) {
  const recover_head& h = in.head;
  const export_selection sel = expected_selection(in.base, name, last);
  std::string tail;
  if (h.tail & 0x8000) {
    const size_t whole = std::min<size_t>(h.tail & 0xFF, sel.messages.size());
    for (size_t i = 0; i < whole; ++i) tail += sel.messages[i].bytes;
    if (whole < sel.messages.size()) tail += sel.messages[whole].bytes.substr(0, (h.tail >> 8) & 0x7F);
  } else {
    tail = joined(sel, 0).substr(0, h.tail);
  }
  // Pages read back as zeros may lie anywhere past the prefix, the other
  // program's bytes included.
  tail += in.garbage;
  for (size_t i = h.zero_at; i < tail.size() && i < size_t{h.zero_at} + h.zero_len; ++i) tail[i] = '\0';
  if (h.flip_at < tail.size()) tail[h.flip_at] = char(tail[h.flip_at] ^ h.flip_xor);
  return in.prefix + tail;
}

recover_outcome expected_recover(const export_case& base, std::string_view name, const std::string& out_path,
                                 output_kind kind, const std::string& out, const journal_setup& j) {
  recover_outcome r;
  r.ptr = ptr_as_read(base);
  r.out_exists = kind == output_kind::file;
  if (r.out_exists) r.out = out;
  uint32_t last = le32_at(r.ptr, 0);

  // A pointer file this run had to create cannot be the one the journal
  // names; any other is, when the journal says so.
  r.counted = j.present && j.valid && base.ptr.has_value();
  if (r.counted && kind == output_kind::directory) {
    r.message = "Error opening output file, " + out_path + "\n";
    r.status = 2;
    r.journal_left = true;
    return r;
  }
  if (r.counted && kind == output_kind::file && j.names_output && out.size() > j.recorded_length) {
    r.replayed = true;
    const export_selection sel = expected_selection(base, name, last);
    const size_t from = static_cast<size_t>(j.recorded_length);
    // The messages that lie whole, one after the other, from the recorded
    // length on.
    size_t whole = 0, whole_end = from;
    while (whole < sel.messages.size()) {
      const std::string& m = sel.messages[whole].bytes;
      if (whole_end + m.size() > out.size() || out.compare(whole_end, m.size(), m) != 0) break;
      whole_end += m.size();
      ++whole;
    }
    // The rest: what a write cut short or pages lost leave, only when each
    // byte is the export's byte there or zero, and no more bytes than the
    // messages that follow.
    const std::string rest = out.substr(whole_end);
    const std::string later = joined(sel, whole);
    bool fits = true;
    for (size_t i = 0; i < rest.size() && i < later.size() && fits; ++i)
      fits = rest[i] == later[i] || rest[i] == '\0';
    r.whole = whole;
    // The verdict needs the record after the selection's last message when
    // the output goes on past all of them and nothing has ruled a cut out.
    if (!sel.failure.empty() && fits && whole_end + later.size() < out.size()) {
      r.message = sel.failure;
      r.status = 2;
      r.journal_left = true;
      return r;
    }
    if (fits && rest.size() <= later.size() && !rest.empty()) {
      r.cut = true;
      r.out.resize(whole_end);
    }
    if (whole > 0) {
      last = sel.messages[whole - 1].number;
      move_ptr(r.ptr, last);
    }
  }
  export_from(base, name, out_path, kind, last, r);
  return r;
}
