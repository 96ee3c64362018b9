// Proves that text dfields of one message naming the same extent are judged
// once and written as every dfield's own copy, through the real binaries:
// 65,535 dfields naming one incompressible 65,535-byte stream are checked,
// listed and given show's verdict at once (the generous time limits tell a
// walk that expands the stream for each dfield, minutes, from one that
// expands it once); 4,096 dfields naming one stream export the same bytes
// as 4,096 dfields each naming a copy of it; and dfields whose extents
// differ only a little (a stream read plain and compressed, a stream cut
// short, overlapping and nested plain extents, two repeated streams in
// turn, sixty extents named in a scattered order) are each judged and
// written as their own.
#include <memory>

#include "lzhuf.h"
#include "zorinfo_fixture.h"

using namespace testing_support;

namespace {

// Bytes that the codec cannot shrink, so that each expansion costs the most.
std::string noise(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Text of n bytes in lines.
std::string lines(size_t n, const std::string& word) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += word + " " + std::to_string(i) + (i % 8 == 7 ? "\r\n" : " ");
  s.resize(n);
  return s;
}

// What the codec makes of a stream: its declared length of bytes.
std::string expanded(const std::string& stream) {
  auto st = std::make_unique<lzhuf_state>();
  const uint32_t n = lzhuf_expanded_length(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
  std::string out(n, '\0');
  (void)lzhuf_expand(*st, reinterpret_cast<const uint8_t*>(stream.data()), stream.size(),
                     reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

// Message 1 whose count text dfields all name the one copy of data that
// the first of them carries. Its true header length (70 + 10 * count) is
// cut to 16 bits, so for 65,535 dfields no header field is read: no
// recipient, and the empty subject.
test_message one_extent_message(int count, const std::string& data) {
  test_message m;
  m.number = 1;
  m.dfields.push_back(text_dfield(data));
  for (int i = 1; i < count; ++i) {
    test_dfield d = text_dfield("", static_cast<uint32_t>(data.size()));
    d.offset = 0;
    m.dfields.push_back(d);
  }
  return m;
}

run_limits generous(unsigned seconds) {
  run_limits l;
  l.seconds = seconds;
  return l;
}

run_result zor2file_run(const temp_dir& d, const std::string& out_name) {
  write_file(d / "x.ctl", "MAIL\nSYSOP\n" + out_name + "\n");
  return run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path, generous(120));
}

}  // namespace

// check, list --for and show's verdict over the issue's base: one message,
// 65,535 dfields, one stream declaring 65,535 bytes. Before, each command
// expanded the stream once per dfield (about five minutes for this stream);
// the limits are generous for one expansion even under valgrind.
TEST(RepeatedBodies, SixtyFiveThousandDfieldsNamingOneStreamAreJudgedOnce) {
  const int COUNT = 65535;
  const std::string text = noise(65535, 7);
  const std::string data = lzhuf_body(text);
  temp_dir d;
  write_base(d / "MAIL", build_base({one_extent_message(COUNT, data)}));
  const std::string stream_length = std::to_string(data.size() - 4);

  run_result r = run_program_limited(ZORINFO_BIN, {"zorinfo", "check", "MAIL"}, d.path, generous(60));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "1 record, 65535 text bodies, no problems\n");

  r = run_program_limited(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, d.path, generous(60));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto rows = list_cells(r.out);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("OUTCOME"), "exported");
  EXPECT_EQ(rows[0].at("TO"), "(none)");
  EXPECT_EQ(rows[0].at("BODIES").rfind("compressed " + stream_length + "->65535, compressed ", 0), 0u);

  // show prints 4.29 GB after its verdict: the verdict and the first body
  // are taken, then the pipe closes.
  std::string head = "record 0, message 1, header at 0\n"
                     "  hdr_length 60, data_offset 0, dfield_count 65535\n";
  for (int i = 0; i < COUNT; ++i)
    head += "  dfield #" + std::to_string(i) + ": text, " + std::to_string(data.size()) +
            " bytes at 0: compressed, " + stream_length + " bytes expanding to 65535\n";
  head += "zor2file writes " + std::to_string(2 + uint64_t{COUNT} * 65537) + " bytes:\n\r\n" + text + "\r\n";
  const std::string cmd = "timeout 60 " + std::string(ZORINFO_BIN) + " show MAIL 1 | head -c " +
                          std::to_string(head.size());
  r = run_program_limited("/bin/sh", {"sh", "-c", cmd}, d.path, generous(90));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out == head) << "show printed " << r.out.size() << " of " << head.size() << " bytes";
}

// The kept text written 4,096 times is what the per-body path writes when
// each dfield names a copy of its own, and what show prints.
TEST(RepeatedBodies, RepeatsExportTheBytesOfThePerBodyPath) {
  const int COUNT = 4096;
  const std::string text = lines(2000, "kept");
  const std::string data = lzhuf_body(text);
  test_message copies;
  copies.number = 1;
  for (int i = 0; i < COUNT; ++i) copies.dfields.push_back(text_dfield(data));
  std::string want = "\r\n";
  for (int i = 0; i < COUNT; ++i) want += text + "\r\n";

  temp_dir shared, own;
  write_base(shared / "MAIL", build_base({one_extent_message(COUNT, data)}));
  write_base(own / "MAIL", build_base({copies}));
  ASSERT_EQ(read_file(shared / "MAIL.ZDT"), data);
  for (const temp_dir* d : {&shared, &own}) {
    SCOPED_TRACE(d == &shared ? "one extent" : "a copy each");
    run_result r = zor2file_run(*d, "out.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(*d / "out.txt") == want);
    EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, d->path, 1, ""), "");
  }
}

namespace {

// One message whose dfields name extents that overlap, nest or repeat, and
// the bodies zor2file must write for it, worked out from the bytes.
struct extent_case {
  const char* what;
  std::string zdt;                                // the data file
  std::vector<std::pair<uint32_t, uint32_t>> at;  // each text dfield's offset and length
  std::vector<std::string> bodies;                // what each one writes
  std::string problems = {};                      // what check finds before its summary
};

std::vector<extent_case> extent_cases() {
  const std::string a = lzhuf_body(lines(3000, "alpha"));
  const std::string b = lzhuf_body(lines(1500, "beta"));
  const std::string stream = a.substr(4);
  const uint32_t al = static_cast<uint32_t>(a.size()), bl = static_cast<uint32_t>(b.size());
  // Plain data with a list of one 0 at offsets 0, 7 and 20.
  const std::string plain = plain_body("head ") + plain_body("middle part") + plain_body("tail");
  const uint32_t pl = static_cast<uint32_t>(plain.size());
  auto body = [&](uint32_t offset, uint32_t length) { return plain.substr(offset + 2, length - 2); };
  // 60 extents, every third compressed, named by 300 dfields in a
  // scattered order: past a few bodies the planning looks extents up in a
  // table, which must tell each from the others.
  extent_case many{"sixty extents named 300 times", {}, {}, {}};
  std::vector<std::pair<uint32_t, uint32_t>> spots;
  std::vector<std::string> texts;
  for (int e = 0; e < 60; ++e) {
    const std::string text = lines(40 + e, "extent" + std::to_string(e));
    const std::string data = e % 3 == 0 ? lzhuf_body(text) : plain_body(text);
    spots.push_back({static_cast<uint32_t>(many.zdt.size()), static_cast<uint32_t>(data.size())});
    texts.push_back(text);
    many.zdt += data;
  }
  for (int i = 0; i < 300; ++i) {
    const int e = (i * 37 + i / 60) % 60;
    many.at.push_back(spots[e]);
    many.bodies.push_back(texts[e]);
  }
  return {
      many,
      // The list 9 0 names a compressed body; from its 0 on, the same
      // bytes read as a plain body holding the stream itself.
      {"one stream read compressed and plain", a, {{0, al}, {2, al - 2}, {0, al}, {2, al - 2}},
       {expanded(stream), a.substr(4), expanded(stream), a.substr(4)}},
      // Same offset, shorter length: the stream cut short expands to its
      // declared length with the missing bits read as zero.
      {"one stream whole and cut short", a, {{0, al}, {0, 40}, {0, al}, {0, 40}},
       {expanded(stream), expanded(stream.substr(0, 36)), expanded(stream), expanded(stream.substr(0, 36))},
       "record 0, message 5: Short stream in dfield #1: 36 bytes, its codes need 496\n"},
      {"overlapping and nested plain extents", plain,
       {{0, pl}, {0, 7}, {7, pl - 7}, {7, 13}, {0, pl}, {20, pl - 20}, {7, 13}, {0, 7}},
       {body(0, pl), body(0, 7), body(7, pl - 7), body(7, 13), body(0, pl), body(20, pl - 20), body(7, 13),
        body(0, 7)}},
      // Two repeated streams in turn, and a plain body between them: one is
      // kept, the other read again, each written as its own.
      {"two repeated streams in turn", a + b + plain,
       {{0, al}, {al, bl}, {0, al}, {al + bl, pl}, {al, bl}, {0, al}, {al + bl, pl}, {al, bl}},
       {expanded(a.substr(4)), expanded(b.substr(4)), expanded(a.substr(4)), body(0, pl),
        expanded(b.substr(4)), expanded(a.substr(4)), body(0, pl), expanded(b.substr(4))}},
  };
}

}  // namespace

TEST(RepeatedBodies, NearbyExtentsAreEachJudgedAndWrittenAsTheirOwn) {
  for (const extent_case& c : extent_cases()) {
    SCOPED_TRACE(c.what);
    test_message m = plain_message(5, "SYSOP", "near", {});
    for (const auto& [offset, length] : c.at) {
      test_dfield d = text_dfield("", length);
      d.offset = offset;
      m.dfields.push_back(d);
    }
    base_image img = build_base({m});
    img.zdt = c.zdt;
    temp_dir d;
    write_base(d / "MAIL", img);

    run_result r = run_program_limited(ZORINFO_BIN, {"zorinfo", "check", "MAIL"}, d.path, generous(60));
    EXPECT_EQ(r.out, c.problems + "1 record, " + std::to_string(c.at.size()) + " text bodies, " +
                         (c.problems.empty() ? "no problems\n" : "1 problem\n"));
    EXPECT_EQ(r.status, c.problems.empty() ? 0 : 1);
    r = run_program_limited(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, d.path, generous(60));
    auto rows = list_cells(r.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("OUTCOME"), "exported");

    r = zor2file_run(d, "out.txt");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(read_file(d / "out.txt") == exported_text("near", c.bodies));
    EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, d.path, 5, "SYSOP"), "");
  }
}

// A repeated extent that fails its check fails for each dfield that names
// it, with that dfield's own index; zor2file stops at the first.
TEST(RepeatedBodies, ARepeatedFailureNamesEachDfield) {
  test_message m = plain_message(3, "SYSOP", "big", {});
  m.dfields = {text_dfield(plain_body("fine")), text_dfield(listed_body({9, 0}, le32(65536)))};
  for (int i = 0; i < 2; ++i) {
    test_dfield again = text_dfield("", 8);
    again.offset = 6;
    m.dfields.push_back(again);
  }
  temp_dir d;
  write_base(d / "MAIL", build_base({m}));
  run_result r = run_program_limited(ZORINFO_BIN, {"zorinfo", "check", "MAIL"}, d.path, generous(60));
  EXPECT_EQ(r.out,
            "record 0, message 3: Data too large in dfield #1\n"
            "record 0, message 3: Data too large in dfield #2\n"
            "record 0, message 3: Data too large in dfield #3\n"
            "1 record, 4 text bodies, 3 problems\n");
  EXPECT_EQ(r.status, 1);
  r = zor2file_run(d, "out.txt");
  EXPECT_EQ(r.out, "\nData too large in dfield #1\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(file_exists(d / "out.txt"));
}
