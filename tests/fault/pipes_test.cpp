// Outputs that are pipes and devices, and where the run's messages go,
// through the real binary run by a shell as a user runs it.
//
// A pipe or a device is written only: a reader that goes away ends the run
// with "\nError writing output file\n", exit 2, the pointer before the
// first message of the failed write; a FIFO with no reader is an open
// failure at once. When the output is standard output itself, messages go
// to standard error; when standard error is the output too, none is
// written. Closed standard descriptors never become the pointer file or the
// output. Every shell command runs zor2file under a kill timeout, so that a
// run that hangs shows as status 137 instead of stopping the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fault_support.h"
#include "workers.h"

using namespace testing_support;

namespace {

// zor2file as a shell command: under the test wrapper (valgrind in CI) when
// one is set and wrapped is, and killed after a minute.
std::string zor_command(bool wrapped) {
  std::string cmd = "timeout -s KILL 60 ";
  if (const char* w = std::getenv("ZOR_TEST_WRAPPER"); w && wrapped) cmd += std::string(w) + " ";
  return cmd + ZOR2FILE_BIN;
}

// Runs a bash script in dir, $Z standing for zor2file (wrapped) and $R for
// zor2file alone (a checking tool may not start without its standard
// error); returns bash's exit status. The script says where each stream goes.
int run_script(const std::string& dir, const std::string& script) {
  const std::string full = "Z='" + zor_command(true) + "'; R='" + zor_command(false) + "'; " + script;
  check_may_fork();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    execl("/bin/bash", "bash", "-c", full.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0) {
  }
  return WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
}

// Three whole messages, then one whose body is stored in a way the export
// refuses, then one more that is never reached.
struct failing_base {
  std::string whole;  // what the output holds after a run
  uint32_t last = 0;  // the pointer after it

  explicit failing_base(const std::string& dir) {
    std::vector<test_message> ms = {plain_message(1, "SYSOP", "one", {"first body"}),
                                    plain_message(2, "SYSOP", "two", {"second body", "more"}),
                                    plain_message(3, "SYSOP", "three", {std::string(70000, 't')})};
    test_message bad = plain_message(4, "SYSOP", "bad", {});
    bad.dfields = {text_dfield(listed_body({5}, "stored oddly"))};
    ms.push_back(bad);
    ms.push_back(plain_message(5, "SYSOP", "five", {"never"}));
    write_base(dir + "/MAIL", build_base(ms));
    whole = exported_text("one", {"first body"}) + exported_text("two", {"second body", "more"}) +
            exported_text("three", {std::string(70000, 't')});
    last = 3;
  }
};

const char* const BAD_MODE = "\nUnsupported translation mode    5\n";
// The reason line after it, on standard error, naming the message.
const char* const BAD_WHERE = "zor2file: MAIL.ZDT: message 4, index record 3\n";
const char* const BAD_MODE_WHERE =
    "\nUnsupported translation mode    5\n"
    "zor2file: MAIL.ZDT: message 4, index record 3\n";

}  // namespace

TEST(Pipes, AReaderThatGoesAwayEndsTheRun) {
  // 24 messages of 700 KiB: about 16.4 MiB. Whole messages are gathered into
  // writes of at most 4 MiB: messages 1-5 are the first write, 6-10 the
  // second.
  const std::string body(700u << 10, 'a');
  std::vector<test_message> ms;
  for (uint32_t n = 1; n <= 24; ++n)
    ms.push_back(plain_message(n, "SYSOP", "message " + std::to_string(n), {body}));
  const std::string first_five = [&] {
    std::string t;
    for (uint32_t n = 1; n <= 5; ++n) t += exported_text("message " + std::to_string(n), {body});
    return t;
  }();
  struct {
    const char* what;
    const char* reader;
    uint32_t pointer;  // the last message before the failed write
  } cases[] = {
      {"after its first line, in the first write", "head -n 1", 0},
      {"after 5,000,000 bytes, in the second write", "head -c 5000000", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", build_base(ms));
    write_control(d.path, "/dev/stdout");
    const int rc = run_script(d.path, std::string("$Z x.ctl 2>err.txt | ") + c.reader +
                                          " >got.txt; echo ${PIPESTATUS[0]} >status.txt");
    EXPECT_EQ(rc, 0);
    // 2, not 137: the run ended well before the minute its kill waits.
    EXPECT_EQ(read_file(d / "status.txt"), "2\n");
    const std::string got = read_file(d / "got.txt");
    // What the reader took: the first line, or the first write whole.
    EXPECT_EQ(c.pointer == 0 ? got : got.substr(0, first_five.size()),
              c.pointer == 0 ? "message 1\r\n" : first_five);
    // The output is standard output: the message goes to standard error,
    // and its reason after it.
    EXPECT_EQ(read_file(d / "err.txt"), "\nError writing output file\nzor2file: /dev/stdout: Broken pipe\n");
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(c.pointer, c.pointer, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
}

TEST(Pipes, AFifo) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const std::string all = texts(sel, 0, sel.texts.size());
  const std::string last = ptr_record(sel.numbers.back(), sel.numbers.back(), 0xFD);

  {
    SCOPED_TRACE("no reader: an open failure at once");
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path, "fifo");
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    const run_result r = run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path, {0, 20});
    EXPECT_EQ(r.out, "Error opening output file, fifo\n");
    EXPECT_EQ(r.err, "zor2file: fifo: No such device or address\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
  {
    SCOPED_TRACE("a reader, through a link: every message, no journal");
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path, "fifo.link");
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (d / "fifo.link").c_str()), 0);
    // The reader holds the FIFO open from before the run and reads it
    // after: the messages fit in the FIFO's buffer, so no thread drains it
    // beside the run (which could hang the run's fork under an emulator).
    ASSERT_LT(all.size(), 4096u) << "more than a FIFO's buffer holds";
    const int reader = open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const run_result r = run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path, {0, 20});
    fcntl(reader, F_SETFL, 0);
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    close(reader);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(got, all);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), last);
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
}

TEST(Pipes, TheOutputIsStandardOutput) {
  // Each script runs zor2file with /dev/stdout as its output over a base
  // whose fourth message fails.
  struct {
    const char* what;
    const char* script;
    const char* captured;  // the file standard output reached
    const char* err;       // what standard error got; nullptr: no file
  } cases[] = {
      {"redirected to a file", "$Z x.ctl >cap.txt 2>err.txt; echo $? >status.txt", "cap.txt", BAD_MODE_WHERE},
      {"appended to a file", "$Z x.ctl >>cap.txt 2>err.txt; echo $? >status.txt", "cap.txt", BAD_MODE_WHERE},
      {"into a pipe", "$Z x.ctl 2>err.txt | cat >cap.txt; echo ${PIPESTATUS[0]} >status.txt", "cap.txt",
       BAD_MODE_WHERE},
      {"standard error the same file", "$Z x.ctl >cap.txt 2>&1; echo $? >status.txt", "cap.txt", nullptr},
      {"standard error the same pipe", "$Z x.ctl 2>&1 | cat >cap.txt; echo ${PIPESTATUS[0]} >status.txt",
       "cap.txt", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const failing_base base(d.path);
    write_control(d.path, "/dev/stdout");
    EXPECT_EQ(run_script(d.path, c.script), 0);
    EXPECT_EQ(read_file(d / "status.txt"), "2\n");
    // Exactly the whole messages: no message among them or over them.
    EXPECT_EQ(read_file(d / c.captured), base.whole);
    EXPECT_EQ(file_exists(d / "err.txt") ? read_file(d / "err.txt") : "(none)", c.err ? c.err : "(none)");
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(base.last, base.last, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
}

TEST(Pipes, ClosedStandardDescriptors) {
  struct {
    const char* what;
    const char* out_path;
    const char* script;
    const char* out;  // what standard output got ("" for a closed one)
    const char* err;
  } cases[] = {
      {"standard error closed", "out.txt", "$R x.ctl >out.msg 2>&-; echo $? >status.txt", BAD_MODE, ""},
      {"standard output closed", "out.txt", "$Z x.ctl >&- 2>err.msg; echo $? >status.txt", "", BAD_WHERE},
      {"standard input closed", "out.txt", "$Z x.ctl <&- >out.msg 2>err.msg; echo $? >status.txt", BAD_MODE,
       BAD_WHERE},
      {"all three closed", "out.txt", "$R x.ctl <&- >&- 2>&-; echo $? >status.txt", "", ""},
      // Standard output is /dev/null now, and so is the output.
      {"standard output closed and the output", "/dev/stdout", "$Z x.ctl >&- 2>err.msg; echo $? >status.txt",
       "", BAD_MODE_WHERE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const failing_base base(d.path);
    write_control(d.path, c.out_path);
    EXPECT_EQ(run_script(d.path, c.script), 0);
    EXPECT_EQ(read_file(d / "status.txt"), "2\n");
    // A stream closed for the run has no file: nothing can be read there.
    EXPECT_EQ(file_exists(d / "out.msg") ? read_file(d / "out.msg") : "", c.out);
    EXPECT_EQ(file_exists(d / "err.msg") ? read_file(d / "err.msg") : "", c.err);
    // The pointer file and the output hold their own bytes and nothing else.
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(base.last, base.last, 0xFD));
    EXPECT_EQ(std::string(c.out_path) == "out.txt" ? read_file(d / "out.txt") : base.whole, base.whole);
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
}
