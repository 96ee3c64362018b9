// Proves that the read-ahead buffers of the header and data files are
// invisible: a base whose headers, field values, translation lists and
// bodies straddle the end of a buffer's fill, begin exactly at it or are
// larger than the buffer reads record for record as it reads without any
// buffer, and as the base was written. And that bytes a file gains after
// its length was taken and its buffer filled are read all the same.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "base_writer.h"
#include "fs_helpers.h"
#include "message.h"
#include "platform.h"

using namespace testing_support;

namespace {

// The bytes the export writes for a planned message, read body by body.
base_status message_bytes(base_files& base, const message_plan& plan, lzhuf_state& codec,
                          std::vector<uint8_t>& text) {
  const std::string crlf = "\r\n";
  text.assign(plan.subject.begin(), plan.subject.end());
  text.insert(text.end(), crlf.begin(), crlf.end());
  body_buffers bufs;
  for (const text_body& b : plan.bodies) {
    for (uint64_t done = 0; done < body_text_length(b);) {
      base_status st = read_body_text(base, b, done, codec, bufs);
      if (!st.ok()) return st;
      if (bufs.size == 0) break;
      text.insert(text.end(), bufs.data, bufs.data + bufs.size);
      done += bufs.size;
    }
    text.insert(text.end(), crlf.begin(), crlf.end());
  }
  return base_ok();
}

// What the export's readers take out of a base, record by record: the bytes
// a selected message is written as, or why it cannot be. Unlike the export
// the walk goes on after a failure, so that every record is compared.
std::string walk(const std::string& stem, size_t read_ahead) {
  base_files base;
  base_status st = open_base(stem, base, read_ahead);
  if (!st.ok()) return base_message(st);
  auto codec = std::make_unique<lzhuf_state>();
  index_reader ir;
  index_reader_init(ir, base.index_fd);
  std::string log;
  for (;;) {
    index_next_result next = index_next(ir);
    if (next.stop != index_stop::record) break;
    log += "message " + std::to_string(next.rec.msg_number) + ": ";
    record_outcome outcome;
    message_plan plan;
    st = plan_message(base, next.rec, "SYSOP", 0, outcome, plan);
    std::vector<uint8_t> text;
    if (st.ok() && outcome == record_outcome::selected) st = message_bytes(base, plan, *codec, text);
    if (!st.ok()) log += "failed" + base_message(st);
    else if (outcome != record_outcome::selected) log += "not selected\n";
    else log += std::string(text.begin(), text.end()) + "|\n";
  }
  close_base(base);
  return log;
}

// The walk of a base that every reader reads whole.
std::string expected_walk(const std::vector<std::pair<uint32_t, std::string>>& texts) {
  std::string log;
  for (const auto& [n, t] : texts) log += "message " + std::to_string(n) + ": " + t + "|\n";
  return log;
}

// Bytes that compress to more than they hold: the stream is larger than the
// text, and larger than a buffer of the text's size.
std::string incompressible(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

struct target_shape {
  std::string subj;
  std::string first_text;  // the first text body
  bool first_compressed = false;
};

test_message target_message(const target_shape& t) {
  test_message m = plain_message(2, "SYSOP", t.subj, {});
  m.dfields = {text_dfield(t.first_compressed ? lzhuf_body(t.first_text) : plain_body(t.first_text)),
               text_dfield(plain_body("second body of two"))};
  return m;
}

}  // namespace

TEST(BaseReader, PiecesAtTheEndOfAFillReadAsWithoutTheBuffer) {
  enum class file { header, data };
  struct piece_case {
    const char* what;
    file in;
    // Where the piece lies in the target's header or data, from its target_shape.
    std::function<size_t(const target_shape&)> at;
    long delta;  // the piece begins this many bytes from the end of the first fill
    std::function<target_shape(size_t capacity)> shape;
    std::function<void(base_image&)> damage;  // none: the base is whole
  };
  const auto plain = [](size_t) { return target_shape{"a subject of some length", std::string(300, 'p'), false}; };
  const auto packed = [](size_t) {
    return target_shape{"a subject of some length", "compressed text, compressed text, compressed text", true};
  };
  const auto fixed_part = [](const target_shape&) { return size_t{0}; };
  const auto dfields = [](const target_shape&) { return size_t{70}; };
  const auto first_head = [](const target_shape&) { return size_t{70 + 20}; };
  const auto subject_head = [](const target_shape&) { return size_t{70 + 20 + 4 + 5}; };
  const auto subject_value = [](const target_shape&) { return size_t{70 + 20 + 4 + 5 + 4}; };
  const auto header_end = [](const target_shape& t) { return size_t{70 + 20 + 4 + 5 + 4} + t.subj.size(); };
  const auto list = [](const target_shape&) { return size_t{0}; };
  const auto code2 = [](const target_shape&) { return size_t{2}; };
  const auto body = [](const target_shape& t) { return size_t{t.first_compressed ? 4u : 2u}; };
  const auto after_body = [](const target_shape& t) {
    return (t.first_compressed ? lzhuf_body(t.first_text) : plain_body(t.first_text)).size();
  };
  const std::vector<piece_case> cases = {
      {"fixed part straddles", file::header, fixed_part, -30, plain, {}},
      {"fixed part starts at the end", file::header, fixed_part, 0, plain, {}},
      {"fixed part ends at the end", file::header, fixed_part, -70, plain, {}},
      {"dfields straddle", file::header, dfields, -5, plain, {}},
      {"dfields start at the end", file::header, dfields, 0, plain, {}},
      {"field head straddles", file::header, first_head, -2, plain, {}},
      {"field head starts at the end", file::header, subject_head, 0, plain, {}},
      {"field value straddles", file::header, subject_value, -7, plain, {}},
      {"field value starts at the end", file::header, subject_value, 0, plain, {}},
      {"header ends at the end", file::header, header_end, 0, plain, {}},
      {"header file ends inside a straddling value", file::header, subject_value, -7, plain,
       [](base_image& b) { b.zhd.resize(b.zhd.size() - 4); }},
      {"translation list straddles", file::data, list, -1, plain, {}},
      {"translation list starts at the end", file::data, list, 0, plain, {}},
      {"second code straddles", file::data, code2, -1, packed, {}},
      {"expanded length straddles", file::data, body, -2, packed, {}},
      {"compressed body starts at the end", file::data, body, 0, packed, {}},
      {"plain body straddles", file::data, body, -100, plain, {}},
      {"plain body starts at the end", file::data, body, 0, plain, {}},
      {"plain body ends at the end", file::data, after_body, 0, plain, {}},
      {"plain body larger than the buffer", file::data, body, -50,
       [](size_t c) { return target_shape{"large", std::string(c + 1000, 'L'), false}; }, {}},
      {"compressed stream larger than the buffer", file::data, body, -50,
       [](size_t c) { return target_shape{"large", incompressible(std::min<size_t>(c, 65535)), true}; }, {}},
      {"data file ends inside a straddling body", file::data, body, -100, plain,
       [](base_image& b) { b.zdt.resize(b.zdt.size() - 30); }},
  };
  for (size_t capacity : {BASE_READ_AHEAD, size_t{1024}}) {
    for (const piece_case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", buffer of " + std::to_string(capacity) + " bytes");
      const target_shape shape = c.shape(capacity);
      const test_message first = plain_message(1, "SYSOP", "one", {"first"});
      const test_message target = target_message(shape);
      const test_message last = plain_message(3, "SYSOP", "three", {"third"});
      // The first message's header and data begin both files, so each
      // file's first fill is its bytes from 0 to capacity.
      base_image img = build_base({first});
      std::string& padded = c.in == file::header ? img.zhd : img.zdt;
      const long pad = static_cast<long>(capacity) + c.delta - static_cast<long>(c.at(shape)) -
                       static_cast<long>(padded.size());
      ASSERT_GE(pad, 0);
      padded += std::string(static_cast<size_t>(pad), '#');
      append_message(img, target);
      append_message(img, last);
      if (c.damage) c.damage(img);
      temp_dir d;
      write_base(d / "MAIL", img);

      const std::string unbuffered = walk(d / "MAIL", 0);
      EXPECT_EQ(walk(d / "MAIL", capacity), unbuffered);
      if (!c.damage) {
        std::string first_text = shape.first_text;
        EXPECT_EQ(unbuffered, expected_walk({{1, exported_text("one", {"first"})},
                                             {2, exported_text(shape.subj, {first_text, "second body of two"})},
                                             {3, exported_text("three", {"third"})}}));
      } else {
        EXPECT_NE(unbuffered.find("failed"), std::string::npos) << unbuffered;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(BaseReader, BytesAddedAfterTheFillAreReadFromTheFile) {
  // Message 1 fills both buffers with the whole of the small files, short of
  // a full buffer; message 2 is then appended as a board adds one (data,
  // header, index record), past the lengths taken at the open and past the
  // buffered bytes; its second body is larger than a buffer, so its extent
  // also passes all that any fill has shown of the data file.
  const test_message one = plain_message(1, "SYSOP", "one", {"first"});
  const std::string large(BASE_READ_AHEAD + 4000, 'L');
  const test_message two = plain_message(2, "SYSOP", "two", {"added while the walk runs", large});
  base_image before = build_base({one});
  base_image after = before;
  append_message(after, two);
  temp_dir d;
  write_base(d / "MAIL", before);

  base_files base;
  ASSERT_TRUE(open_base(d / "MAIL", base).ok());
  auto codec = std::make_unique<lzhuf_state>();
  index_reader ir;
  index_reader_init(ir, base.index_fd);
  std::vector<std::string> texts;
  for (int k = 0; k < 2; ++k) {
    index_next_result next = index_next(ir);
    ASSERT_EQ(next.stop, index_stop::record);
    record_outcome outcome;
    message_plan plan;
    ASSERT_TRUE(plan_message(base, next.rec, "SYSOP", 0, outcome, plan).ok());
    ASSERT_EQ(outcome, record_outcome::selected);
    std::vector<uint8_t> text;
    ASSERT_TRUE(message_bytes(base, plan, *codec, text).ok());
    texts.emplace_back(text.begin(), text.end());
    if (k == 0) {
      for (auto [name, part] : {std::pair{".ZDT", &base_image::zdt}, {".ZHD", &base_image::zhd},
                                {".ZID", &base_image::zid}}) {
        std::ofstream f(d / ("MAIL" + std::string(name)), std::ios::binary | std::ios::app);
        f << (after.*part).substr((before.*part).size());
      }
    }
  }
  EXPECT_EQ(index_next(ir).stop, index_stop::end_of_file);
  close_base(base);
  EXPECT_EQ(texts[0], exported_text("one", {"first"}));
  EXPECT_EQ(texts[1], exported_text("two", {"added while the walk runs", large}));
}

TEST(BaseReader, AReadPastTheEndProvesNoLength) {
  // A message whose first field lies past the end of the header file reads
  // nothing there; the next message's body that runs past the end of the
  // data file must still be found to run past it (once a fill past the end
  // was taken for the file's length, and such a body passed its check).
  temp_dir d;
  write_file(d / "F", std::string(186, 'x'));
  file_open_result f = file_open(d / "F", file_access::read_only, false);
  ASSERT_GE(f.fd, 0);
  base_reader r;
  ASSERT_TRUE(base_reader_init(r, f.fd, f.length));
  uint8_t b[4];
  EXPECT_EQ(base_read(r, b, 4, 117440512), 0);
  EXPECT_FALSE(base_reaches(r, 302));
  EXPECT_TRUE(base_reaches(r, 186));
  EXPECT_EQ(base_read(r, b, 4, 184), 2);
  EXPECT_FALSE(base_reaches(r, 187));
  base_reader_reset(r);
  (void)file_close(f.fd);
}
