// Proves that zorinfo and zor2file stay small and answer on hostile bases,
// in a table of one row per finding (or more, one per command) through the
// real binaries, each with a time limit: a message whose bodies claim far
// more than the base holds runs in 64 MiB of address space; FIFOs and
// devices in place of base files (and of zorinfo's PTR file) are refused at
// once; a huge cell is cut, so list's output is bounded per record; show's
// verdict is the export's; --help whose output fails says so; the TO column
// of a header read in part, numbers with leading zeros, an index ending in
// part of a record. Then cuts and verdicts case by case, and links to
// regular files, which are followed.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>

#include "json_check.h"
#include "zorinfo_fixture.h"
#include "sanitizer.h"

using namespace testing_support;

namespace {

// 64 MiB of address space where the build allows a limit: AddressSanitizer
// reserves terabytes for its shadow memory.
run_limits small_limits() {
  run_limits l;
  l.address_space = UNDER_ASAN ? 0 : uint64_t{64} << 20;
  l.seconds = 120;
  return l;
}

run_limits time_limit() {
  run_limits l;
  l.seconds = 20;
  return l;
}

const std::string& USAGE = ZORINFO_USAGE;

// Message 1 to SYSOP whose `count` text dfields all name the same 8 bytes:
// the list 9 0 and an expanded_length of 65535, with no stream bits.
test_message shared_body_message(int count) {
  test_message m = plain_message(1, "SYSOP", "shared", {});
  for (int i = 0; i < count; ++i) {
    test_dfield d = text_dfield(listed_body({9, 0}, le32(65535)));
    d.offset = 0;
    m.dfields.push_back(d);
  }
  return m;
}

// Writes MAIL with the messages into d.
std::function<void(const temp_dir&)> base_of(std::function<std::vector<test_message>()> msgs) {
  return [=](const temp_dir& d) { write_base(d / "MAIL", build_base(msgs())); };
}

// Writes MAIL with one message to SYSOP, then puts a FIFO, or a link to a
// device, in place of one of its files.
std::function<void(const temp_dir&)> replaced(const char* file, const char* device) {
  return [=](const temp_dir& d) {
    write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
    std::filesystem::remove(d / file);
    if (device)
      std::filesystem::create_symlink(device, d / file);
    else if (mkfifo((d / file).c_str(), 0600) != 0)
      throw std::runtime_error("mkfifo failed");
  };
}

// 1000 records to SYSOP, then message 1001 whose one recipient field is
// 65451 bytes of 0x01 (a header of 65535 bytes).
std::vector<test_message> wide_recipient_base() {
  std::vector<test_message> msgs;
  for (uint32_t n = 1; n <= 1000; ++n) msgs.push_back(plain_message(n, "SYSOP", "s", {"b"}));
  test_message wide;
  wide.number = 1001;
  wide.fields = {recipient(std::string(65451, '\x01'))};
  wide.dfields = {text_dfield(plain_body("x"))};
  msgs.push_back(wide);
  return msgs;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// What show prints for the shared-body message before its bytes.
std::string shared_body_show(int count) {
  std::string s = "record 0, message 1, header at 0\n"
                  "  hdr_length " + std::to_string(70 + 10 * count + 9 + 10) + ", data_offset 0, dfield_count " +
                  std::to_string(count) + "\n"
                  "  field 0: recipient, 5 bytes: SYSOP\n"
                  "  field 1: subject, 6 bytes: shared\n";
  for (int i = 0; i < count; ++i)
    s += "  dfield #" + std::to_string(i) + ": text, 8 bytes at 0: compressed, 4 bytes expanding to 65535\n";
  return s + "zor2file writes " + std::to_string(8 + static_cast<uint64_t>(count) * 65537) + " bytes:\n";
}

// One finding, one command over its base, and what the command must do.
struct hostile_row {
  const char* finding;
  std::function<void(const temp_dir&)> make;
  std::vector<std::string> argv;  // zorinfo ..., zor2file x.ctl, or sh -c
  run_limits limits;
  int status;
  std::string err;                     // standard error, exactly
  std::optional<std::string> out;      // standard output, exactly
  std::optional<uint64_t> out_size;    // its size, exactly
  std::optional<uint64_t> out_below;   // a bound on its size
  // Further checks: the cell that was cut, the file zor2file wrote.
  std::function<void(const temp_dir&, const run_result&)> also;
};

std::vector<hostile_row> hostile_rows() {
  const int SHARED = 1200;  // 78 MB of expansion, in 64 MiB of address space
  auto shared = base_of([=] { return std::vector<test_message>{shared_body_message(SHARED)}; });
  const uint64_t shared_written = 8 + uint64_t{SHARED} * 65537;
  auto wide = base_of(wide_recipient_base);
  const std::string cut_to = repeated("\\x01", 7);
  auto wide_row = [=](const std::string& mark) {
    return [=](const temp_dir&, const run_result& r) {
      auto rows = list_cells(r.out);
      ASSERT_EQ(rows.size(), 1001u);
      EXPECT_EQ(rows[999].at("TO"), "SYSOP");
      // The cut cell, then two blanks: the column is as wide as the cell.
      EXPECT_NE(r.out.find(" " + cut_to + mark + "  plain 1\n"), std::string::npos);
    };
  };
  auto no_export = [](const temp_dir& d, const run_result&) {
    EXPECT_FALSE(file_exists(d / "out.txt"));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), le32(0) + le32(0) + le16(0xFD));
  };
  auto none = [](const temp_dir&, const run_result&) {};
  const run_limits small = small_limits(), timed = time_limit();
  const std::string not_regular = ": not a regular file\n";
  auto help_full = [](const char* args) {
    return std::vector<std::string>{"sh", "-c", std::string(ZORINFO_BIN) + " " + args + " >/dev/full"};
  };
  test_message no_dfields = plain_message(7, "SYSOP", "s", {});
  no_dfields.hdr_length = 200;  // the fields run past the end of the file
  test_message cut = plain_message(1, "SYSOP", "s", {"b"});
  cut.fields = {recipient("SYSOP"), recipient("ALICE"), subject("lost")};
  test_message gone = plain_message(2, "SYSOP", "s", {"b"});
  gone.hdr_offset = 100000;

  return {
      // 1: memory follows one body, not what a message claims.
      // Its two extents are streams of a header alone: read past their end.
      {"1: shared bodies, check", shared, {"zorinfo", "check", "MAIL"}, small, 1, "",
       "record 0, message 1: Short stream in dfield #0: 4 bytes, its codes need 10577\n"
       "record 0, message 1: Short stream in dfield #9: 4 bytes, its codes need 10577\n"
       "1 record, 1200 text bodies, 2 problems\n",
       {}, {}, none},
      {"1: shared bodies, list --for", shared, {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, small, 0, "",
       "REC  MSG  HEADER  OUTCOME   TO     BODIES                                            SUBJECT\n"
       "  0    1       0  exported  SYSOP  compressed 4->65535, compressed 4->65535, com...  shared\n",
       {}, {}, none},
      {"1: shared bodies, show", shared, {"zorinfo", "show", "MAIL", "1"}, small, 0, "", {},
       shared_body_show(SHARED).size() + shared_written, {},
       [=](const temp_dir& d, const run_result& r) {
         ASSERT_GE(r.out.size(), shared_written);
         EXPECT_EQ(r.out.compare(0, shared_body_show(SHARED).size(), shared_body_show(SHARED)), 0);
         // The bytes after the verdict are those zor2file writes.
         write_file(d / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
         run_result e = run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path, small_limits());
         EXPECT_EQ(e.status, 0);
         EXPECT_TRUE(r.out.compare(r.out.size() - shared_written, shared_written, read_file(d / "out.txt")) == 0);
       }},
      // 2: no hangs on FIFOs and endless devices.
      {"2: index a FIFO, zorinfo", replaced("MAIL.ZID", nullptr), {"zorinfo", "check", "MAIL"}, timed, 2,
       "zorinfo: Error opening ZOR file MAIL.ZID" + not_regular, "", {}, {}, none},
      {"2: headers a FIFO, zorinfo", replaced("MAIL.ZHD", nullptr), {"zorinfo", "list", "MAIL", "--for", "SYSOP"},
       timed, 2, "zorinfo: Error opening ZOR file MAIL.ZHD" + not_regular, "", {}, {}, none},
      {"2: data a FIFO, zorinfo", replaced("MAIL.ZDT", nullptr), {"zorinfo", "show", "MAIL", "1"}, timed, 2,
       "zorinfo: Error opening ZOR file MAIL.ZDT" + not_regular, "", {}, {}, none},
      {"2: index /dev/zero, zorinfo", replaced("MAIL.ZID", "/dev/zero"), {"zorinfo", "list", "MAIL"}, timed, 2,
       "zorinfo: Error opening ZOR file MAIL.ZID" + not_regular, "", {}, {}, none},
      {"2: PTR file a FIFO, zorinfo",
       [](const temp_dir& d) {
         write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
         if (mkfifo((d / "P.PTR").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
       },
       {"zorinfo", "list", "MAIL", "--for", "SYSOP", "--ptr", "P.PTR"}, timed, 2,
       "zorinfo: cannot read PTR file P.PTR" + not_regular, "", {}, {}, none},
      {"2: index a FIFO, zor2file", replaced("MAIL.ZID", nullptr), {"zor2file", "x.ctl"}, timed, 2,
       "zor2file: MAIL.ZID: not a regular file\n", "\nError opening ZOR file MAIL.ZID\n", {}, {}, no_export},
      {"2: headers a FIFO, zor2file", replaced("MAIL.ZHD", nullptr), {"zor2file", "x.ctl"}, timed, 2,
       "zor2file: MAIL.ZHD: not a regular file\n", "\nError opening ZOR file MAIL.ZHD\n", {}, {}, no_export},
      {"2: data a FIFO, zor2file", replaced("MAIL.ZDT", nullptr), {"zor2file", "x.ctl"}, timed, 2,
       "zor2file: MAIL.ZDT: not a regular file\n", "\nError opening ZOR file MAIL.ZDT\n", {}, {}, no_export},
      {"2: index /dev/zero, zor2file", replaced("MAIL.ZID", "/dev/zero"), {"zor2file", "x.ctl"}, timed, 2,
       "zor2file: MAIL.ZID: not a regular file\n", "\nError opening ZOR file MAIL.ZID\n", {}, {}, no_export},
      {"2: index /dev/full, zor2file", replaced("MAIL.ZID", "/dev/full"), {"zor2file", "x.ctl"}, timed, 2,
       "zor2file: MAIL.ZID: not a regular file\n", "\nError opening ZOR file MAIL.ZID\n", {}, {}, no_export},
      // 3: one cell cannot blow up the table (it printed 262 MB).
      {"3: wide recipient, list", wide, {"zorinfo", "list", "MAIL"}, timed, 0, "", {}, {}, 1002 * 100,
       wide_row("...")},
      {"3: wide recipient, list --utf8", wide, {"zorinfo", "list", "MAIL", "--utf8"}, timed, 0, "", {}, {},
       1002 * 100, wide_row("\u2026")},
      {"3: wide recipient, list --for", wide, {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, timed, 0, "", {}, {},
       1002 * 100, wide_row("...")},
      {"3: wide recipient, show keeps it whole", wide, {"zorinfo", "show", "MAIL", "1001"}, timed, 0, "", {}, {},
       {},
       [](const temp_dir&, const run_result& r) {
         EXPECT_NE(r.out.find("  field 0: recipient, 65451 bytes: " + repeated("\\x01", 65451) + "\n"),
                   std::string::npos);
       }},
      // 4: show's verdict is the export's: no dfields, so no field is read.
      {"4: no dfields, fields unreadable, show", base_of([=] { return std::vector<test_message>{no_dfields}; }),
       {"zorinfo", "show", "MAIL", "7"}, timed, 1, "",
       "record 0, message 7, header at 0\n"
       "  hdr_length 200, data_offset 0, dfield_count 0\n"
       "  field 0: recipient, 5 bytes: SYSOP\n"
       "  field 1: subject, 1 bytes: s\n"
       "  reading stops: Error reading header\n"
       "zor2file passes over it: no dfields\n",
       {}, {},
       [](const temp_dir& d, const run_result&) {
         EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, d.path, 7, "SYSOP"), "");
       }},
      {"4: no dfields, fields unreadable, zor2file", base_of([=] { return std::vector<test_message>{no_dfields}; }),
       {"zor2file", "x.ctl"}, timed, 0, "", "", {}, {}, no_export},
      // 5: --help whose output cannot be written.
      {"5: --help", base_of([] { return std::vector<test_message>{}; }), help_full("--help"), timed, 2,
       "zorinfo: error writing standard output: No space left on device\n", "", {}, {}, none},
      {"5: -h", base_of([] { return std::vector<test_message>{}; }), help_full("-h"), timed, 2,
       "zorinfo: error writing standard output: No space left on device\n", "", {}, {}, none},
      {"5: list --help", base_of([] { return std::vector<test_message>{}; }), help_full("list MAIL --help"), timed,
       2, "zorinfo: error writing standard output: No space left on device\n", "", {}, {}, none},
      // 6: the smaller points.
      {"6: TO of a header read in part",
       [=](const temp_dir& d) {
         base_image img = build_base({gone, cut});
         img.zhd.resize(img.zhd.size() - 2);  // into the subject's value
         write_base(d / "MAIL", img);
       },
       {"zorinfo", "list", "MAIL"}, timed, 1, "",
       "REC  MSG  HEADER  TO            BODIES                       SUBJECT\n"
       "  0    2  100000  ?             error: Error reading header\n"
       "  1    1      94  SYSOP, ALICE  error: Error reading header\n",
       {}, {}, none},
      {"6: the number 0 in 11 digits",
       base_of([] { return std::vector<test_message>{plain_message(0, "SYSOP", "zero", {"z"})}; }),
       {"zorinfo", "show", "MAIL", "00000000000"}, timed, 0, "",
       "record 0, message 0, header at 0\n"
       "  hdr_length 97, data_offset 0, dfield_count 1\n"
       "  field 0: recipient, 5 bytes: SYSOP\n"
       "  field 1: subject, 4 bytes: zero\n"
       "  dfield #0: text, 3 bytes at 0: plain, 1 bytes\n"
       "zor2file passes over it: not above 0\n",
       {}, {}, none},
      {"6: a number with leading zeros past the largest",
       base_of([] { return std::vector<test_message>{plain_message(1, "SYSOP", "s", {"b"})}; }),
       {"zorinfo", "show", "MAIL", "00004294967296"}, timed, 2,
       "zorinfo: NUMBER must be a message number from 0 to 4294967295, not '00004294967296'\n" + USAGE, "", {}, {},
       none},
      {"6: list of an index ending in part of a record",
       [](const temp_dir& d) {
         base_image img = build_base({plain_message(1, "SYSOP", "a", {"a"})});
         img.zid += std::string(7, '\x01');
         write_base(d / "MAIL", img);
       },
       {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, timed, 1, "",
       "REC  MSG  HEADER  OUTCOME   TO     BODIES   SUBJECT\n"
       "  0    1       0  exported  SYSOP  plain 1  a\n"
       "record 1: 7 bytes at the end of the index, not a whole record\n",
       {}, {}, none},
  };
}

}  // namespace

// One row per finding of the fuzz of zorinfo, each through the real binary.
TEST(ZorinfoHostile, HostileBasesTable) {
  for (const hostile_row& row : hostile_rows()) {
    SCOPED_TRACE(row.finding);
    temp_dir d;
    row.make(d);
    write_file(d / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
    const std::string program = row.argv[0] == "zorinfo"    ? ZORINFO_BIN
                                : row.argv[0] == "zor2file" ? ZOR2FILE_BIN
                                                            : "/bin/sh";
    run_result r = run_program_limited(program, row.argv, d.path, row.limits);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    if (row.out) {
      EXPECT_EQ(r.out, *row.out);
    }
    if (row.out_size) {
      EXPECT_EQ(r.out.size(), *row.out_size);
    }
    if (row.out_below) {
      EXPECT_LT(r.out.size(), *row.out_below);
    }
    row.also(d, r);
  }
}

TEST_F(zorinfo_e2e, SymbolicLinksToRegularBaseFilesAreFollowed) {
  std::filesystem::create_directory(path("real"));
  write_base(path("real/MAIL"), build_base({plain_message(1, "SYSOP", "s", {"b"})}));
  for (const char* ext : {".ZID", ".ZHD", ".ZDT"})
    std::filesystem::create_symlink(path(std::string("real/MAIL") + ext), path(std::string("MAIL") + ext));
  run_result r = run_program_limited(ZORINFO_BIN, {"zorinfo", "check", "MAIL"}, dir.path, time_limit());
  EXPECT_EQ(r.out, "1 record, 1 text body, no problems\n");
  EXPECT_EQ(r.status, 0);
  write_file(path("x.ctl"), "MAIL\nSYSOP\nout.txt\n");
  r = run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, dir.path, time_limit());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path("out.txt")), exported_text("s", {"b"}));
}

TEST_F(zorinfo_e2e, CellsAreCutAtTheirColumnsLimitAndMarked) {
  test_message m = plain_message(1, std::string(40, 'N'), std::string(100, 'S'), {"a", "b", "c", "d", "e", "f", "g", "h"});
  m.fields.insert(m.fields.begin(), recipient("\x81\x82"));
  test_message fits = plain_message(2, std::string(32, 'n'), std::string(72, 's'), {"x"});
  base({m, fits});
  run_result r = info({"list", "MAIL"});
  auto rows = list_cells(r.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("TO"), "\x81\x82, " + std::string(25, 'N') + "...");
  EXPECT_EQ(rows[0].at("BODIES"), "plain 1, plain 1, plain 1, plain 1, plain 1, ...");
  EXPECT_EQ(rows[0].at("SUBJECT"), std::string(69, 'S') + "...");
  EXPECT_EQ(rows[1].at("TO"), std::string(32, 'n'));
  EXPECT_EQ(rows[1].at("SUBJECT"), std::string(72, 's'));
  // Columns count characters here, not bytes.
  r = info({"list", "MAIL", "--utf8"});
  EXPECT_NE(r.out.find("  üé, " + std::string(27, 'N') + "\u2026  plain 1, "), std::string::npos);
  EXPECT_NE(r.out.find("  " + std::string(71, 'S') + "\u2026\n"), std::string::npos);
}

TEST_F(zorinfo_e2e, ShowsVerdictsForEveryOutcome) {
  test_message two = plain_message(3, "SYSOP", "two", {"b"});
  two.fields = {recipient("SYSOP"), recipient("BOB"), subject("two")};
  test_message unread = plain_message(4, "SYSOP", "u", {"b"});
  unread.hdr_offset = 100000;
  base({plain_message(0, "SYSOP", "zero", {"z"}), plain_message(2, "SYSOP", "one", {"a"}), two, unread});
  struct {
    uint32_t number;
    const char* name;
    std::string verdict;
    int status;
  } cases[] = {
      {0, "SYSOP", "zor2file passes over it: not above 0\n", 0},
      {2, "SYSOP", "zor2file writes 8 bytes:\none\r\na\r\n", 0},
      {3, "SYSOP", "zor2file rejects it for every name: its recipient fields differ\n", 0},
      {4, "", "zor2file cannot write it: Error reading header\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    run_result r = info({"show", "MAIL", std::to_string(c.number)});
    ASSERT_GE(r.out.size(), c.verdict.size());
    EXPECT_EQ(r.out.substr(r.out.size() - c.verdict.size()), c.verdict);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, dir.path, c.number, c.name), "");
  }
}

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

}  // namespace

// list --json and check --json over every hostile base the table runs
// list or check over: valid JSON whatever the base, on every exit status,
// and the same verdicts as the text form (each problem of check, each
// outcome of list, the exit status).
TEST(ZorinfoHostile, JsonOverTheHostileBasesIsValidAndAgreesWithTheText) {
  size_t rows = 0;
  for (const hostile_row& row : hostile_rows()) {
    if (row.argv[0] != "zorinfo" || (row.argv[1] != "list" && row.argv[1] != "check")) continue;
    ++rows;
    SCOPED_TRACE(row.finding);
    temp_dir d;
    row.make(d);
    run_result text = run_program_limited(ZORINFO_BIN, row.argv, d.path, row.limits);
    std::vector<std::string> argv = row.argv;
    argv.push_back("--json");
    run_result json = run_program_limited(ZORINFO_BIN, argv, d.path, row.limits);
    EXPECT_EQ(json.status, text.status);
    EXPECT_EQ(json.err, "");
    std::vector<json_value> docs;
    for (const std::string& line : row.argv[1] == "check" ? std::vector<std::string>{json.out} : lines_of(json.out)) {
      json_value v;
      std::string why;
      ASSERT_TRUE(parse_json(line, v, why)) << why << "\n" << line.substr(0, 400);
      EXPECT_EQ(v.at("format").number, 1);
      docs.push_back(v);
    }
    ASSERT_FALSE(docs.empty());
    if (!text.err.empty()) {
      // The failure the text form says on standard error, as the document.
      ASSERT_EQ(docs.size(), 1u);
      EXPECT_EQ("zorinfo: " + docs[0].at("error").text + "\n", text.err);
      continue;
    }
    std::vector<std::string> text_lines = lines_of(text.out);
    if (row.argv[1] == "check") {
      const json_value& problems = docs[0].at("problems");
      ASSERT_EQ(problems.items.size() + 1, text_lines.size());
      for (size_t i = 0; i < problems.items.size(); ++i) {
        const json_value& p = problems.items[i];
        std::string where = "record " + p.at("record").text;
        if (p.at("msg").kind != json_value::null_v) where += ", message " + p.at("msg").text;
        EXPECT_EQ(where + ": " + p.at("problem").text, text_lines[i]);
      }
      EXPECT_EQ(docs[0].at("exit_status").number, text.status);
      continue;
    }
    // list: the table's rows, the journal line before them and a trailer
    // after them left out.
    std::string table;
    for (const std::string& l : text_lines)
      if (l.rfind("journal ", 0) != 0 && l.rfind("record ", 0) != 0) table += l + "\n";
    const auto cells = list_cells(table);
    std::vector<const json_value*> records;
    for (const json_value& v : docs)
      if (v.at("kind").text == "record") records.push_back(&v);
    ASSERT_EQ(records.size(), cells.size());
    const bool replay = std::find(row.argv.begin(), row.argv.end(), "--for") != row.argv.end();
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i]->at("msg").text, cells[i].at("MSG"));
      if (replay) {
        EXPECT_EQ(records[i]->at("outcome_text").text, cells[i].at("OUTCOME"));
      }
    }
    EXPECT_EQ(docs.back().at("kind").text, "end");
    EXPECT_EQ(docs.back().at("exit_status").number, text.status);
  }
  EXPECT_GT(rows, 5u);
}
