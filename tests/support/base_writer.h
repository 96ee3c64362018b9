// Builds message bases for tests: any field, any dfield, plain or
// compressed bodies, and lying lengths or offsets where a test wants them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct test_field {
  uint16_t type = 0;
  std::string value;  // bytes as stored
};

struct test_dfield {
  uint16_t type = 0;    // 0: text
  std::string data;     // translation list and body, as stored
  std::optional<uint32_t> offset;  // dfield_offset; default: where data lands
  std::optional<uint32_t> length;  // dfield_length; default: data.size()
};

struct test_message {
  uint32_t number = 0;
  std::vector<test_field> fields;
  std::vector<test_dfield> dfields;
  std::optional<uint32_t> hdr_offset;     // index record's hdr_offset
  std::optional<uint16_t> hdr_length;     // default: the true length
  std::optional<uint16_t> dfield_count;   // default: dfields.size()
  std::optional<uint32_t> data_offset;    // default: where the data lands
};

struct base_image {
  std::string zid, zhd, zdt;
};

// Data of a text dfield: the list 0 and the bytes.
std::string plain_body(std::string_view text);
// Data of a text dfield: the list 9 0 and the compressed stream of text.
std::string lzhuf_body(std::string_view text);
// Data with an arbitrary translation list before the rest.
std::string listed_body(std::initializer_list<uint16_t> codes, std::string_view rest);

test_field recipient(std::string_view name);
test_field subject(std::string_view text);
// A text dfield holding data; length overrides its dfield_length.
test_dfield text_dfield(std::string data, std::optional<uint32_t> length = {});

// A message to `to` with a subject and plain bodies.
test_message plain_message(uint32_t number, std::string_view to, std::string_view subj,
                           const std::vector<std::string>& bodies);

// Headers and data are laid out in message order; each index record points
// at its header.
base_image build_base(const std::vector<test_message>& messages);

// Appends one message to an image, as a writer adds it to a live base.
void append_message(base_image& image, const test_message& m);

// Writes stem.ZID, stem.ZHD and stem.ZDT.
void write_base(const std::string& stem, const base_image& image);

// The bytes zor2file writes for a message with these subject and bodies.
std::string exported_text(std::string_view subj, const std::vector<std::string>& bodies);

std::string le16(uint16_t v);
std::string le32(uint32_t v);

}  // namespace testing_support
