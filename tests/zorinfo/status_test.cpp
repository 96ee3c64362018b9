// Proves zorinfo status CTLFILE: golden reports over a table of control
// files, each wrong in its own way, and that each verdict is what a real
// run of zor2file then does: a run that stops says the message and reason
// status quoted, a run that succeeds appends exactly the pending bytes.
// status changes, creates and locks nothing (every file's name and bytes
// before and after), and a run started while it runs finds the pointer
// free. After a real SIGKILL of a run, pending is what the next run exports.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <utility>

#include "json_check.h"
#include "workers.h"
#include "zorinfo_fixture.h"

// Compares the reports of zorinfo status with fixed expected texts and then with what zor2file
// does in the same directory. The table test builds a fresh directory for each case, takes the
// plain report and the JSON form, and checks that neither altered a file. Only then does it start
// a real run, whose message, reason or growth of the output must match the JSON. That order
// matters, because a run may write the pointer and the output that status has just described. Two
// smaller tests use the fixture's own directory for a FIFO output and for the Prometheus form.
extern char** environ;

namespace testing_support {
namespace {

// The base that the expected texts are counted from. A run for SYSOP takes messages 10 and 12: the
// lower-case sysop counts as the same name, and 11 is addressed to ALICE. Adding or changing a
// message here shifts the message numbers, byte counts and record numbers written out in the
// reports below.
std::vector<test_message> three_messages() {
  return {plain_message(10, "SYSOP", "one", {"first"}), plain_message(11, "ALICE", "two", {"x"}),
          plain_message(12, "sysop", "three", {"third"})};
}

// What a run for SYSOP appends when it starts from message 0: 12 bytes for message 10 and 14 for
// message 12, so 26 in all. The reports take the size from here, but the cases that start after
// message 10 spell out 14 themselves.
const std::string WANTED = exported_text("one", {"first"}) + exported_text("three", {"third"});

// Returns the parsed report and hands the exit status back through exit_status, so the caller can
// compare it both with its own expectation and with the exit_status field inside the JSON.
json_value status_json(const std::string& dir, const std::string& ctl, int& exit_status) {
  run_result r = run_program(ZORINFO_BIN, {"zorinfo", "status", ctl, "--json"}, dir);
  json_value v;
  std::string why;
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and so does not compile
  // in a function that returns one. After a parse failure the caller goes on with whatever v then
  // holds, so look at this failure first when later ones follow it.
  EXPECT_TRUE(parse_json(r.out, v, why)) << why << "\n" << r.out;
  EXPECT_EQ(r.err, "");
  exit_status = r.status;
  return v;
}

// Runs zor2file with ctl in dir and checks that it does what status said.
void expect_run_agrees(const std::string& dir, const std::string& ctl, const json_value& said) {
  // All the facts are taken from the JSON and not from the case, so a wrong verdict fails here
  // even if the table repeats the same mistake. The run may write in dir, so call this after the
  // last comparison of snapshots.
  const bool stops = said.at("stops").b;
  const std::string out_path = dir + "/" + said.at("output").text;
  // The second test keeps a directory standing at the output path from being read as a file.
  // Without a regular file the size before the run counts as 0.
  const bool had = said.at("output_exists").b && std::filesystem::is_regular_file(out_path);
  const std::string before = had ? read_file(out_path) : "";
  run_result r = run_program(ZOR2FILE_BIN, {"zor2file", ctl}, dir);
  if (stops) {
    EXPECT_NE(r.status, 0);
    // Newlines around the message are layout and are stripped at both ends; blanks and newlines
    // inside it must still match what status quoted.
    std::string line = r.out;
    while (!line.empty() && line.front() == '\n') line.erase(0, 1);
    while (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_EQ(line, said.at("message").text);
    // A null reason_path means status gave no system reason, and then the run must leave standard
    // error empty. Otherwise the one line expected there is rebuilt from path and reason, as in
    // "zor2file: NOPE.ZID: No such file or directory".
    const json_value& path = said.at("reason_path");
    EXPECT_EQ(r.err, path.kind == json_value::null_v
                         ? std::string()
                         : "zor2file: " + path.text + ": " + said.at("reason").text + "\n");
    return;
  }
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  // JSON numbers are held as floating point, which is exact for byte counts of this size.
  const uint64_t pending = static_cast<uint64_t>(said.at("pending_bytes").number);
  // A run with nothing pending need not make the output, so a missing file counts as empty: 0
  // bytes before, 0 pending, 0 after.
  const std::string after = file_exists(out_path) ? read_file(out_path) : "";
  // Only the growth is compared, not the text. With the pointer at message 10 the output holds 12
  // bytes, 14 are pending, and 26 must be there afterwards.
  EXPECT_EQ(after.size(), before.size() + pending);
}

// Holds an exclusive flock on a file, as a run holds its pointer's.
struct held_lock {
  // Stays -1 while no lock is held. The lock belongs to the open file behind this descriptor, so
  // closing the descriptor is what gives it up.
  int fd = -1;
  ~held_lock() {
    if (fd >= 0) ::close(fd);
  }
};

// One row of the table. setup runs after the sample base and the control file are written, so it
// can replace or remove either of them. status is the exit status expected of both the plain and
// the JSON form: 0 when a run would succeed, 1 when it would stop.
struct status_case {
  const char* what;
  std::string ctl;                           // the control file's bytes; empty: none
  std::function<void(const temp_dir&)> setup;
  std::string text;                          // status's output
  int status;
};

// Each case works in a temporary directory of its own, not in the fixture's, so nothing left
// behind by one case's run reaches the next.
TEST_F(zorinfo_e2e, StatusGoldenOverATableOfControlFiles) {
  auto nothing = [](const temp_dir&) {};
  // Declared outside the lambda because the lock has to outlast setup: it must still be held while
  // status and then the real run look at the pointer. If the test ends early, the destructor lets
  // it go.
  held_lock lock;
  auto locked = [&lock](const temp_dir& d) {
    // Both numbers are 10, so the report must show last_msg 10 and only message 12 pending, in
    // addition to the lock.
    write_file(d / "SYSOP.PTR", le32(10) + le32(10) + le16(0xFD));
    // A read-only descriptor is enough for flock. O_CLOEXEC keeps the programs started later from
    // inheriting the open file, which would carry the lock with it and keep it alive after the
    // close here.
    lock.fd = ::open((d / "SYSOP.PTR").c_str(), O_RDONLY | O_CLOEXEC);
    // LOCK_NB makes an unexpected holder fail the check at once instead of blocking the test. A
    // failed ASSERT leaves only this lambda; the case itself goes on.
    ASSERT_EQ(::flock(lock.fd, LOCK_EX | LOCK_NB), 0);
  };
  // The report and the error text must show all 80 characters, with the extension added after them
  // and nothing cut off.
  const std::string line80(80, 'B');
  // Where no pointer exists the count starts after message 0, so a good base gives 2 messages up
  // to 12. A name that matches nobody, such as the one with a trailing blank, is no error: nothing
  // is pending and the run succeeds. Where the base cannot be read, pending is unknown and not
  // zero. A fault in the output or the pointer still leaves the pending count in the report,
  // although the run would stop.
  const status_case cases[] = {
      {"good", "MAIL\nSYSOP\nout.txt\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0\n"
       "a run now: succeeds\n",
       0},
      {"no control file", "", nothing,
       "control file \"x.ctl\"\n"
       "a run now: stops: Error opening control file x.ctl\n"
       "  zor2file: x.ctl: No such file or directory\n",
       1},
      {"missing base", "NOPE\nSYSOP\nout.txt\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"NOPE\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: Error opening ZOR file NOPE.ZID: No such file or directory\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: unknown\n"
       "a run now: stops: Error opening ZOR file NOPE.ZID\n"
       "  zor2file: NOPE.ZID: No such file or directory\n",
       1},
      {"base with an extension, lower-case files", "mail.zid\nSYSOP\nout.txt\n",
       [](const temp_dir& d) {
         // All three files are renamed, so on a case-sensitive file system no upper-case name is
         // left to be found. The report must then name the files as they are on disk, and show the
         // base as mail without the extension given in the control file.
         for (const char* ext : {".ZID", ".ZHD", ".ZDT"}) {
           std::string lower = ext;
           // The cast to unsigned char is the usual guard for tolower, whose behaviour is
           // undefined for negative values other than EOF.
           for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
           std::filesystem::rename(d / ("MAIL" + std::string(ext)), d / ("mail" + lower));
         }
       },
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"mail\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: mail.zid, mail.zhd, mail.zdt found and readable\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0\n"
       "a run now: succeeds\n",
       0},
      {"unreadable base: headers a directory", "MAIL\nSYSOP\nout.txt\n",
       [](const temp_dir& d) {
         // The file has to go first, since create_directory fails on a path that is already a
         // regular file. A directory in its place is unreadable for every user, root included,
         // which a change of permissions would not achieve.
         std::filesystem::remove(d / "MAIL.ZHD");
         std::filesystem::create_directory(d / "MAIL.ZHD");
       },
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: Error opening ZOR file MAIL.ZHD: Is a directory\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: unknown\n"
       "a run now: stops: Error opening ZOR file MAIL.ZHD\n"
       "  zor2file: MAIL.ZHD: Is a directory\n",
       1},
      {"trailing blank", "MAIL\nSYSOP \nout.txt\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP \" (ends in a blank)\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP .PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: nothing, after message 0\n"
       "a run now: succeeds\n",
       0},
      {"UTF-8 name", "MAIL\nM\xC3\x9CLLER\nout.txt\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"M\xC3""\x9C""LLER\" (its bytes are UTF-8; the names in a base are single-byte DOS text, code page 437)\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"M\xC3""\x9C""LLER.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: nothing, after message 0\n"
       "a run now: succeeds\n",
       0},
      {"line of 80 characters", line80 + "\nSYSOP\nout.txt\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"" + line80 + "\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: Error opening ZOR file " + line80 + ".ZID: No such file or directory\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: unknown\n"
       "a run now: stops: Error opening ZOR file " + line80 + ".ZID\n"
       "  zor2file: " + line80 + ".ZID: No such file or directory\n",
       1},
      {"missing output directory", "MAIL\nSYSOP\nnodir/out.txt\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"nodir/out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"nodir/out.txt\": cannot be reached (No such file or directory)\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0\n"
       "a run now: stops: Error opening output file, nodir/out.txt\n"
       "  zor2file: nodir/out.txt: No such file or directory\n",
       1},
      {"output not writable: a directory", "MAIL\nSYSOP\nout.txt\n",
       [](const temp_dir& d) { std::filesystem::create_directory(d / "out.txt"); },
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not a regular file; this user may not append to it (Is a directory)\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0\n"
       "a run now: stops: Error opening output file, out.txt\n"
       "  zor2file: out.txt: Is a directory\n",
       1},
      {"output a file of the base", "MAIL\nSYSOP\nMAIL.ZDT\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"MAIL.ZDT\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"MAIL.ZDT\": 17 bytes; this user may append to it\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0\n"
       "a run now: stops: Error opening output file, MAIL.ZDT\n"
       "  zor2file: MAIL.ZDT: is a file of the message base\n",
       1},
      {"output the control file", "MAIL\nSYSOP\nx.ctl\n", nothing,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"x.ctl\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"x.ctl\": 17 bytes; this user may append to it\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0\n"
       "a run now: stops: Error opening output file, x.ctl\n"
       "  zor2file: x.ctl: is the control file\n",
       1},
      {"pointer ahead of the base", "MAIL\nSYSOP\nout.txt\n",
       [](const temp_dir& d) { write_file(d / "SYSOP.PTR", le32(100) + le32(100) + le16(0xFD)); },
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": last_msg 100, ahead of the base (its highest message number is 12)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: nothing, after message 100\n"
       "a run now: succeeds\n",
       0},
      {"pointer between messages", "MAIL\nSYSOP\nout.txt\n",
       [](const temp_dir& d) {
         // The state after a run that exported message 10 and ended: the pointer stands at 10 and
         // the output holds that message's 12 bytes. No journal lies beside them, so the report
         // has no journal or recovery lines, and counting resumes at message 12.
         write_file(d / "SYSOP.PTR", le32(10) + le32(10) + le16(0xFD));
         write_file(d / "out.txt", exported_text("one", {"first"}));
       },
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": last_msg 10\n"
       "output \"out.txt\": 12 bytes; this user may append to it\n"
       "pending: 1 message, 14 bytes, up to message 12, after message 10\n"
       "a run now: succeeds\n",
       0},
      {"pointer locked by a run", "MAIL\nSYSOP\nout.txt\n", locked,
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": last_msg 10, locked by a run now\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: 1 message, 14 bytes, up to message 12, after message 10\n"
       "a run now: stops: Error opening PTR file, SYSOP.PTR\n"
       "  zor2file: SYSOP.PTR: locked by another run\n",
       1},
      {"pointer a directory", "MAIL\nSYSOP\nout.txt\n",
       [](const temp_dir& d) { std::filesystem::create_directory(d / "SYSOP.PTR"); },
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": cannot be read (Is a directory)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0\n"
       "a run now: stops: Error opening PTR file, SYSOP.PTR\n"
       "  zor2file: SYSOP.PTR: Is a directory\n",
       1},
      {"damaged message", "MAIL\nSYSOP\nout.txt\n",
       [](const temp_dir& d) {
         // The message gets its number and addressee in the ordinary way, then its text field is
         // replaced by a body that the export refuses. Being addressed to SYSOP matters, as the
         // export has to reach the body to stop there.
         test_message bad = plain_message(13, "SYSOP", "four", {});
         bad.dfields = {text_dfield(listed_body({9, 3, 0}, "xx"))};
         // The whole base is built again with the extra messages and written over the one the loop
         // made. Message 13 comes fourth, and index records count from 0, hence record 3 in the
         // report.
         std::vector<test_message> msgs = three_messages();
         msgs.push_back(bad);
         // A good message behind the damaged one. It must not be counted: pending stays at 2
         // messages up to 12, because the export stops at 13 and never gets to 14.
         msgs.push_back(plain_message(14, "SYSOP", "five", {"fifth"}));
         write_base(d / "MAIL", build_base(msgs));
       },
       "control file \"x.ctl\"\n"
       "  line 1, base:   \"MAIL\"\n"
       "  line 2, name:   \"SYSOP\"\n"
       "  line 3, output: \"out.txt\"\n"
       "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
       "pointer \"SYSOP.PTR\": not there yet; the next run makes it (last_msg 0)\n"
       "output \"out.txt\": not there yet; this user may append to it\n"
       "pending: 2 messages, " + std::to_string(WANTED.size()) + " bytes, up to message 12, after message 0; the export stops at message 13 (record 3)\n"
       "a run now: stops: Unsupported translation mode    3\n"
       "  zor2file: MAIL.ZDT: message 13, index record 3\n",
       1},
  };
  // The steps depend on their order: base and control file, then setup, the snapshot, both forms
  // of status, the comparison, the real run, and last the release of the lock.
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", build_base(three_messages()));
    // An empty text means that no file is made at all, which is how the case without a control
    // file gets its "No such file or directory".
    if (!c.ctl.empty()) write_file(d / "x.ctl", c.ctl);
    c.setup(d);
    // Taken after setup, so that the files setup makes or renames belong to the starting state and
    // are not blamed on status.
    const auto before = snapshot(d.path);
    run_result r = run_program(ZORINFO_BIN, {"zorinfo", "status", "x.ctl"}, d.path);
    EXPECT_EQ(r.out, c.text);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, c.status);
    // Starts at a value that no case expects, so a status that was never filled in cannot pass for
    // a real one.
    int json_status = -1;
    const json_value said = status_json(d.path, "x.ctl", json_status);
    EXPECT_EQ(json_status, c.status);
    EXPECT_EQ(said.at("format").number, 1);
    EXPECT_EQ(said.at("exit_status").number, c.status);
    // One comparison covers both the plain and the JSON call above. It has to come before the real
    // run, which may make the pointer and the output.
    EXPECT_EQ(snapshot(d.path), before) << "status changed or made a file";
    expect_run_agrees(d.path, "x.ctl", said);
    // Only now, since the run above must still find the pointer locked to stop as status said.
    // Setting fd back to -1 keeps the following cases and the destructor from closing the same
    // number again, which might by then belong to another file.
    if (lock.fd >= 0) ::close(std::exchange(lock.fd, -1));
  }
}

// An output that is a FIFO is never opened by status (it would wait for a
// reader, or fail without one); it says what a run needs.
TEST_F(zorinfo_e2e, StatusNeverOpensAFifoOutput) {
  // No program reads the FIFO here. Opening it for writing in the ordinary blocking way would wait
  // for a reader, so status is started with a limit of 20 seconds. No real run follows for the
  // same reason: it would need a reader on the other end.
  base(three_messages());
  write_file(path("x.ctl"), "MAIL\nSYSOP\nfifo\n");
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  run_limits limits;
  limits.seconds = 20;
  run_result r = run_program_limited(ZORINFO_BIN, {"zorinfo", "status", "x.ctl"}, dir.path, limits);
  // The leading newline ties the match to the start of a line. The FIFO is reported with what a
  // run needs, yet it is no reason to stop, so the exit status stays 0.
  EXPECT_NE(r.out.find("\noutput \"fifo\": a FIFO, not opened: a run writes to it only while a program reads "
                       "it; this user may append to it\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

// The Prometheus text format for the textfile collector: each metric with
// its help and type, the control file as the label (a quote, a backslash
// and a newline escaped, a byte that is not UTF-8 as U+FFFD); NaN where a
// number is not known.
TEST_F(zorinfo_e2e, StatusPromIsTheTextFormatOfFourGauges) {
  base(three_messages());
  // The name holds a quote, a backslash, a real newline and the byte FF, which cannot occur in
  // UTF-8. All of these are legal in a Linux file name, so one file tests every escape.
  const std::string odd = "a\"b\\c\nd\xFF.ctl";
  write_file(path(odd), "MAIL\nSYSOP\nout.txt\n");
  // This pointer serves bad.ctl, which has no directory part. The odd control file has the part up
  // to its backslash, so its pointer carries that prefix in its name and is written separately
  // below.
  write_file(path("SYSOP.PTR"), le32(10) + le32(10) + le16(0xFD));
  // A backslash ends the control file's directory part, as it did on DOS.
  write_file(path("a\"b\\SYSOP.PTR"), le32(10) + le32(10) + le16(0xFD));
  // Its base does not exist but its pointer does, so the two pending numbers are unknown while the
  // last exported one is still 10.
  write_file(path("bad.ctl"), "NOPE\nSYSOP\nout.txt\n");
  // Builds the complete output, which is compared as a whole, so the order of the four metrics,
  // their help texts and the final newline all count. The label goes in as given: the caller must
  // pass it already escaped.
  auto metrics = [](const std::string& label, const std::string& pending, const std::string& bytes,
                    const std::string& last, const std::string& stop) {
    const std::string l = "{ctl=\"" + label + "\"} ";
    return "# HELP zor2file_pending_messages Messages the next run of zor2file would export (NaN: unknown).\n"
           "# TYPE zor2file_pending_messages gauge\n"
           "zor2file_pending_messages" + l + pending + "\n"
           "# HELP zor2file_pending_bytes Bytes the next run of zor2file would append (NaN: unknown).\n"
           "# TYPE zor2file_pending_bytes gauge\n"
           "zor2file_pending_bytes" + l + bytes + "\n"
           "# HELP zor2file_last_exported Number of the last message exported, recovery counted (NaN: unknown).\n"
           "# TYPE zor2file_last_exported gauge\n"
           "zor2file_last_exported" + l + last + "\n"
           "# HELP zor2file_run_would_stop 1 when a run of zor2file now would stop, else 0.\n"
           "# TYPE zor2file_run_would_stop gauge\n"
           "zor2file_run_would_stop" + l + stop + "\n";
  };
  run_result r = info({"status", odd, "--prom"});
  // In the output the quote and the backslash each gain a backslash, the newline becomes a
  // backslash and an n, and the byte FF becomes the three bytes EF BF BD, which are U+FFFD. After
  // message 10 only message 12 is left: 1 message of 14 bytes.
  EXPECT_EQ(r.out, metrics("a\\\"b\\\\c\\nd\xEF\xBF\xBD.ctl", "1", "14", "10", "0"));
  EXPECT_EQ(r.status, 0);
  r = info({"status", "bad.ctl", "--prom"});
  EXPECT_EQ(r.out, metrics("bad.ctl", "NaN", "NaN", "10", "1"));
  EXPECT_EQ(r.status, 1);
  r = info({"status", "none.ctl", "--prom"});
  // Without a control file no pointer name is known, so the last exported number is NaN too,
  // unlike for bad.ctl. The metrics are still written in full although the exit status is 1.
  EXPECT_EQ(r.out, metrics("none.ctl", "NaN", "NaN", "NaN", "1"));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace testing_support
