// The model of a run: the base walked as byte strings held in memory, every
// bound checked by comparison before a byte is taken.
#include "export_case.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "lzhuf.h"

namespace {

// Reads a little-endian number of up to four bytes: 34 12 gives 0x1234. It checks no bound itself,
// so callers test the range with has() first. The cast to uint8_t keeps bytes above 0x7F from
// being sign-extended.
uint32_t le(const std::string& s, uint64_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

// The sum is taken in 64 bits, so a 32-bit offset near its limit plus a length cannot wrap round
// and pass. A range ending exactly at the end of the string is accepted.
bool has(const std::string& s, uint64_t at, uint64_t n) { return at + n <= s.size(); }

std::string text_of(std::string value) {
  size_t nul = value.find('\0');
  if (nul != std::string::npos) value.resize(nul);
  return value;
}

// Folds the letters a to z only; other bytes must match exactly, and so must the lengths.
bool same_name(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

std::string numbered(const char* format, uint32_t n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, n);
  return buf;
}

std::string put32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

// The length is given because the literal contains NULs, at which the string would otherwise end.
const std::string DEFAULT_PTR("\0\0\0\0\0\0\0\0\xFD\0", 10);

}  // namespace

// Layout: two bytes of zid length, two of zhd length, one byte for the PTR file, then the contents
// in that order, with zdt taking the rest. Missing bytes count as zero and lengths are cut to what
// is left, so input of any size gives a case.
export_case split_export_input(const uint8_t* data, size_t size) {
  std::string all(reinterpret_cast<const char*>(data), size);
  auto byte = [&](size_t i) { return i < all.size() ? uint8_t(all[i]) : uint8_t(0); };
  size_t zid_len = byte(0) | byte(1) << 8;
  size_t zhd_len = byte(2) | byte(3) << 8;
  const uint8_t ptr_spec = byte(4);
  size_t at = std::min<size_t>(5, all.size());
  auto take = [&](size_t n) {
    n = std::min(n, all.size() - at);
    std::string s = all.substr(at, n);
    at += n;
    return s;
  };
  export_case c;
  c.zid = take(zid_len);
  c.zhd = take(zhd_len);
  // 0xFF stands for no PTR file. Other values give its length modulo 32, so 42 asks for 10 bytes
  // and 0 for a file that exists but is empty.
  if (ptr_spec != 0xFF) c.ptr = take(ptr_spec % 32);
  c.zdt = all.substr(at);
  return c;
}

// Undoes split_export_input() as long as zid and zhd are at most 65,535 bytes each and the PTR
// file is under 32; the length fields hold no more.
std::string join_export_input(const export_case& c) {
  std::string s;
  s += char(c.zid.size() & 0xFF);
  s += char(c.zid.size() >> 8);
  s += char(c.zhd.size() & 0xFF);
  s += char(c.zhd.size() >> 8);
  s += c.ptr ? char(c.ptr->size() % 32) : char(0xFF);
  s += c.zid + c.zhd + (c.ptr ? *c.ptr : std::string()) + c.zdt;
  return s;
}

namespace {

// The bytes of one message as the walk adds them: kept for the output, or
// only counted and hashed.
struct message_acc {
  bool keep = true;
  bool hashed = true;
  std::string text;
  uint64_t bytes = 0;
  uint64_t hash = FNV_START;
};

void add(message_acc& m, const std::string& bytes) {
  if (m.keep) m.text += bytes;
  m.bytes += bytes.size();
  if (m.hashed) m.hash = fnv1a(m.hash, bytes);
}

// The run, record by record: its outcome in r, and with recs what it does
// with each record it reads; with keep_out false no output is kept, with
// hashed false no message's bytes are hashed.
void model_walk(const export_case& c, std::string_view name, bool keep_out, export_outcome& r,
                std::vector<model_record>* recs, bool hashed = true) {
  // The PTR file: created or extended by one default record when short.
  std::string ptr = c.ptr ? *c.ptr : std::string();
  // The default record goes after the bytes already there. A 4-byte file becomes 14 bytes long:
  // last comes from its own four bytes and mirror from the zeros that follow.
  if (ptr.size() < 10) ptr += DEFAULT_PTR;
  uint32_t last = le(ptr, 0, 4);
  uint32_t mirror = le(ptr, 4, 4);

  auto codec = std::make_unique<lzhuf_state>();
  const std::string& zhd = c.zhd;
  const std::string& zdt = c.zdt;
  std::string failure;
  // Fewer than 20 bytes at the end of the index end the walk without a failure.
  for (uint64_t rec = 0; failure.empty() && has(c.zid, rec, 20); rec += 20) {
    const uint64_t hdr = le(c.zid, rec + 8, 4);
    const uint32_t number = le(c.zid, rec + 12, 4);
    model_record* mr = nullptr;
    if (recs) {
      // The entry starts as failed, so each break below leaves the right verdict, and the failure
      // text is added to it after the loop. The pointer mr holds until the next push_back, which
      // comes with the next record.
      recs->push_back({model_verdict::failed, last, {}, 0, FNV_START});
      mr = &recs->back();
    }
    // last rises with each exported message, so after number 5 is exported a later record numbered
    // 5 or 3 is passed over. Rejected records do not move it.
    if (number <= last) {
      if (mr) mr->verdict = model_verdict::passed_over_number;
      continue;
    }
    if (!has(zhd, hdr, 70)) {
      failure = "\nError reading header\n";
      break;
    }
    const uint32_t hdr_length = le(zhd, hdr + 8, 2);
    const uint32_t data_offset = le(zhd, hdr + 64, 4);
    const uint32_t count = le(zhd, hdr + 68, 2);
    if (count == 0) {
      if (mr) mr->verdict = model_verdict::passed_over_no_dfields;
      continue;
    }
    if (!has(zhd, hdr + 70, 10 * count)) {
      failure = "\nError reading data fields\n";
      break;
    }
    // The header fields, up to hdr_length.
    uint32_t consumed = 70 + 10 * count;
    uint64_t at = hdr + consumed;
    bool rejected = false;
    std::string subject;
    while (consumed < hdr_length) {
      if (!has(zhd, at, 4)) {
        failure = "\nError reading header\n";
        break;
      }
      const uint32_t type = le(zhd, at, 2), length = le(zhd, at + 2, 2);
      at += 4;
      consumed += 4;
      // An empty field has no effect, so an empty 0x30 field does not reject the message.
      if (length == 0) continue;
      if (!has(zhd, at, length)) {
        failure = "\nError reading header\n";
        break;
      }
      const std::string text = text_of(zhd.substr(at, length));
      at += length;
      consumed += length;
      // Each 0x30 field read must match the name, and the first that differs ends the scan, so
      // damage further on is not reported. A message without such a field is exported.
      if (type == 0x30 && !same_name(text, name)) {
        rejected = true;
        break;
      }
      // A later 0x60 field replaces an earlier one.
      if (type == 0x60) subject = text.substr(0, 255);
    }
    if (!failure.empty()) break;
    if (rejected) {
      if (mr) mr->verdict = model_verdict::rejected;
      continue;
    }

    // Every text body checked, then the message written whole. A body is
    // expanded once per message, whatever number of dfields name it.
    message_acc message;
    message.keep = keep_out;
    message.hashed = hashed;
    std::map<std::pair<uint64_t, uint32_t>, std::string> expansions;
    add(message, subject + "\r\n");
    for (uint32_t i = 0; i < count && failure.empty(); ++i) {
      const uint64_t d = hdr + 70 + 10 * i;
      // Data fields of another type are skipped unchecked. If no field has type 0, the message is
      // just its subject line.
      if (le(zhd, d, 2) != 0) continue;
      // The sum wraps at 32 bits: 0xFFFFFFF0 plus 0x20 gives 0x10.
      const uint64_t start = uint32_t(data_offset + le(zhd, d + 2, 4));
      const uint32_t length = le(zhd, d + 6, 4);
      if (!has(zdt, start, 2)) {
        failure = "\nError reading message text\n";
        break;
      }
      // The number of 2-byte codes before the body: one for plain text (0), two for compressed
      // text (9, then 0). They are checked before the length, so an unsupported mode is reported
      // ahead of a bad length.
      uint32_t codes = 1;
      const uint32_t first = le(zdt, start, 2);
      if (first == 9) {
        if (!has(zdt, start + 2, 2)) {
          failure = "\nError reading message text\n";
          break;
        }
        const uint32_t second = le(zdt, start + 2, 2);
        if (second != 0) {
          failure = numbered("\nUnsupported translation mode %4X\n", second);
          break;
        }
        codes = 2;
      } else if (first != 0) {
        failure = numbered("\nUnsupported translation mode %4X\n", first);
        break;
      }
      // length includes the codes, and this test keeps the subtraction below from wrapping.
      // Compressed text needs 8 bytes, 4 of codes and 4 of expanded length; plain text of length 2
      // is an empty body.
      if (length < 2 * codes || (codes == 2 && length < 8)) {
        failure = numbered("\nBad length in dfield #%d\n", i);
        break;
      }
      if (!has(zdt, start, length)) {
        failure = "\nError reading message text\n";
        break;
      }
      const std::string body = zdt.substr(start + 2 * codes, length - 2 * codes);
      if (codes == 1) {
        add(message, body);
      } else {
        const uint32_t expanded = le(body, 0, 4);
        // Checked before the buffer is allocated, so a damaged length cannot ask for gigabytes.
        if (expanded > 65535) {
          failure = numbered("\nData too large in dfield #%d\n", i);
          break;
        }
        auto [it, fresh] = expansions.try_emplace({start, length});
        if (fresh) {
          std::vector<uint8_t> out(expanded);
          lzhuf_expand(*codec, reinterpret_cast<const uint8_t*>(body.data()), body.size(), out.data());
          it->second.assign(out.begin(), out.end());
        }
        add(message, it->second);
      }
      add(message, "\r\n");
    }
    if (!failure.empty()) break;
    r.out += message.text;
    r.out_exists = true;
    if (mr) {
      mr->verdict = model_verdict::exported;
      mr->bytes = message.bytes;
      mr->hash = message.hash;
    }
    // Moved after the whole message is in, so a failed message stays above the pointer.
    last = mirror = number;
  }
  if (recs && !failure.empty()) recs->back().failure = failure;
  r.message = failure;
  r.status = failure.empty() ? 0 : 2;
  // Done after a failure too, which keeps the progress made before it. The bytes after the first
  // eight are left as they were.
  ptr.replace(0, 8, put32(last) + put32(mirror));
  r.ptr = ptr;
  }

}  // namespace

export_outcome expected_export(const export_case& c, std::string_view name) {
  export_outcome r;
  model_walk(c, name, true, r, nullptr);
  return r;
}

// The walk keeps no message text here; the records carry sizes and, if hashed is set, hashes.
std::vector<model_record> expected_records(const export_case& c, std::string_view name, bool hashed) {
  export_outcome r;
  std::vector<model_record> recs;
  model_walk(c, name, false, r, &recs, hashed);
  return recs;
}

// Follows the header the way model_walk() does, but for one record and without looking at its
// number. The result is empty if the record or its header is cut short or no 0x30 field with
// content is found.
std::string first_recipient(const export_case& c, uint64_t record) {
  const uint64_t at_rec = 20 * record;
  if (!has(c.zid, at_rec, 20)) return {};
  const uint64_t hdr = le(c.zid, at_rec + 8, 4);
  if (!has(c.zhd, hdr, 70)) return {};
  const uint32_t hdr_length = le(c.zhd, hdr + 8, 2);
  const uint32_t count = le(c.zhd, hdr + 68, 2);
  uint32_t consumed = 70 + 10 * count;
  uint64_t at = hdr + consumed;
  while (consumed < hdr_length && has(c.zhd, at, 4)) {
    const uint32_t type = le(c.zhd, at, 2), length = le(c.zhd, at + 2, 2);
    at += 4;
    consumed += 4;
    if (length == 0) continue;
    if (!has(c.zhd, at, length)) return {};
    if (type == 0x30) return text_of(c.zhd.substr(at, length));
    at += length;
    consumed += length;
  }
  return {};
}

// Passing an earlier result as h continues that hash, so a message added in parts hashes the same
// as its bytes joined.
uint64_t fnv1a(uint64_t h, std::string_view bytes) {
  for (char ch : bytes) {
    h ^= uint8_t(ch);
    h *= 0x100000001B3ull;
  }
  return h;
}

std::string ptr_as_read(const export_case& c) {
  // Created or extended by one default record when short.
  std::string ptr = c.ptr ? *c.ptr : std::string();
  if (ptr.size() < 10) ptr += DEFAULT_PTR;
  return ptr;
}

void move_ptr(std::string& ptr, uint32_t last) { ptr.replace(0, 8, put32(last) + put32(last)); }

// last takes the place of the stored pointer in a copy, so c is unchanged. Messages exported
// before a failure are still returned, beside the failure text.
export_selection expected_selection(const export_case& c, std::string_view name, uint32_t last) {
  // The walk from last: the output split into its messages by the bytes
  // each record added.
  export_case from = c;
  std::string ptr = ptr_as_read(c);
  move_ptr(ptr, last);
  from.ptr = ptr;
  export_outcome r;
  std::vector<model_record> recs;
  model_walk(from, name, true, r, &recs);
  export_selection sel;
  size_t at = 0;
  for (size_t k = 0; k < recs.size(); ++k) {
    if (recs[k].verdict != model_verdict::exported) continue;
    // The walk adds one entry per index record, so entry k belongs to the record at byte 20 * k.
    // With messages of 30 and 50 bytes, the second is cut from the output at 30.
    sel.messages.push_back({le(c.zid, 20 * k + 12, 4), r.out.substr(at, recs[k].bytes)});
    at += recs[k].bytes;
  }
  sel.failure = r.message;
  return sel;
}
