// Proves zor2file's export end to end: selection, resumption, the failure
// messages and their exit statuses, and the bytes of the output and PTR files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_fixture.h"

using namespace testing_support;

namespace {

test_message to_sysop(uint32_t n, const std::string& subj, const std::vector<std::string>& bodies) {
  return plain_message(n, "SYSOP", subj, bodies);
}

}  // namespace

TEST_F(zor_e2e, NoArgumentPrintsSyntax) {
  run_result r = run({});
  EXPECT_EQ(r.out, "\nSyntax:  ZOR2FILE ctlfile\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 1);
}

TEST_F(zor_e2e, ControlFileThatCannotBeOpened) {
  std::filesystem::create_directory(path("adir"));
  struct {
    std::string arg, out;
  } cases[] = {
      {"missing.ctl", "\nError opening control file missing.ctl\n"},
      {"", "\nError opening control file \n"},
      {"adir", "\nError opening control file adir\n"},
      {"nodir/x.ctl", "\nError opening control file nodir/x.ctl\n"},
  };
  for (const auto& c : cases) {
    run_result r = run({c.arg});
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.status, 1) << c.arg;
  }
  // A run that went on with empty settings would name its pointer .PTR, so its absence shows that
  // the run stopped at the control file.
  EXPECT_FALSE(file_exists(path(".PTR")));
}

TEST_F(zor_e2e, ExportsSelectedMessagesAndCreatesPointer) {
  run_result r = run_base({to_sysop(1, "Hello", {"First body", "Second"}),
                           plain_message(2, "SOMEONE ELSE", "Not me", {"x"}),
                           to_sysop(3, "Again", {"Third"})});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), exported_text("Hello", {"First body", "Second"}) + exported_text("Again", {"Third"}));
  EXPECT_EQ(ptr(), ptr_bytes(3, 3, 0x00FD));
}

// The pointer written by one run is where the next begins. The second run finds message 5 already
// covered and adds nothing; the third finds 6 above 5 and appends it, keeping the earlier text.
TEST_F(zor_e2e, ConsecutiveRunsExportEachMessageOnce) {
  base_image img = build_base({to_sysop(5, "one", {"a"})});
  write_base(path("MAIL"), img);
  std::string ctl = control("MAIL.ZID", "SYSOP", "out.txt");
  EXPECT_EQ(run({ctl}).status, 0);
  EXPECT_EQ(run({ctl}).status, 0);
  EXPECT_EQ(out(), exported_text("one", {"a"}));
  append_message(img, to_sysop(6, "two", {"b"}));
  write_base(path("MAIL"), img);
  run_result r = run({ctl});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out(), exported_text("one", {"a"}) + exported_text("two", {"b"}));
  EXPECT_EQ(ptr(), ptr_bytes(6, 6, 0x00FD));
}

TEST_F(zor_e2e, OutOfOrderNumbersPassOverTheLowerOne) {
  // run_base writes just the base and the control file, so this pointer stays and the run starts
  // after 9. Messages are taken in base order: 10 and 12 move the mark to 12, and 11, met later,
  // is no longer above it.
  write_file(path("SYSOP.PTR"), ptr_bytes(9, 9, 0x00FD));
  run_result r = run_base({to_sysop(10, "ten", {"a"}), to_sysop(12, "twelve", {"b"}), to_sysop(11, "eleven", {"c"})});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), "ten\r\na\r\ntwelve\r\nb\r\n");
  EXPECT_EQ(ptr(), ptr_bytes(12, 12, 0x00FD));
}

// Both runs share one directory, so the second starts from the first one's zero pointer. A message
// for someone else does not move it, so it is still 0 after message 1.
TEST_F(zor_e2e, RunThatSelectsNothingLeavesOutputAbsent) {
  for (auto msgs : std::vector<std::vector<test_message>>{
           {}, {plain_message(1, "OTHER", "s", {"b"})}}) {
    run_result r = run_base(msgs);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(file_exists(path("out.txt")));
    EXPECT_EQ(ptr(), ptr_bytes(0, 0, 0x00FD));
  }
}

// One recipient that differs rejects the message, wherever it stands, while a message with no
// recipient, or just an empty one, is exported. Names are compared up to a zero byte and at full
// length, so neither SYSO nor SYSOPS matches.
TEST_F(zor_e2e, RecipientTest) {
  struct {
    const char* what;
    std::vector<test_field> fields;
    bool exported;
  } cases[] = {
      {"same name", {recipient("SYSOP")}, true},
      {"a-z fold", {recipient("sysop")}, true},
      {"mixed case", {recipient("SySoP")}, true},
      {"no recipient field", {subject("s")}, true},
      {"empty recipient field is passed over", {{0x30, ""}}, true},
      {"longer name", {recipient("SYSOPS")}, false},
      {"shorter name", {recipient("SYSO")}, false},
      {"text ends at zero byte", {recipient(std::string("SYSOP\0X", 7))}, true},
      {"first matches, second does not", {recipient("SYSOP"), recipient("OTHER")}, false},
      {"first does not match", {recipient("OTHER"), recipient("SYSOP")}, false},
  };
  for (const auto& c : cases) {
    // Each case needs its own directory: all the messages have number 1, and a pointer left at 1
    // by an exported case would pass over the next.
    temp_dir d;
    test_message m;
    m.number = 1;
    m.fields = c.fields;
    m.dfields = {text_dfield(plain_body("body"))};
    write_base(d / "MAIL", build_base({m}));
    run_result r = run_in(d);
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(file_exists(d / "out.txt"), c.exported) << c.what;
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(c.exported ? 1 : 0, c.exported ? 1 : 0, 0xFD)) << c.what;
  }
}

TEST_F(zor_e2e, CaseFoldingIsAsciiOnly) {
  // 0xC9 and 0xE9 are an accented E in upper and lower case: not folded.
  write_base(path("MAIL"), build_base({plain_message(1, "REN\xC9", "s", {"b"})}));
  run_result r = run({control("MAIL", "REN\xE9", "out.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(file_exists(path("out.txt")));
  // The first run left the pointer at 0, so message 1 of the new base can still be exported. This
  // time ren folds to REN and the last byte is the same on both sides.
  write_base(path("MAIL"), build_base({plain_message(1, "ren\xE9", "s", {"b"})}));
  r = run({"export.ctl"});
  EXPECT_EQ(out(), "s\r\nb\r\n");
  EXPECT_EQ(read_file(path("REN\xE9.PTR")), ptr_bytes(1, 1, 0xFD));
}

TEST_F(zor_e2e, RejectedMessageStopsScanBeforeLaterSubject) {
  test_message rejected;
  rejected.number = 1;
  // The first subject is read and SYSOP matches before OTHER rejects the message. Neither subject
  // may turn up in message 2, which has none of its own.
  rejected.fields = {subject("first"), recipient("SYSOP"), recipient("OTHER"), subject("unread")};
  test_message after;
  after.number = 2;
  after.fields = {recipient("SYSOP")};  // no subject field: empty line
  after.dfields = {text_dfield(plain_body("b"))};
  run_result r = run_base({rejected, after});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), "\r\nb\r\n");
  EXPECT_EQ(ptr(), ptr_bytes(2, 2, 0xFD));
}

// A length of zero and a value that starts with a zero byte differ: the first leaves the earlier
// subject in place, the second replaces it with an empty one.
TEST_F(zor_e2e, SubjectRules) {
  struct {
    const char* what;
    std::vector<test_field> fields;
    std::string line;
  } cases[] = {
      {"last subject wins", {subject("one"), recipient("SYSOP"), subject("two")}, "two"},
      {"zero-length subject changes nothing", {subject("kept"), {0x60, ""}}, "kept"},
      {"value beginning with zero byte empties it", {subject("gone"), {0x60, std::string("\0x", 2)}}, ""},
      {"cut to 255 characters", {subject(std::string(300, 'S'))}, std::string(255, 'S')},
      {"other field types are passed over", {{0x01, "zzz"}, subject("s"), {0xFFFF, ""}}, "s"},
  };
  for (const auto& c : cases) {
    temp_dir d;
    test_message m;
    m.number = 1;
    m.fields = c.fields;
    m.dfields = {text_dfield(plain_body("b"))};
    write_base(d / "MAIL", build_base({m}));
    run_result r = run_in(d);
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(read_file(d / "out.txt"), c.line + "\r\nb\r\n") << c.what;
  }
}

TEST_F(zor_e2e, SubjectDoesNotCarryOverToNextMessage) {
  test_message bare;
  bare.number = 2;
  bare.dfields = {text_dfield(plain_body("b2"))};
  run_result r = run_base({to_sysop(1, "Subject one", {"b1"}), bare});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), exported_text("Subject one", {"b1"}) + exported_text("", {"b2"}));
}

TEST_F(zor_e2e, DfieldShapes) {
  test_message none = to_sysop(1, "no dfields", {});
  none.dfields.clear();
  test_message non_text = to_sysop(2, "only non-text", {});
  test_dfield other;
  other.type = 7;
  other.data = "ignored";
  non_text.dfields = {other};
  test_message empty_body = to_sysop(3, "empty", {""});
  test_message scattered = to_sysop(4, "scattered", {"AAA", "BBB"});
  std::swap(scattered.dfields[0], scattered.dfields[1]);  // data not in dfield order
  std::string expect_scattered = "scattered\r\nBBB\r\nAAA\r\n";
  test_message no_fields;
  no_fields.number = 5;
  no_fields.dfields = {text_dfield(plain_body("z"))};
  run_result r = run_base({none, non_text, empty_body, scattered, no_fields});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  // Message 1, with no dfield, adds nothing, not even its subject line, while message 2 has a
  // non-text dfield and gives the subject line alone. Bodies follow the dfield list, so after the
  // swap BBB comes first.
  EXPECT_EQ(out(), "only non-text\r\n" + exported_text("empty", {""}) + expect_scattered + "\r\nz\r\n");
  EXPECT_EQ(ptr(), ptr_bytes(5, 5, 0xFD));
}

TEST_F(zor_e2e, ZeroLengthFieldsEndScanAtHeaderLength) {
  // A header whose fields are all of length 0, then hdr_length reached.
  test_message m;
  m.number = 1;
  m.fields = {{0x30, ""}, {0x60, ""}, {0x30, ""}};
  m.dfields = {text_dfield(plain_body("b"))};
  // Bytes beyond hdr_length are never read as fields: a lying recipient
  // there would reject the message.
  test_message trailing = m;
  trailing.number = 2;
  trailing.fields.push_back(recipient("OTHER"));
  // The recipient added above lies past this length of 92. Were it read, OTHER would reject
  // message 2 and the output would hold one message in place of two.
  trailing.hdr_length = static_cast<uint16_t>(70 + 10 + 12);
  run_result r = run_base({m, trailing});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), "\r\nb\r\n\r\nb\r\n");
}

TEST_F(zor_e2e, DataOffsetPlusDfieldOffsetWraps) {
  test_message m = to_sysop(1, "wrap", {"wrapped body"});
  // The sum is kept to 32 bits: 0xFFFFFFF0 + 0x10 is 0x100000000, whose low 32 bits are 0. A
  // 64-bit sum would look 4 GiB into the file.
  m.data_offset = 0xFFFFFFF0u;
  m.dfields[0].offset = 0x10u;  // 0xFFFFFFF0 + 0x10 wraps to 0
  run_result r = run_base({m});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out(), exported_text("wrap", {"wrapped body"}));
}

TEST_F(zor_e2e, PlainBodyLongerThan65535IsWrittenWhole) {
  std::string big(200000, 'q');
  // Every 97th byte gets a letter that depends on its position, such as t at 97, which helps to
  // reveal a block lost or moved. The second body shows that the next dfield is still reached.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  run_result r = run_base({to_sysop(1, "big", {big, "tail"})});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out(), exported_text("big", {big, "tail"}));
}

TEST_F(zor_e2e, LowerCaseBaseFilesAreFound) {
  base_image img = build_base({to_sysop(1, "s", {"b"})});
  write_file(path("mail.zid"), img.zid);
  write_file(path("mail.zhd"), img.zhd);
  write_file(path("mail.ZDT"), img.zdt);
  run_result r = run({control("mail", "SYSOP", "out.txt")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out(), "s\r\nb\r\n");
}

TEST_F(zor_e2e, LinuxPathsPutPointerBesideControlFile) {
  std::filesystem::create_directories(path("srv/mail"));
  std::filesystem::create_directories(path("bbs.old"));
  write_base(path("bbs.old/GENERAL"), build_base({to_sysop(4, "s", {"b"})}));
  // GENERAL has no extension but its directory has a dot, so stripping must not look past the last
  // slash, or the base would not be found.
  write_file(path("srv/mail/export.ctl"), dir.path + "/bbs.old/GENERAL\nSYSOP\n" + dir.path + "/out.txt\n");
  run_result r = run({dir.path + "/srv/mail/export.ctl"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(out(), "s\r\nb\r\n");
  EXPECT_EQ(read_file(path("srv/mail/SYSOP.PTR")), ptr_bytes(4, 4, 0xFD));
}

TEST_F(zor_e2e, LongPointerPathIsNotTruncated) {
  std::string sub = std::string(60, 'd') + "/" + std::string(60, 'e');
  std::filesystem::create_directories(path(sub));
  std::string name(70, 'N');
  write_base(path("MAIL"), build_base({plain_message(1, name, "s", {"b"})}));
  // The relative pointer path is 121 + 1 + 70 + 4 = 196 bytes. The output name is relative to the
  // working directory, so out.txt does not land beside the control file.
  write_file(path(sub + "/x.ctl"), dir.path + "/MAIL\n" + name + "\nout.txt\n");
  run_result r = run({sub + "/x.ctl"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out(), "s\r\nb\r\n");
  EXPECT_TRUE(file_exists(path(sub + "/" + name + ".PTR")));
}

TEST_F(zor_e2e, NameWithSlashKeepsItsPointerBesideTheControlFile) {
  // With this directory in place an unescaped name could really create team/LEAD.PTR; without it
  // the last check would prove nothing.
  std::filesystem::create_directory(path("team"));
  write_base(path("MAIL"), build_base({plain_message(1, "team/LEAD", "s", {"b"})}));
  run_result r = run({control("MAIL", "team/LEAD", "out.txt")});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(path("team%2FLEAD.PTR")), ptr_bytes(1, 1, 0xFD));
  EXPECT_FALSE(file_exists(path("team/LEAD.PTR")));
}

TEST_F(zor_e2e, NewFilesAreOrdinaryFilesUnderTheUmask) {
  write_base(path("MAIL"), build_base({to_sysop(1, "s", {"b"})}));
  // The umask belongs to the process and passes to the program it starts. It is put back before
  // any check can leave the test early.
  const mode_t old = umask(027);
  run_result r = run({control("MAIL", "SYSOP", "out.txt")});
  umask(old);
  EXPECT_EQ(r.status, 0);
  for (const char* f : {"out.txt", "SYSOP.PTR"}) {
    struct stat st;
    ASSERT_EQ(stat(path(f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
    // 0666 with the bits of 027 taken away is 0640. The mask 07777 also brings in the set-id and
    // sticky bits, which must be clear.
    EXPECT_EQ(st.st_mode & 07777, 0640u) << f;
  }
}
