// Proves that zorinfo list describes every index record, and that with
// --for its outcomes are the ones zor2file really gives: on a mixed base,
// with each kind of failure, zor2file run on a copy exports exactly the
// records listed as exported, stops with the failure listed, and leaves the
// pointer at the last record listed as exported.
#include <functional>
#include <optional>

#include "zorinfo_fixture.h"

using namespace testing_support;

namespace {


std::string seven_lines() {
  std::string s;
  for (int i = 0; i < 5; ++i) s += "compressed seven, line " + std::to_string(i) + "\r\n";
  return s;
}

// The mixed base: what each record is, what zor2file writes for it when it
// exports it, and the outcome for SYSOP from pointer 0. Record 6 is the
// one the failure cases damage; its header and data are the last bytes of
// their files so that a case can cut them short.
struct mixed_record {
  test_message m;
  std::string text;     // the bytes zor2file appends for it
  std::string outcome;  // from pointer 0, record 6 sound
};

std::vector<mixed_record> mixed_records() {
  std::vector<mixed_record> r;
  r.push_back({plain_message(5, "SYSOP", "five", {"body five"}), exported_text("five", {"body five"}),
               "exported"});
  test_message alice = plain_message(6, "ALICE", "six", {});
  alice.dfields = {text_dfield(listed_body({5, 0}, "xx"))};  // never read: rejected first
  r.push_back({alice, "", "rejected: to \"ALICE\""});
  test_message old = plain_message(4, "SYSOP", "four", {"old"});
  old.hdr_offset = 0x7FFFFFF0u;  // never read: passed over by number
  r.push_back({old, "", "passed over: not above 5"});
  test_message packed;
  packed.number = 7;
  packed.fields = {recipient("sysop"), subject("seven")};
  packed.dfields = {text_dfield(lzhuf_body(seven_lines()))};
  r.push_back({packed, exported_text("seven", {seven_lines()}), "exported"});
  test_message empty = plain_message(8, "SYSOP", "eight", {});
  r.push_back({empty, "", "passed over: no dfields"});
  test_message two = plain_message(9, "SYSOP", "nine", {"body nine"});
  two.fields = {recipient("SYSOP"), recipient("BOB"), subject("nine")};
  r.push_back({two, "", "rejected: to \"BOB\""});
  r.push_back({plain_message(10, "SYSOP", "ten", {"body ten"}), exported_text("ten", {"body ten"}),
               "exported"});
  r.push_back({plain_message(11, "sysOP", "eleven", {"body eleven"}),
               exported_text("eleven", {"body eleven"}), "exported"});
  r.push_back({plain_message(3, "SYSOP", "three", {"body three"}), "", "passed over: not above 11"});
  return r;
}

base_image mixed_base(const std::vector<mixed_record>& r) {
  std::vector<test_message> order;
  for (size_t i = 0; i < r.size(); ++i)
    if (i != 6) order.push_back(r[i].m);
  order.push_back(r[6].m);
  base_image img = build_base(order);
  // Put record 6's index entry back in its place.
  std::string last = img.zid.substr(img.zid.size() - 20);
  img.zid.resize(img.zid.size() - 20);
  img.zid.insert(6 * 20, last);
  return img;
}

struct failure_case {
  const char* what;
  std::function<void(test_message&)> shape;
  std::function<void(base_image&)> damage;
  std::string message;  // zor2file's, on one line; empty: no failure
};

std::vector<failure_case> failure_cases() {
  auto none = [](test_message&) {};
  auto intact = [](base_image&) {};
  auto body = [](std::string data, std::optional<uint32_t> length = {}) {
    return [=](test_message& m) { m.dfields = {text_dfield(data, length)}; };
  };
  return {
      {"sound", none, intact, ""},
      {"header offset past the end", [](test_message& m) { m.hdr_offset = 0x7FFFFFF0u; }, intact,
       "Error reading header"},
      {"field value cut short", none, [](base_image& b) { b.zhd.pop_back(); }, "Error reading header"},
      {"dfields past the end", [](test_message& m) { m.dfield_count = 60000; }, intact,
       "Error reading data fields"},
      {"list 9 3", body(listed_body({9, 3, 0}, "xx")), intact, "Unsupported translation mode    3"},
      {"plain length below its list", body(plain_body(""), 1), intact, "Bad length in dfield #0"},
      {"expanded_length 65536",
       [](test_message& m) {
         test_dfield other;
         other.type = 3;
         other.data = "zz";
         m.dfields = {other, text_dfield(listed_body({9, 0}, le32(65536) + "junk"))};
       },
       intact, "Data too large in dfield #1"},
      {"body cut short", none, [](base_image& b) { b.zdt.pop_back(); }, "Error reading message text"},
      {"length far past the data file", body(plain_body("abc"), 1000000000u), intact,
       "Error reading message text"},
  };
}

// Runs zor2file for SYSOP on a copy of the base in dir (with ptr as its
// PTR file when given) and checks that it does what the outcomes say.
void expect_zor2file_agrees(const std::string& stem_dir, const std::vector<mixed_record>& recs,
                            const std::vector<std::map<std::string, std::string>>& rows,
                            const std::optional<std::string>& ptr, uint32_t start) {
  temp_dir copy;
  for (const char* ext : {".ZID", ".ZHD", ".ZDT"})
    write_file(copy / ("MAIL" + std::string(ext)), read_file(stem_dir + "/MAIL" + ext));
  if (ptr) write_file(copy / "SYSOP.PTR", *ptr);
  write_file(copy / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
  run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, copy.path);

  ASSERT_EQ(rows.size(), recs.size());
  std::string text, failure;
  uint32_t last = start;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string& outcome = rows[i].at("OUTCOME");
    if (outcome == "exported") {
      text += recs[i].text;
      last = recs[i].m.number;
    } else if (outcome.rfind("failed: ", 0) == 0) {
      failure = "\n" + outcome.substr(8) + "\n";
    }
  }
  EXPECT_EQ(r.out, failure);
  EXPECT_EQ(r.status, failure.empty() ? 0 : 2);
  if (text.empty())
    EXPECT_FALSE(file_exists(copy / "out.txt"));
  else
    EXPECT_EQ(read_file(copy / "out.txt"), text);
  EXPECT_EQ(read_file(copy / "SYSOP.PTR").substr(0, 8), le32(last) + le32(last));
}

}  // namespace

TEST_F(zorinfo_e2e, ListGoldenOutput) {
  test_message odd;
  odd.number = 4294967295u;
  odd.fields = {recipient("A\tB"), recipient("C\x7F"), subject(std::string("tab\there\x01", 9))};
  odd.dfields = {text_dfield(plain_body("x")), text_dfield(lzhuf_body("abc")), test_dfield{3, "zz", {}, {}}};
  test_message nobody;
  nobody.number = 12;
  nobody.fields = {subject("no recipient")};
  nobody.dfields = {test_dfield{3, "zz", {}, {}}};
  test_message bare = plain_message(13, "SYSOP", "", {});
  base({plain_message(1, "SYSOP", "Hello", {"Hi there"}), odd, nobody, bare});
  run_result r = info({"list", "MAIL"});
  EXPECT_EQ(r.out,
            "REC         MSG  HEADER  TO             BODIES                    SUBJECT\n"
            "  0           1       0  SYSOP          plain 8                   Hello\n"
            "  1  4294967295      98  A\\x09B, C\\x7F  plain 1, compressed 8->3  tab\\x09here\\x01\n"
            "  2          12     224  (none)         no text                   no recipient\n"
            "  3          13     320  SYSOP          no dfields\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The mixed records with record 6 shaped and the base damaged as c says,
// written to d.
std::vector<mixed_record> write_mixed_base(const temp_dir& d, const failure_case& c) {
  std::vector<mixed_record> recs = mixed_records();
  c.shape(recs[6].m);
  base_image img = mixed_base(recs);
  c.damage(img);
  write_base(d / "MAIL", img);
  return recs;
}

TEST_F(zorinfo_e2e, ListForNameAgreesWithZor2fileOnEveryKindOfRecord) {
  for (const failure_case& c : failure_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const std::vector<mixed_record> recs = write_mixed_base(d, c);
    const auto before = snapshot(d.path);
    run_result r = run_program(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", "SYSOP"}, d.path);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);  // record 1's body and record 2's header are damaged in any case
    auto rows = list_cells(r.out);
    ASSERT_EQ(rows.size(), recs.size());
    for (size_t i = 0; i < recs.size(); ++i) {
      SCOPED_TRACE("record " + std::to_string(i));
      std::string want = recs[i].outcome;
      if (!c.message.empty() && i == 6) want = "failed: " + c.message;
      if (!c.message.empty() && i > 6) want = "not reached";
      EXPECT_EQ(rows[i].at("OUTCOME"), want);
      EXPECT_EQ(rows[i].at("MSG"), std::to_string(recs[i].m.number));
      EXPECT_EQ(rows[i].at("REC"), std::to_string(i));
    }
    // What the export never looks at is still described.
    EXPECT_EQ(rows[1].at("BODIES"), "error: Unsupported translation mode    5");
    EXPECT_EQ(rows[2].at("BODIES"), "error: Error reading header");
    EXPECT_EQ(rows[5].at("TO"), "SYSOP, BOB");
    EXPECT_EQ(snapshot(d.path), before);  // nothing written, nothing created
    expect_zor2file_agrees(d.path, recs, rows, std::nullopt, 0);
  }
}

TEST_F(zorinfo_e2e, ShowsVerdictOnEveryRecordOfTheMixedBasesIsWhatARunDoes) {
  for (const failure_case& c : failure_cases()) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const std::vector<mixed_record> recs = write_mixed_base(d, c);
    for (const mixed_record& r : recs) {
      SCOPED_TRACE("message " + std::to_string(r.m.number));
      EXPECT_EQ(show_disagrees_with_run(ZORINFO_BIN, ZOR2FILE_BIN, d.path, r.m.number, first_recipient(r.m)), "");
    }
  }
}

TEST_F(zorinfo_e2e, ListReplaysFromThePointerFileWithoutTouchingIt) {
  struct {
    const char* what;
    std::optional<std::string> ptr;  // bytes of SYSOP.PTR; none: no file
    uint32_t start;
    std::vector<std::string> outcomes;
  } cases[] = {
      {"no file", std::nullopt, 0,
       {"exported", "rejected: to \"ALICE\"", "passed over: not above 5", "exported", "passed over: no dfields",
        "rejected: to \"BOB\"",
        "exported", "exported", "passed over: not above 11"}},
      {"pointer at 7", le32(7) + le32(7) + le16(0xFD), 7,
       {"passed over: not above 7", "passed over: not above 7", "passed over: not above 7",
        "passed over: not above 7", "passed over: no dfields", "rejected: to \"BOB\"", "exported", "exported",
        "passed over: not above 11"}},
      {"short file: bytes 06 00", std::string("\x06\x00", 2), 6,
       {"passed over: not above 6", "passed over: not above 6", "passed over: not above 6", "exported",
        "passed over: no dfields", "rejected: to \"BOB\"", "exported", "exported", "passed over: not above 11"}},
      {"empty file", std::string(), 0,
       {"exported", "rejected: to \"ALICE\"", "passed over: not above 5", "exported", "passed over: no dfields",
        "rejected: to \"BOB\"",
        "exported", "exported", "passed over: not above 11"}},
      {"longer file, slot 0 used", le32(10) + le32(0) + le16(0) + le32(1) + "xyz", 10,
       {"passed over: not above 10", "passed over: not above 10", "passed over: not above 10",
        "passed over: not above 10", "passed over: not above 10", "passed over: not above 10",
        "passed over: not above 10", "exported", "passed over: not above 11"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    std::vector<mixed_record> recs = mixed_records();
    write_base(d / "MAIL", mixed_base(recs));
    if (c.ptr) write_file(d / "SYSOP.PTR", *c.ptr);
    const auto before = snapshot(d.path);
    run_result r =
        run_program(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", "SYSOP", "--ptr", "SYSOP.PTR"}, d.path);
    EXPECT_EQ(r.err, "");
    auto rows = list_cells(r.out);
    ASSERT_EQ(rows.size(), c.outcomes.size());
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].at("OUTCOME"), c.outcomes[i]) << "record " << i;
    EXPECT_EQ(snapshot(d.path), before);  // the PTR file neither created nor extended
    expect_zor2file_agrees(d.path, recs, rows, c.ptr, c.start);
  }
}

TEST_F(zorinfo_e2e, ListOfAnEmptyIndexIsItsTitleLine) {
  base({});
  run_result r = info({"list", "MAIL", "--for", "SYSOP"});
  EXPECT_EQ(r.out, "REC  MSG  HEADER  OUTCOME  TO  BODIES  SUBJECT\n");
  EXPECT_EQ(r.status, 0);
}

// A rejected row names the recipient the export met, its invisible bytes
// escaped and a long one cut, and says when it is nearly the name asked
// for; zor2file rejects each of them all the same.
TEST_F(zorinfo_e2e, RejectedRowsSayWhyAndHowANearNameDiffers) {
  struct {
    std::string stored, asked, outcome;
  } cases[] = {
      {"ALICE", "SYSOP", "rejected: to \"ALICE\""},
      {"SYSOP  ", "SYSOP", "rejected: to \"SYSOP  \" (differs only by padding)"},
      {" SYSOP", "sysop", "rejected: to \" SYSOP\" (differs only by padding)"},
      {"SYSOP", "SYSOP ", "rejected: to \"SYSOP\" (differs only by padding)"},
      {"SYS OP", "SYSOP", "rejected: to \"SYS OP\" (differs only by blanks)"},
      {"M\x9ALLER", "M\x81LLER", "rejected: to \"M\\x9aLLER\" (differs only by the case of bytes above 0x7F)"},
      {"m\x9Aller ", "M\x81LLER",
       "rejected: to \"m\\x9aller \" (differs only by padding and the case of bytes above 0x7F)"},
      {"M \x9A LLER", "m\x81ller", "rejected: to \"M \\x9a LLER\" (differs only by blanks and the case of bytes above 0x7F)"},
      {"A\tB\x1B", "SYSOP", "rejected: to \"A\\tB\\x1b\""},
      {std::string(40, 'X'), "SYSOP", "rejected: to \"" + std::string(12, 'X') + "...\""},
      {std::string(8, '\x01'), "SYSOP", "rejected: to \"\\x01\\x01\\x01...\""},
      {"ABCDEFGHIJ\x01", "SYSOP", "rejected: to \"ABCDEFGHIJ...\""},
      {"M\xC3\x9CLLER", "M\x9ALLER", "rejected: to \"M\xC3\x9CLLER\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    temp_dir d;
    write_base(d / "MAIL", build_base({plain_message(5, c.stored, "s", {"body"})}));
    run_result r = run_program(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", c.asked}, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    auto rows = list_cells(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].at("OUTCOME"), c.outcome);
    write_file(d / "x.ctl", "MAIL\n" + c.asked + "\nout.txt\n");
    run_result run = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
    EXPECT_EQ(run.status, 0);
    EXPECT_FALSE(file_exists(d / "out.txt"));
  }
}

// list --ctl takes the base (its extension dropped), the name and the
// pointer file beside the control file, as zor2file does: the same output
// as the three given by hand, a name with a slash included.
TEST_F(zorinfo_e2e, ListWithCtlIsListForTheControlFilesSettings) {
  std::filesystem::create_directory(path("etc"));
  base({plain_message(5, "R&D/QA", "a", {"x"}), plain_message(6, "R&D/QA", "b", {"y"}),
        plain_message(7, "BOB", "c", {"z"})});
  write_file(path("etc/x.ctl"), "MAIL.ZID\r\nR&D/QA\r\nout.txt\r\n");
  write_file(path("etc/R&D%2FQA.PTR"), le32(5) + le32(5) + le16(0xFD));
  run_result by_ctl = info({"list", "--ctl", "etc/x.ctl"});
  run_result by_hand = info({"list", "MAIL", "--for", "R&D/QA", "--ptr", "etc/R&D%2FQA.PTR"});
  EXPECT_EQ(by_ctl.out, by_hand.out);
  EXPECT_EQ(by_ctl.status, 0);
  auto rows = list_cells(by_ctl.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].at("OUTCOME"), "passed over: not above 5");
  EXPECT_EQ(rows[1].at("OUTCOME"), "exported");
  EXPECT_EQ(rows[2].at("OUTCOME"), "rejected: to \"BOB\"");
  run_result missing = info({"list", "--ctl", "etc/none.ctl"});
  EXPECT_EQ(missing.err, "zorinfo: Error opening control file etc/none.ctl: No such file or directory\n");
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.status, 2);
}
