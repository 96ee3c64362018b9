// Proves that every failure of a run prints its one message, exits 2, leaves
// nothing of the failed message in the output and keeps the pointer at the
// last message written in full; and the PTR file's creation and extension.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "e2e_fixture.h"
#include "verdict_check.h"

using namespace testing_support;

namespace {

// Builds small message bases, runs the real zor2file binary on them and compares its messages,
// exit status, exported text and pointer file with the exact bytes expected. Damaged messages come
// from one table that three tests share: a case first reshapes message 2, the base is then built
// with it between two good messages, and last the finished files are damaged. Those tests check a
// run that stops, a skip that gets past the message, and zorinfo's verdict against a run. The
// other tests cover base, output and pointer files that cannot be used, the pointer's creation and
// extension, and extra arguments.
test_message to_sysop(uint32_t n, const std::string& subj, const std::vector<std::string>& bodies) {
  return plain_message(n, "SYSOP", subj, bodies);
}

// Message 1 good, message `bad` second in the index, message 3 good. The
// bad message's header and data are the last bytes of their files, so a
// test can cut them short.
base_image good_bad_good(const test_message& bad) {
  // The bad message is built last but must be read second, so only the index is reordered; headers
  // and data stay where they were built.
  base_image img = build_base({to_sysop(1, "one", {"body one"}), to_sysop(3, "three", {"x"}), bad});
  // The names follow the place in the built index, not the message number: bytes 20 to 39 are
  // message 3's record, 40 to 59 the bad one's.
  std::string rec2 = img.zid.substr(20, 20), rec3 = img.zid.substr(40, 20);
  img.zid = img.zid.substr(0, 20) + rec3 + rec2;
  return img;
}

// Bytes of the bad message's header and data (it is last in both files).
size_t header_size(const test_message& m) {
  // 70 bytes of fixed part, 10 for each dfield, then a 4-byte head and the value for each field.
  // For BASE_BAD that is 70 + 10 + (4 + 5) + (4 + 3) = 96.
  size_t n = 70 + 10 * m.dfields.size();
  for (const auto& f : m.fields) n += 4 + f.value.size();
  return n;
}


// The cut positions in hostile_cases are counted from this message's layout, so a change to its
// name, subject or body moves what they hit.
const test_message BASE_BAD = to_sysop(2, "bad", {"body2"});  // header 70+10+9+7

// Damaged forms of message 2, each with the message zor2file stops with.
struct hostile {
  const char* what;
  // Changes the message before the base is built, so the damage is written as if it were genuine.
  std::function<void(test_message&)> shape;
  // Changes the bytes of the built files, for damage that a message cannot express, such as a file
  // that ends too early.
  std::function<void(base_image&)> damage;
  std::string message;
};

std::vector<hostile> hostile_cases() {
  const test_message& base_bad = BASE_BAD;
  // Leaves the first left_of_header bytes of the bad header. With a header of 96 bytes, 69 is one
  // short of the fixed part, 75 is inside the dfield, 82 inside the first field's head (80 to 83)
  // and 86 inside its value.
  auto cut_zhd = [](size_t left_of_header, size_t hdr) {
    // Captured by copy, because the lambda is called long after cut_zhd has returned.
    return [=](base_image& b) { b.zhd.resize(b.zhd.size() - hdr + left_of_header); };
  };
  // Taken from the unshaped message, so cut_zhd fits only cases whose shape leaves the header's
  // size alone; changing the value of hdr_length does.
  const size_t hdr = header_size(base_bad);
  auto none = [](test_message&) {};
  auto no_damage = [](base_image&) {};
  auto body = [](std::string data, std::optional<uint32_t> length = {}) {
    // Replaces all dfields with a single body. A given length is what the dfield claims, whatever
    // the size of the data, which lets a case set the two against each other.
    return [=](test_message& m) { m.dfields = {text_dfield(data, length)}; };
  };
  // Several cases are wrong in two ways and pin which check comes first: codes, then the minimum
  // length, then the extent in the file, then expanded_length. A list of 9 and 0 takes 4 bytes and
  // expanded_length 4 more, so a claimed length of 7 is bad even where the file holds fewer bytes.
  // Codes are printed in hex, padded to four places.
  return {
      {"header offset past the end", [](test_message& m) { m.hdr_offset = 0x7FFFFFF0u; }, no_damage,
       "\nError reading header\n"},
      {"fixed part cut short", none, cut_zhd(69, hdr), "\nError reading header\n"},
      {"dfields cut short", none, cut_zhd(75, hdr), "\nError reading data fields\n"},
      {"field head cut short", none, cut_zhd(82, hdr), "\nError reading header\n"},
      {"field value cut short", none, cut_zhd(86, hdr), "\nError reading header\n"},
      {"last field value cut short", none, cut_zhd(hdr - 1, hdr), "\nError reading header\n"},
      {"field head past hdr_length cut short",
       [](test_message& m) { m.hdr_length = 70 + 10 + 9 + 1; }, cut_zhd(70 + 10 + 9 + 2, hdr),
       "\nError reading header\n"},
      {"translation list cut short", none, [](base_image& b) { b.zdt.resize(b.zdt.size() - 6); },
       "\nError reading message text\n"},
      {"body cut short", none, [](base_image& b) { b.zdt.resize(b.zdt.size() - 1); },
       "\nError reading message text\n"},
      {"second code cut short", body(listed_body({9}, "")), no_damage, "\nError reading message text\n"},
      {"length far past the data file", body(plain_body("abc"), 1000000000u), no_damage,
       "\nError reading message text\n"},
      {"first code 5", body(listed_body({5, 0}, "xx")), no_damage, "\nUnsupported translation mode    5\n"},
      {"list 9 3", body(listed_body({9, 3, 0}, "xx")), no_damage, "\nUnsupported translation mode    3\n"},
      {"list 9 ABCD", body(listed_body({9, 0xABCD}, "xx")), no_damage,
       "\nUnsupported translation mode ABCD\n"},
      {"first code 1234", body(listed_body({0x1234}, "")), no_damage, "\nUnsupported translation mode 1234\n"},
      {"codes checked before the length", body(listed_body({5}, ""), 0), no_damage,
       "\nUnsupported translation mode    5\n"},
      {"plain length below its list", body(plain_body(""), 1), no_damage, "\nBad length in dfield #0\n"},
      {"compressed length below its header", body(listed_body({9, 0}, std::string("\0\0\0", 3)), 7),
       no_damage, "\nBad length in dfield #0\n"},
      {"length checked before the extent", body(listed_body({9, 0}, ""), 7), no_damage,
       "\nBad length in dfield #0\n"},
      {"extent checked before expanded_length", body(listed_body({9, 0}, le32(65536) + "zz"), 500), no_damage,
       "\nError reading message text\n"},
      {"expanded_length 65536",
       [](test_message& m) {
         // This dfield is no body, yet it counts: the message names the bad one as #2, its place
         // among all dfields from 0. Its size of 65536 is the first one refused.
         test_dfield other;
         other.type = 3;
         other.data = "zz";
         m.dfields = {other, text_dfield(plain_body("fine")),
                      text_dfield(listed_body({9, 0}, le32(65536) + "junk"))};
       },
       no_damage, "\nData too large in dfield #2\n"},
      {"second body bad after a good one",
       [](test_message& m) { m.dfields = {text_dfield(plain_body("good")), text_dfield(listed_body({7}, ""))}; },
       no_damage, "\nUnsupported translation mode    7\n"},
  };
}

// The reason line after a hostile case's message: the file its bad bytes
// are in (the header's for the header and its dfields, the data file's for
// a body), message 2, which is index record 1.
std::string where_it_stops(const hostile& c) {
  // The file is told from the expected message alone, so a case with a new header message must be
  // added here, or it will be looked for in the ZDT.
  const bool in_header = c.message == "\nError reading header\n" || c.message == "\nError reading data fields\n";
  return std::string("zor2file: MAIL.") + (in_header ? "ZHD" : "ZDT") + ": message 2, index record 1\n";
}

// The base of one hostile case: a good message, the hostile one, a good one.
void write_hostile_base(const temp_dir& d, const hostile& c) {
  test_message bad = BASE_BAD;
  // The order matters: shape works on a copy of BASE_BAD before the build, and damage needs the
  // finished files.
  c.shape(bad);
  base_image img = good_bad_good(bad);
  c.damage(img);
  write_base(d / "MAIL", img);
}

}  // namespace

TEST_F(zor_e2e, HostileMessagesStopTheExportWithTheirMessage) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_hostile_base(d, c);
    run_result r = run_in(d);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, where_it_stops(c));
    EXPECT_EQ(r.status, 2);
    // Message 3 is good but must not appear, since the run stops at message 2. For the case with a
    // good body before the bad one, that first body must be absent too.
    EXPECT_EQ(read_file(d / "out.txt"), exported_text("one", {"body one"}));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(1, 1, 0xFD));
    // The next run stops at the same message: it is never skipped.
    r = run_in(d);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.err, where_it_stops(c));
    // The output is appended to, so a second export of message 1 would show up here as repeated
    // text.
    EXPECT_EQ(read_file(d / "out.txt"), exported_text("one", {"body one"}));
  }
}

TEST_F(zor_e2e, SkipPassesEveryHostileMessageAndTheNextRunGoesOn) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_hostile_base(d, c);
    // The failed run comes first because it exports message 1 and leaves the pointer at 1, just
    // before the message to skip.
    ASSERT_EQ(run_in(d).status, 2);
    const run_result s = run_program(ZOR2FILE_BIN, {"zor2file", "--skip", "2", "x.ctl"}, d.path);
    EXPECT_EQ(s.out, "");
    EXPECT_EQ(s.err, "");
    EXPECT_EQ(s.status, 0);
    // The skip moves both numbers to 2 and reports nothing; the text of message 2 never reaches
    // the output.
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(2, 2, 0xFD));
    const run_result r = run_in(d);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), exported_text("one", {"body one"}) + exported_text("three", {"x"}));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(3, 3, 0xFD));
  }
}

TEST_F(zor_e2e, ShowsVerdictOnEveryHostileMessageIsWhatARunDoes) {
  for (const auto& c : hostile_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_hostile_base(d, c);
    // Covers the good message before the damage, the damaged one and the good one behind it; an
    // empty string means that show and the run agree.
    for (uint32_t n : {1u, 2u, 3u}) {
      SCOPED_TRACE("message " + std::to_string(n));
      EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, d.path, n, "SYSOP"), "");
    }
  }
}

TEST_F(zor_e2e, BaseFilesThatCannotBeOpened) {
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string message;
  } cases[] = {
      {"index missing", [](const std::string& s) { std::filesystem::remove(s + ".ZID"); },
       "\nError opening ZOR file MAIL.ZID\n"},
      {"header is a directory",
       [](const std::string& s) {
         std::filesystem::remove(s + ".ZHD");
         std::filesystem::create_directory(s + ".ZHD");
       },
       "\nError opening ZOR file MAIL.ZHD\n"},
      {"index is a directory",
       [](const std::string& s) {
         std::filesystem::remove(s + ".ZID");
         std::filesystem::create_directory(s + ".ZID");
       },
       "\nError opening ZOR file MAIL.ZID\n"},
      {"data missing", [](const std::string& s) { std::filesystem::remove(s + ".ZDT"); },
       "\nError opening ZOR file MAIL.ZDT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", build_base({to_sysop(1, "s", {"b"})}));
    // Gets the base's path without an extension; each case adds the one it breaks.
    c.make(d / "MAIL");
    run_result r = run_in(d);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(d / "out.txt"));
    // The pointer file is there with its default record although the base could not be opened,
    // while the output file was not even created.
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(0, 0, 0xFD));
  }
}

TEST_F(zor_e2e, EmptyControlFileReportsTheBaseItCannotOpen) {
  write_file(path("empty.ctl"), "");
  run_result r = run({"empty.ctl"});
  // With no lines to read, all names are empty, so only the extensions remain: .ZID here and .PTR
  // below.
  EXPECT_EQ(r.out, "\nError opening ZOR file .ZID\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(path(".PTR")), ptr_bytes(0, 0, 0xFD));
}

TEST_F(zor_e2e, OutputFileThatCannotBeOpenedOrWritten) {
  struct {
    const char* what;
    std::string out_path;
    std::string message;
  } cases[] = {
      {"a directory", "outdir", "Error opening output file, outdir\n"},
      {"in a missing directory", "nodir/out.txt", "Error opening output file, nodir/out.txt\n"},
      {"a full device", "/dev/full", "\nError writing output file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    std::filesystem::create_directory(d / "outdir");
    write_base(d / "MAIL", build_base({to_sysop(1, "s", {"b"}), to_sysop(2, "t", {"c"})}));
    run_result r = run_in(d, "SYSOP", c.out_path);
    // A failed open prints its message without the leading newline that the write error has.
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 2);
    // /dev/full can be opened but refuses the data, so the pointer must stay at 0 even though
    // message 1 was reached.
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(0, 0, 0xFD));
  }
}

TEST_F(zor_e2e, PointerFileCreatedExtendedAndKept) {
  const std::string tail = "0123456789ABCDEFGHIJ";
  // A record is 10 bytes: last_msg, its mirror and a 16-bit value. In the seven-byte case the
  // default record fills bytes 7 to 16, giving 17 bytes in all. An update rewrites the two numbers
  // and keeps the 16-bit value, as 0x1234 shows; with nothing to export, even a mirror of 5 beside
  // 9 stays.
  struct {
    const char* what;
    std::string before;
    std::string after;
  } cases[] = {
      {"missing", "", ptr_bytes(2, 2, 0xFD)},
      {"empty", std::string(), ptr_bytes(2, 2, 0xFD)},
      // Seven bytes: last_msg 1, mirror's first three bytes; a default
      // record goes at byte 7, so slot 0 ends in three zero bytes.
      {"seven bytes", std::string("\x01\0\0\0\x01\0\0", 7),
       ptr_bytes(2, 2, 0) + std::string("\0\0\0\0\0\xFD\0", 7)},
      {"records beyond slot 0 kept", ptr_bytes(0, 77, 0x1234) + tail, ptr_bytes(2, 2, 0x1234) + tail},
      {"already past every message", ptr_bytes(9, 5, 0xFD), ptr_bytes(9, 5, 0xFD)},
  };
  // The missing and the empty case have the same before string, so only this flag tells them
  // apart; the missing case must stay first in the table.
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    if (!first) write_file(d / "SYSOP.PTR", c.before);
    first = false;
    write_base(d / "MAIL", build_base({to_sysop(1, "s", {"b"}), to_sysop(2, "t", {"c"})}));
    run_result r = run_in(d);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), c.after);
  }
}

TEST_F(zor_e2e, PointerFileThatCannotBeOpenedExportsNothing) {
  struct {
    const char* what;
    std::string name;
    std::string message;
  } cases[] = {
      {"a link into a missing directory", "SYSOP", "\nError opening PTR file, SYSOP.PTR\n"},
      {"a directory", "SYSOP", "\nError opening PTR file, SYSOP.PTR\n"},
  };
  // The table does not say which obstacle to make: the first case gets the link, the other the
  // directory, so their order matters.
  bool first = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    if (first) std::filesystem::create_symlink("nodir/SYSOP.PTR", d / "SYSOP.PTR");
    else std::filesystem::create_directory(d / "SYSOP.PTR");
    first = false;
    write_base(d / "MAIL", build_base({plain_message(1, c.name, "s", {"b"})}));
    run_result r = run_in(d, c.name);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(d / "out.txt"));
  }
}

TEST_F(zor_e2e, PointerLockedByAnotherRun) {
  const std::string before = ptr_bytes(0, 0, 0xFD);
  write_file(path("SYSOP.PTR"), before);
  int fd = open(path("SYSOP.PTR").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor, so the run, which opens the file itself, is refused
  // it until the close below.
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  run_result r = run_base({to_sysop(1, "s", {"b"})});
  EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(file_exists(path("out.txt")));
  EXPECT_EQ(ptr(), before);
  close(fd);
  // Uses the control file again without rebuilding the base, to show that the lock alone stood in
  // the way and that the refused run lost no message.
  r = run({"export.ctl"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out(), "s\r\nb\r\n");
}

TEST_F(zor_e2e, FailedExportStillWritesThePointerOfWhatWasWritten) {
  // Two good messages, then an unsupported list: the pointer moves to 2.
  test_message bad = to_sysop(3, "bad", {});
  // The list holds the single code 4, which is refused before any text is needed. Message 4 behind
  // it is good, but it must not be exported or counted.
  bad.dfields = {text_dfield(listed_body({4}, ""))};
  run_result r = run_base({to_sysop(1, "a", {"1"}), to_sysop(2, "b", {"2"}), bad, to_sysop(4, "d", {"4"})});
  EXPECT_EQ(r.out, "\nUnsupported translation mode    4\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(out(), "a\r\n1\r\nb\r\n2\r\n");
  EXPECT_EQ(ptr(), ptr_bytes(2, 2, 0xFD));
}

TEST_F(zor_e2e, PointerFileThatIsADeviceIsRefused) {
  // /dev/full would refuse the default record, /dev/null read back nothing,
  // /dev/zero never keep a pointer, /dev/urandom give a random one.
  for (const char* device : {"/dev/full", "/dev/null", "/dev/zero", "/dev/urandom"}) {
    SCOPED_TRACE(device);
    temp_dir d;
    std::filesystem::create_symlink(device, d / "SYSOP.PTR");
    write_base(d / "MAIL", build_base({to_sysop(1, "s", {"b"})}));
    run_result r = run_in(d);
    EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n");
    EXPECT_EQ(r.err, "zor2file: SYSOP.PTR: not a regular file\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(d / "out.txt"));
    // The refusal has to come before a journal is made, so no trace is left beside the link.
    EXPECT_FALSE(file_exists(d / "SYSOP.PTR-journal"));
  }
}

TEST_F(zor_e2e, ArgumentsAfterTheFirstAreIgnored) {
  write_base(path("MAIL"), build_base({to_sysop(1, "s", {"b"})}));
  // missing.ctl does not exist and -x is no control file, so an attempt to use either would show
  // as a message or a nonzero status.
  run_result r = run({control("MAIL", "SYSOP", "out.txt"), "missing.ctl", "-x"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), "s\r\nb\r\n");
}
