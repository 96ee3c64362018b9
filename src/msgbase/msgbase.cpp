// Readers of the message base files.
#include "msgbase.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "platform.h"

std::string base_message(const base_status& s) {
  char buf[64];
  switch (s.error) {
    case base_error::none: return {};
    case base_error::open_zor:
    // Both kinds share one text; what tells them apart for the user is the reason in s.why, which
    // is not part of this message.
    case base_error::not_regular: return "\nError opening ZOR file " + s.path + "\n";
    case base_error::read_header: return "\nError reading header\n";
    case base_error::read_dfields: return "\nError reading data fields\n";
    case base_error::out_of_memory: return "\nOut of memory\n";
    case base_error::open_output: return "Error opening output file, " + s.path + "\n";
    case base_error::write_output: return "\nError writing output file\n";
    case base_error::unsupported_translation:
      // %4X pads with spaces, so code 0x1A prints as two blanks and "1A".
      std::snprintf(buf, sizeof buf, "\nUnsupported translation mode %4X\n", s.arg);
      return buf;
    case base_error::data_too_large:
      std::snprintf(buf, sizeof buf, "\nData too large in dfield #%d\n", static_cast<int>(s.arg));
      return buf;
    case base_error::bad_length:
      std::snprintf(buf, sizeof buf, "\nBad length in dfield #%d\n", static_cast<int>(s.arg));
      return buf;
    case base_error::read_text: return "\nError reading message text\n";
    case base_error::process_ptr: return "\nError processing PTR file\n";
  }
  return {};
}

namespace {

// Opens stem + upper-case extension, or the lower-case one when the
// upper-case file does not exist. Messages always name the upper-case file.
base_status open_one(const std::string& stem, const char* upper, const char* lower,
                     file_access access, int& fd, std::string& name, int64_t* length = nullptr) {
  name = stem + upper;
  file_open_result r = file_open_regular(name, access);
  std::string tried = name;  // the file the reason is about
  // Only a missing file leads to the lower-case name. An upper-case file that exists but cannot be
  // opened is reported, not passed over for its twin.
  if (r.fd < 0 && r.error == ENOENT) {
    file_open_result lower_r = file_open_regular(stem + lower, access);
    // Neither there: the name the message gives is the one missing.
    if (lower_r.fd >= 0 || lower_r.error != ENOENT) tried = stem + lower;
    // The second result now decides. With B.ZID missing and B.zid unreadable, the message names
    // B.ZID while the reason names B.zid.
    r = lower_r;
  }
  if (r.fd < 0) {
    // This test comes first because file_open_regular also sets EINVAL here, whose system text
    // would not tell the user what is wrong.
    if (r.not_regular) return base_fail(base_error::not_regular, name, reason_refused(reason_kind::not_regular, tried));
    return base_fail(base_error::open_zor, name, reason_errno(tried, r.error));
  }
  fd = r.fd;
  if (length) *length = r.length;
  return base_ok();
}

}  // namespace

// base must come in fresh or closed: a successful open overwrites its descriptors, and a failure
// closes whatever they hold.
base_status open_base(const std::string& stem, base_files& base, size_t read_ahead) {
  const file_access ro = file_access::read_only;
  int64_t header_length = -1, data_length = -1;
  base_status s = open_one(stem, ".ZID", ".zid", ro, base.index_fd, base.index_name);
  if (s.ok()) s = open_one(stem, ".ZHD", ".zhd", ro, base.header_fd, base.header_name, &header_length);
  if (s.ok()) s = open_one(stem, ".ZDT", ".zdt", ro, base.data_fd, base.data_name, &data_length);
  if (s.ok() && (!base_reader_init(base.header_reader, base.header_fd, header_length, read_ahead) ||
                 !base_reader_init(base.data_reader, base.data_fd, data_length, read_ahead)))
    s = base_fail(base_error::out_of_memory);
  // One call undoes any partial open, since file_close accepts the -1 of a file not reached.
  if (!s.ok()) close_base(base);
  return s;
}

void close_base(base_files& base) {
  // Read-only use: a failing close loses nothing.
  (void)file_close(base.index_fd);
  (void)file_close(base.header_fd);
  (void)file_close(base.data_fd);
  // Forgetting the numbers makes a second close harmless; otherwise it could hit a descriptor
  // reused since.
  base.index_fd = base.header_fd = base.data_fd = -1;
  base_reader_reset(base.header_reader);
  base_reader_reset(base.data_reader);
}

// The reader borrows fd and does not seek, so records * 20 is a file offset only if fd stands at
// 0.
void index_reader_init(index_reader& r, int fd) {
  r.fd = fd;
  // 20 * 13107 is 262140 bytes, a whole number of records.
  r.buf.assign(INDEX_REC_SIZE * INDEX_READ_RECORDS, 0);
  r.pos = r.len = 0;
  r.records = 0;
}

void index_pass_over(index_reader& r, uint32_t last_msg) {
  const uint8_t* p = r.buf.data() + r.pos;
  const uint8_t* const whole = r.buf.data() + r.pos + (r.len - r.pos) / INDEX_REC_SIZE * INDEX_REC_SIZE;
  const uint8_t* const start = p;
  while (p != whole && get_le32(p + 12) <= last_msg) p += INDEX_REC_SIZE;
  const size_t passed = static_cast<size_t>(p - start);
  r.pos += passed;
  r.records += passed / INDEX_REC_SIZE;
}

index_next_result index_next(index_reader& r) {
  index_next_result out{index_stop::record, {}};
  if (r.len - r.pos < INDEX_REC_SIZE) {
    // Keep the piece of a record already held and read on from the file's
    // position: a record that a writer has finished since is then whole.
    size_t keep = r.len - r.pos;
    // Copying upwards is right for overlapping ranges, as the target is never above the source.
    // With 45 bytes held and two records taken, 5 bytes move to the front.
    for (size_t i = 0; i < keep; ++i) r.buf[i] = r.buf[r.pos + i];
    r.pos = 0;
    r.len = keep;
    // One system call a block; more only while no whole record has come.
    ssize_t n;
    // At most 19 bytes are kept, so there is always room to ask for and n == 0 can only mean the
    // end of the file.
    do {
      n = file_read_some(r.fd, r.buf.data() + r.len, r.buf.size() - r.len);
      if (n < 0) {
        out.stop = index_stop::read_failed;
        return out;
      }
      r.len += static_cast<size_t>(n);
    } while (n > 0 && r.len < INDEX_REC_SIZE);
    if (r.len < INDEX_REC_SIZE) {
      // The bytes of a partial record stay in buf, so a later call can complete it once the file
      // has grown.
      out.stop = r.len == 0 ? index_stop::end_of_file : index_stop::partial_record;
      return out;
    }
  }
  out.rec = decode_index_rec(r.buf.data() + r.pos);
  r.pos += INDEX_REC_SIZE;
  ++r.records;
  return out;
}

base_status read_msg_header(base_reader& header, uint32_t offset, msg_header& out) {
  uint8_t b[MSG_HEADER_SIZE];
  if (base_read(header, b, sizeof b, offset) != static_cast<ssize_t>(sizeof b))
    return base_fail(base_error::read_header);
  out = decode_msg_header(b);
  return base_ok();
}

base_status read_dfields(base_reader& header, uint32_t offset, uint16_t count, std::vector<dfield>& out) {
  // The dfields of an ordinary header are read through a block on the
  // stack; only a larger array costs an allocation.
  constexpr size_t SMALL_COUNT = 32;
  // count is 16 bits wide, so this is at most 655350 bytes.
  const size_t bytes = DFIELD_SIZE * count;
  uint8_t small[DFIELD_SIZE * SMALL_COUNT];
  std::vector<uint8_t> large;
  try {
    if (count > SMALL_COUNT) large.resize(bytes);
    out.resize(count);
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  uint8_t* block = count > SMALL_COUNT ? large.data() : small;
  // The offset is summed in 64 bits, so a header near 4 GiB does not wrap round to the file's
  // start.
  if (base_read(header, block, bytes, uint64_t{offset} + MSG_HEADER_SIZE) != static_cast<ssize_t>(bytes))
    return base_fail(base_error::read_dfields);
  for (size_t i = 0; i < count; ++i) out[i] = decode_dfield(block + DFIELD_SIZE * i);
  return base_ok();
}

void field_reader_init(field_reader& r, base_reader& header, uint32_t hdr_offset, const msg_header& h) {
  // Counted from the start of the header, as hdr_length is: two dfields give 70 + 20 = 90, and an
  // hdr_length of 120 then leaves 30 bytes of fields. When hdr_length is not above this,
  // field_reader_more is false at once.
  const uint32_t fixed = static_cast<uint32_t>(MSG_HEADER_SIZE + DFIELD_SIZE * h.dfield_count);
  r.header = &header;
  r.pos = uint64_t{hdr_offset} + fixed;
  r.hdr_consumed = fixed;
  r.hdr_length = h.hdr_length;
}

// Does not look at hdr_length itself: the caller asks field_reader_more before each call.
base_status field_next(field_reader& r, field_head& head, std::vector<uint8_t>& value) {
  uint8_t b[FIELD_HEAD_SIZE];
  if (base_read(*r.header, b, sizeof b, r.pos) != static_cast<ssize_t>(sizeof b))
    return base_fail(base_error::read_header);
  // Position and count move in step, first past the head and then past the value. After a failed
  // value read they stand between the two, so the walk cannot go on from there.
  r.pos += FIELD_HEAD_SIZE;
  r.hdr_consumed += FIELD_HEAD_SIZE;
  head = decode_field_head(b);
  try {
    value.resize(head.field_length);
  } catch (const std::bad_alloc&) {
    return base_fail(base_error::out_of_memory);
  }
  if (head.field_length == 0) return base_ok();
  if (base_read(*r.header, value.data(), head.field_length, r.pos) != head.field_length)
    return base_fail(base_error::read_header);
  r.pos += head.field_length;
  r.hdr_consumed += head.field_length;
  return base_ok();
}

namespace {

// The body of a text dfield once its translation codes are read: the length
// check (room for the codes, and for a compressed body its 4-byte length),
// then where the body starts and how long it is; expanded_length is left 0.
base_status place_text_body(const dfield& d, uint64_t start, uint32_t index, bool compressed, text_body& out) {
  const uint32_t codes = compressed ? 2 : 1;
  if (d.dfield_length < 2 * codes || (compressed && d.dfield_length < 2 * codes + 4))
    return base_fail(base_error::bad_length, index);
  out.dfield_index = index;
  out.compressed = compressed;
  out.start = start + 2 * codes;
  out.length = d.dfield_length - 2 * codes;
  out.expanded_length = 0;
  return base_ok();
}

// check_text_dfield over bytes that hold the dfield's whole extent.
base_status check_held_dfield(const uint8_t* p, const msg_header& h, const dfield& d, uint32_t index,
                              uint32_t max_expanded, text_body& out) {
  const uint64_t start = dfield_data_start(h, d);
  const uint16_t first = get_le16(p);
  uint32_t codes = 1;
  bool compressed = false;
  if (first == TRANSLATE_LZHUF) {
    const uint16_t second = get_le16(p + 2);
    if (second != TRANSLATE_NONE) return base_fail(base_error::unsupported_translation, second);
    codes = 2;
    compressed = true;
  } else if (first != TRANSLATE_NONE) {
    return base_fail(base_error::unsupported_translation, first);
  }
  if (base_status st = place_text_body(d, start, index, compressed, out); !st.ok()) return st;
  if (compressed) {
    out.expanded_length = get_le32(p + 2 * codes);
    if (out.expanded_length > max_expanded) return base_fail(base_error::data_too_large, index);
  }
  return base_ok();
}

}  // namespace

base_status check_text_dfield(base_reader& data, const msg_header& h, const dfield& d, uint32_t index,
                              uint32_t max_expanded, text_body& out) {
  const uint64_t start = dfield_data_start(h, d);
  // An extent that fits the read-ahead is read with its body in one fill,
  // and checked where it lies (at least 4 bytes, so that both codes can be
  // looked at; a shorter one fails its length check either way).
  if (d.dfield_length >= 4) {
    bool failed = false;
    if (const uint8_t* p = base_hold(data, start, d.dfield_length, failed))
      return check_held_dfield(p, h, d, index, max_expanded, out);
    if (failed) return base_fail(base_error::read_text);
  }
  // The head of an extent larger than the buffer is read past it, so that
  // the buffer keeps what it holds of the bodies before (the body itself is
  // read on its own, from the file).
  const bool large = d.dfield_length > data.capacity;
  auto read = [&](uint8_t* to, size_t n, uint64_t at) {
    return large ? base_read_past(data, to, n, at) : base_read(data, to, n, at);
  };
  uint8_t b[4];
  if (read(b, 2, start) != 2) return base_fail(base_error::read_text);
  const uint16_t first = get_le16(b);
  bool compressed = false;
  if (first == TRANSLATE_LZHUF) {
    if (read(b, 2, start + 2) != 2) return base_fail(base_error::read_text);
    const uint16_t second = get_le16(b);
    if (second != TRANSLATE_NONE) return base_fail(base_error::unsupported_translation, second);
    compressed = true;
  } else if (first != TRANSLATE_NONE) {
    return base_fail(base_error::unsupported_translation, first);
  }
  if (base_status st = place_text_body(d, start, index, compressed, out); !st.ok()) return st;
  if (!base_reaches(data, start + d.dfield_length)) return base_fail(base_error::read_text);
  if (compressed) {
    if (read(b, 4, out.start) != 4) return base_fail(base_error::read_text);
    out.expanded_length = get_le32(b);
    if (out.expanded_length > max_expanded) return base_fail(base_error::data_too_large, index);
  }
  return base_ok();
}
