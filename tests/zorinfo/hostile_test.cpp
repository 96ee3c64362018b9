// Proves that zorinfo and zor2file stay small and answer on hostile bases:
// a message whose bodies claim far more than the base holds runs in a
// small address space; FIFOs and devices in place of base files (and of
// zorinfo's PTR file) are refused at once; a huge cell is cut, so list's
// output is bounded per record; show's verdict is the export's; and the
// smaller points: --help whose output fails, the TO column of a header
// read in part, numbers with leading zeros, an index ending in part of a
// record. Every case runs the real binaries, with a time limit.
#include <sys/stat.h>

#include <filesystem>

#include "zorinfo_fixture.h"

using namespace testing_support;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif
#else
constexpr bool UNDER_ASAN = false;
#endif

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

const std::string USAGE =
    "usage: zorinfo list BASE [--for NAME [--ptr FILE]] [--utf8]\n"
    "       zorinfo show BASE NUMBER [--utf8]\n"
    "       zorinfo check BASE\n"
    "       zorinfo --help\n";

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

}  // namespace

// Item 1: 1200 bodies of 65535 bytes each are 78 MB; read one at a time
// they fit in 64 MiB of address space, as zor2file's export always did.
TEST_F(zorinfo_e2e, BodiesClaimingMoreThanTheBaseHoldsRunInASmallAddressSpace) {
  const int count = 1200;
  base({shared_body_message(count)});
  write_file(path("x.ctl"), "MAIL\nSYSOP\nout.txt\n");
  run_result run = run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, dir.path, small_limits());
  ASSERT_EQ(run.out, "");
  ASSERT_EQ(run.status, 0);
  const std::string written = read_file(path("out.txt"));
  ASSERT_EQ(written.size(), 8u + uint64_t{count} * (65535 + 2));

  run_result check = run_program_limited(ZORINFO_BIN, {"zorinfo", "check", "MAIL"}, dir.path, small_limits());
  EXPECT_EQ(check.out, "1 record, 1200 text bodies, no problems\n");
  EXPECT_EQ(check.err, "");
  EXPECT_EQ(check.status, 0);

  run_result list =
      run_program_limited(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, dir.path, small_limits());
  EXPECT_EQ(list.out,
            "REC  MSG  HEADER  OUTCOME   TO     BODIES                                            SUBJECT\n"
            "  0    1       0  exported  SYSOP  compressed 4->65535, compressed 4->65535, com...  shared\n");
  EXPECT_EQ(list.err, "");
  EXPECT_EQ(list.status, 0);

  run_result show = run_program_limited(ZORINFO_BIN, {"zorinfo", "show", "MAIL", "1"}, dir.path, small_limits());
  EXPECT_EQ(show.err, "");
  EXPECT_EQ(show.status, 0);
  const std::string verdict = "zor2file writes " + std::to_string(written.size()) + " bytes:\n";
  const size_t at = show.out.find(verdict);
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(show.out.size(), at + verdict.size() + written.size());
  EXPECT_TRUE(show.out.compare(at + verdict.size(), std::string::npos, written) == 0);
}

// Item 2: nothing that is not a regular file is opened for reading.
TEST_F(zorinfo_e2e, FifosAndDevicesInPlaceOfBaseFilesAreRefusedAtOnce) {
  struct {
    const char* what;
    const char* file;     // the file replaced
    const char* device;   // a device it links to; none: a FIFO
  } cases[] = {
      {"index a FIFO", "MAIL.ZID", nullptr},
      {"headers a FIFO", "MAIL.ZHD", nullptr},
      {"data a FIFO", "MAIL.ZDT", nullptr},
      {"index /dev/zero", "MAIL.ZID", "/dev/zero"},
      {"index /dev/full", "MAIL.ZID", "/dev/full"},
      {"data /dev/null", "MAIL.ZDT", "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
    std::filesystem::remove(d / c.file);
    if (c.device)
      std::filesystem::create_symlink(c.device, d / c.file);
    else
      ASSERT_EQ(mkfifo((d / c.file).c_str(), 0600), 0);
    const std::string upper = c.file;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"zorinfo", "check", "MAIL"}, {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, {"zorinfo", "show", "MAIL", "1"}}) {
      SCOPED_TRACE(args[1]);
      run_result r = run_program_limited(ZORINFO_BIN, args, d.path, time_limit());
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "zorinfo: Error opening ZOR file " + upper + ": not a regular file\n");
      EXPECT_EQ(r.status, 2);
    }
    write_file(d / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
    run_result r = run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path, time_limit());
    EXPECT_EQ(r.out, "\nError opening ZOR file " + upper + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(d / "out.txt"));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), le32(0) + le32(0) + le16(0xFD));
  }
}

TEST_F(zorinfo_e2e, APointerFileThatIsNotARegularFileIsRefusedAtOnce) {
  base({plain_message(1, "SYSOP", "s", {"b"})});
  ASSERT_EQ(mkfifo(path("FIFO.PTR").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", path("ZERO.PTR"));
  for (const char* ptr : {"FIFO.PTR", "ZERO.PTR"}) {
    SCOPED_TRACE(ptr);
    run_result r = run_program_limited(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", "SYSOP", "--ptr", ptr},
                                       dir.path, time_limit());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("zorinfo: cannot read PTR file ") + ptr + ": not a regular file\n");
    EXPECT_EQ(r.status, 2);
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

// Item 3: a recipient of 65451 control bytes among 1001 records.
TEST_F(zorinfo_e2e, AHugeCellIsCutSoListsOutputIsBoundedPerRecord) {
  std::vector<test_message> msgs;
  for (uint32_t n = 1; n <= 1000; ++n) msgs.push_back(plain_message(n, "SYSOP", "s", {"b"}));
  test_message wide;
  wide.number = 1001;
  wide.fields = {recipient(std::string(65451, '\x01'))};  // hdr_length 65535
  wide.dfields = {text_dfield(plain_body("x"))};
  msgs.push_back(wide);
  base(msgs);
  std::string escapes;  // as many whole \x01 as leave room for the mark
  for (int i = 0; i < 7; ++i) escapes += "\\x01";
  struct {
    std::vector<std::string> args;
    std::string to;
  } cases[] = {
      {{"list", "MAIL"}, escapes + "..."},
      {{"list", "MAIL", "--utf8"}, escapes + "\u2026"},
      {{"list", "MAIL", "--for", "SYSOP"}, escapes + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    run_result r = run_program_limited(ZORINFO_BIN, [&] {
      std::vector<std::string> a{"zorinfo"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }(), dir.path, time_limit());
    EXPECT_EQ(r.status, 0);
    auto rows = list_cells(r.out);
    ASSERT_EQ(rows.size(), 1001u);
    EXPECT_EQ(rows[999].at("TO"), "SYSOP");
    // The cut cell and two blanks: its column is as wide as the cell.
    EXPECT_NE(r.out.find(" " + c.to + "  plain 1\n"), std::string::npos);
    EXPECT_LT(r.out.size(), 1002u * 100);  // was 262 MB
  }
  // show keeps the whole value.
  run_result r = run_program_limited(ZORINFO_BIN, {"zorinfo", "show", "MAIL", "1001"}, dir.path, time_limit());
  std::string full;
  for (int i = 0; i < 65451; ++i) full += "\\x01";
  EXPECT_NE(r.out.find("  field 0: recipient, 65451 bytes: " + full + "\n"), std::string::npos);
  EXPECT_EQ(r.status, 0);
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

// Item 4: zor2file passes over a record without dfields before it reads a
// header field; show says so, and that the header cannot be read in full.
TEST_F(zorinfo_e2e, ShowOfAMessageWithoutDfieldsWhoseFieldsCannotBeRead) {
  test_message m = plain_message(7, "SYSOP", "s", {});
  m.hdr_length = 200;  // the fields run past the end of the file
  base({m});
  run_result r = info({"show", "MAIL", "7"});
  EXPECT_EQ(r.out,
            "record 0, message 7, header at 0\n"
            "  hdr_length 200, data_offset 0, dfield_count 0\n"
            "  field 0: recipient, 5 bytes: SYSOP\n"
            "  field 1: subject, 1 bytes: s\n"
            "  reading stops: Error reading header\n"
            "zor2file passes over it: no dfields\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, dir.path, 7, "SYSOP"), "");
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

// Item 5.
TEST_F(zorinfo_e2e, HelpThatCannotBeWrittenIsReported) {
  for (const char* args : {"--help", "-h", "list MAIL --help"}) {
    SCOPED_TRACE(args);
    run_result r =
        run_program("/bin/sh", {"sh", "-c", std::string(ZORINFO_BIN) + " " + args + " >/dev/full"}, dir.path);
    EXPECT_EQ(r.err, "zorinfo: error writing standard output: No space left on device\n");
    EXPECT_EQ(r.status, 2);
  }
}

// Item 6: TO of a header read in part, leading zeros, a partial record.
TEST_F(zorinfo_e2e, ToShowsTheNamesReadBeforeTheHeaderFails) {
  test_message cut = plain_message(1, "SYSOP", "s", {"b"});
  cut.fields = {recipient("SYSOP"), recipient("ALICE"), subject("lost")};
  test_message gone = plain_message(2, "SYSOP", "s", {"b"});
  gone.hdr_offset = 100000;
  base_image img = build_base({gone, cut});
  img.zhd.resize(img.zhd.size() - 2);  // into the subject's value
  write_base(path("MAIL"), img);
  run_result r = info({"list", "MAIL"});
  EXPECT_EQ(r.out,
            "REC  MSG  HEADER  TO            BODIES                       SUBJECT\n"
            "  0    2  100000  ?             error: Error reading header\n"
            "  1    1      94  SYSOP, ALICE  error: Error reading header\n");
  EXPECT_EQ(r.status, 1);
}

TEST_F(zorinfo_e2e, MessageNumbersMayHaveLeadingZeros) {
  base({plain_message(0, "SYSOP", "zero", {"z"}), plain_message(4294967295u, "SYSOP", "top", {"t"})});
  run_result r = info({"show", "MAIL", "00000000000"});
  EXPECT_EQ(r.out.substr(0, 33), "record 0, message 0, header at 0\n");
  EXPECT_EQ(r.status, 0);
  r = info({"show", "MAIL", "0000000000004294967295"});
  EXPECT_EQ(r.out.substr(0, 43), "record 1, message 4294967295, header at 97\n");
  EXPECT_EQ(r.status, 0);
  r = info({"show", "MAIL", "00004294967296"});
  EXPECT_EQ(r.err, "zorinfo: NUMBER must be a message number from 0 to 4294967295, not '00004294967296'\n" + USAGE);
  EXPECT_EQ(r.status, 2);
}

TEST_F(zorinfo_e2e, ListReportsAPartialIndexRecordAsCheckDoes) {
  base_image img = build_base({plain_message(1, "SYSOP", "a", {"a"})});
  img.zid += std::string(7, '\x01');
  write_base(path("MAIL"), img);
  run_result r = info({"list", "MAIL", "--for", "SYSOP"});
  EXPECT_EQ(r.out,
            "REC  MSG  HEADER  OUTCOME   TO     BODIES   SUBJECT\n"
            "  0    1       0  exported  SYSOP  plain 1  a\n"
            "record 1: 7 bytes at the end of the index, not a whole record\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}
