// The field names of zorinfo's JSON output are an interface (zorinfo(1)
// lists them): each kind of document is held here against its golden
// list, names and order, on a sound case and on a failing one, and every
// object carries "format": 1.
#include "json_check.h"
#include "zorinfo_fixture.h"

namespace testing_support {
namespace {

// Runs zorinfo's status, list and check with --json on a small base and compares the key names of
// each document, in order, with fixed lists. parsed turns output into a tree and keys flattens one
// object level to its names, so a renamed, moved, added or dropped field fails the comparison.
// Nested objects need their own keys call, as for bodies and problems.
std::vector<std::string> keys(const json_value& v) {
  std::vector<std::string> k;
  for (const auto& f : v.fields) k.push_back(f.first);
  return k;
}

// Uses EXPECT because a function returning a value cannot use ASSERT. After invalid JSON the test
// goes on with whatever was parsed, and at() yields a null value for absent keys.
json_value parsed(const std::string& text) {
  json_value v;
  std::string why;
  EXPECT_TRUE(parse_json(text, v, why)) << why << "\n" << text;
  return v;
}

const std::vector<std::string> STATUS_FIELDS = {
    "format", "control_file", "control_file_hex", "control_read", "base", "base_hex", "base_notes", "name",
    "name_hex", "name_notes", "output", "output_hex", "output_notes", "base_readable", "base_files", "pointer",
    "pointer_hex", "pointer_readable", "pointer_exists", "pointer_locked", "last_msg", "pointer_ahead",
    "output_exists", "output_size", "output_may_append", "journal", "recovered_messages", "pending_known",
    "pending_messages", "pending_bytes", "last_exported", "stops_at_message", "stops_at_record", "stops",
    "message", "reason_path", "reason_path_hex", "reason", "exit_status"};

const std::vector<std::string> RECORD_FIELDS = {
    "format", "kind", "record", "msg", "header", "to", "to_hex", "error", "bodies", "subject", "subject_hex",
    "sound", "outcome", "outcome_text", "rejected_by", "rejected_by_hex"};

TEST_F(zorinfo_e2e, JsonFieldNamesAreTheDocumentedOnes) {
  test_message packed;
  packed.number = 2;
  packed.fields = {recipient("ALICE"), subject("sub\x81")};
  // The first body is sound and the second names an unsupported translation mode, so one record
  // shows both shapes of a bodies entry.
  packed.dfields = {text_dfield(lzhuf_body("abc")), text_dfield(listed_body({9, 3, 0}, "xx"))};
  base({plain_message(1, "SYSOP", "Hello", {"Hi"}), packed});
  write_file(path("x.ctl"), "MAIL\nSYSOP\nout.txt\n");
  // A pointer of 0 lies below both message numbers, so neither record is passed over.
  write_file(path("SYSOP.PTR"), le32(0) + le32(0) + le16(0xFD));

  // The field list must stay the same even when the control file does not exist.
  for (const char* ctl : {"x.ctl", "missing.ctl"}) {
    SCOPED_TRACE(ctl);
    run_result r = info({"status", ctl, "--json"});
    const json_value v = parsed(r.out);
    EXPECT_EQ(keys(v), STATUS_FIELDS);
    EXPECT_EQ(v.at("format").number, 1);
    EXPECT_EQ(v.at("exit_status").number, r.status);
  }

  run_result r = info({"list", "--ctl", "x.ctl", "--json"});
  // list prints one JSON document per line, so each line is parsed on its own.
  std::vector<json_value> lines;
  size_t at = 0;
  while (at < r.out.size()) {
    const size_t nl = r.out.find('\n', at);
    lines.push_back(parsed(r.out.substr(at, nl - at)));
    at = nl + 1;
  }
  // ASSERT, because the checks below index lines: an opening document, two records and a closing
  // one.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(keys(lines[0]), (std::vector<std::string>{"format", "kind", "last_msg", "journal"}));
  EXPECT_EQ(keys(lines[1]), RECORD_FIELDS);
  EXPECT_EQ(keys(lines[2]), RECORD_FIELDS);
  EXPECT_EQ(keys(lines[3]), (std::vector<std::string>{"format", "kind", "records", "sound", "exit_status"}));
  EXPECT_EQ(keys(lines[2].at("bodies").items[0]),
            (std::vector<std::string>{"dfield", "kind", "length", "expanded_length"}));
  EXPECT_EQ(keys(lines[2].at("bodies").items[1]), (std::vector<std::string>{"dfield", "kind", "error"}));
  // A byte string: its text (U+FFFD for a byte that is not UTF-8) and its bytes.
  EXPECT_EQ(lines[2].at("subject").text, "sub\xEF\xBF\xBD");
  // The hex form keeps the byte 0x81 that the text form replaces.
  EXPECT_EQ(lines[2].at("subject_hex").text, "73756281");
  EXPECT_EQ(lines[2].at("rejected_by").text, "ALICE");
  // at() gives null for an absent key as well; the RECORD_FIELDS comparison above shows that the
  // key is present.
  EXPECT_EQ(lines[1].at("rejected_by").kind, json_value::null_v);

  r = info({"list", "MAIL", "--json"});
  // Without a control file the first line is already a record, and it carries the same fields,
  // outcome ones included.
  EXPECT_EQ(keys(parsed(r.out.substr(0, r.out.find('\n')))), RECORD_FIELDS);

  r = info({"check", "MAIL", "--json"});
  const json_value check = parsed(r.out);
  EXPECT_EQ(keys(check),
            (std::vector<std::string>{"format", "problems", "records", "text_bodies", "problem_count", "sound",
                                      "exit_status"}));
  // The one problem is the second body of message 2, and it makes the exit status 1.
  ASSERT_EQ(check.at("problems").items.size(), 1u);
  EXPECT_EQ(keys(check.at("problems").items[0]), (std::vector<std::string>{"record", "msg", "problem"}));
  EXPECT_EQ(r.status, 1);

  // A failure before any document: the error document.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", "NOPE", "--json"}, {"list", "--json"}, {"list", "--ctl", "no.ctl", "--json"}}) {
    // The three cases are a base that does not exist, no base named at all, and a missing control
    // file.
    r = info(args);
    const json_value e = parsed(r.out);
    EXPECT_EQ(keys(e), (std::vector<std::string>{"format", "error"}));
    EXPECT_EQ(r.status, 2);
  }
}

}  // namespace
}  // namespace testing_support
