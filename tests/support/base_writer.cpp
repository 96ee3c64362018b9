/*
 * Assembles a message base in memory as three strings and writes them out as the .ZID, .ZHD and
 * .ZDT files. append_message does the packing: it turns one message into data bytes, a header and
 * an index record, and takes default offsets from the lengths the strings have when the message
 * arrives. build_base repeats that over a list, and write_base stores the result. The
 * little-endian helpers and the body builders supply the bytes that go in.
 */
#include "base_writer.h"

#include <memory>
#include <stdexcept>

#include "fs_helpers.h"
#include "lzhuf.h"

namespace testing_support {

std::string le16(uint16_t v) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(v & 0xFF);
  s[1] = static_cast<char>(v >> 8);
  return s;
}

std::string le32(uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first whatever the host's byte order: 0x00010203 becomes 03 02 01 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}

std::string plain_body(std::string_view text) { return le16(0) + std::string(text); }

std::string lzhuf_body(std::string_view text) {
  auto st = std::make_unique<lzhuf_state>();
  std::string out(lzhuf_compress_bound(text.size()), '\0');
  // The buffer has the codec's bound for this text size; n is what was really produced, and the
  // rest is cut off below.
  size_t n = lzhuf_compress(*st, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                            reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return le16(9) + le16(0) + out;
}

std::string listed_body(std::initializer_list<uint16_t> codes, std::string_view rest) {
  std::string s;
  for (uint16_t c : codes) s += le16(c);
  return s + std::string(rest);
}

test_field recipient(std::string_view name) { return {0x30, std::string(name)}; }
test_field subject(std::string_view text) { return {0x60, std::string(text)}; }
test_dfield text_dfield(std::string data, std::optional<uint32_t> length) {
  test_dfield d;
  d.data = std::move(data);
  d.length = length;
  return d;
}

test_message plain_message(uint32_t number, std::string_view to, std::string_view subj,
                           const std::vector<std::string>& bodies) {
  test_message m;
  m.number = number;
  m.fields = {recipient(to), subject(subj)};
  for (const auto& b : bodies) m.dfields.push_back(text_dfield(plain_body(b)));
  return m;
}

void append_message(base_image& img, const test_message& m) {
  // Taken before the loop appends to zdt, or it would point past this message's data.
  const uint32_t data_base = static_cast<uint32_t>(img.zdt.size());
  const uint32_t data_offset = m.data_offset.value_or(data_base);
  std::string dfields;
  uint32_t rel = 0;
  for (const auto& d : m.dfields) {
    img.zdt += d.data;
    dfields += le16(d.type);
    // Stored offsets count from data_offset. By default the difference is 0 and rel alone counts;
    // with data_base 100 and data_offset set to 40, the first dfield gets 60 and still finds its
    // data.
    dfields += le32(d.offset.value_or(data_base - data_offset + rel));
    dfields += le32(d.length.value_or(static_cast<uint32_t>(d.data.size())));
    // Advances by the real size, so a false length in one dfield does not move the next.
    rel += static_cast<uint32_t>(d.data.size());
  }
  std::string fields;
  for (const auto& f : m.fields) {
    fields += le16(f.type);
    fields += le16(static_cast<uint16_t>(f.value.size()));
    fields += f.value;
  }
  // 70 fixed bytes, 10 per dfield, and 4 plus the value per field: one dfield with the fields
  // SYSOP and one gives 70 + 10 + 9 + 7 = 96.
  const size_t true_length = 70 + dfields.size() + fields.size();
  std::string fixed(70, '\0');
  const uint16_t hdr_length = m.hdr_length.value_or(static_cast<uint16_t>(true_length));
  const uint16_t count = m.dfield_count.value_or(static_cast<uint16_t>(m.dfields.size()));
  fixed.replace(8, 2, le16(hdr_length));
  fixed.replace(64, 4, le32(data_offset));
  fixed.replace(68, 2, le16(count));
  const uint32_t hdr_offset = static_cast<uint32_t>(img.zhd.size());
  img.zhd += fixed + dfields + fields;
  std::string rec(20, '\0');
  rec.replace(8, 4, le32(m.hdr_offset.value_or(hdr_offset)));
  rec.replace(12, 4, le32(m.number));
  img.zid += rec;
}

base_image build_base(const std::vector<test_message>& messages) {
  base_image img;
  for (const auto& m : messages) append_message(img, m);
  return img;
}

void write_base(const std::string& stem, const base_image& img) {
  write_file(stem + ".ZID", img.zid);
  write_file(stem + ".ZHD", img.zhd);
  write_file(stem + ".ZDT", img.zdt);
}

std::string exported_text(std::string_view subj, const std::vector<std::string>& bodies) {
  std::string s(subj);
  s += "\r\n";
  for (const auto& b : bodies) s += b + "\r\n";
  return s;
}

}  // namespace testing_support
