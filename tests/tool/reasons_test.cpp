// The line that says why a run failed ("zor2file: PATH: REASON" on standard
// error, after the message on standard output), through the real binary:
// a table of the ways a sysop's run fails, each with its exact standard
// output, standard error, exit status and the bytes of every file in the
// directory afterwards; bad data, whose line names the message; a pointer file
// locked by another run; files an unprivileged user may not read (setresuid
// in a child, so skipped when not root; the program run is a copy that user
// can reach from any clone); and where the line goes when the output is
// standard output or standard error.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>

#include "e2e_fixture.h"
#include "program_copy.h"
#include "workers.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using file_map = std::map<std::string, std::string>;

// Every entry under dir: a regular file's bytes, "<dir>", "<link> target"
// or "<other>".
file_map snapshot(const std::string& dir) {
  file_map m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    const fs::file_status st = e.symlink_status();
    if (fs::is_symlink(st))
      m[name] = "<link> " + fs::read_symlink(e.path()).string();
    else if (fs::is_directory(st))
      m[name] = "<dir>";
    else if (fs::is_regular_file(st))
      m[name] = read_file(e.path());
    else
      m[name] = "<other>";
  }
  return m;
}

const std::string DEFAULT_PTR = ptr_bytes(0, 0, 0x00FD);
const std::string FIRST = exported_text("First", {"one"});

std::vector<test_message> two_messages() {
  return {plain_message(1, "SYSOP", "First", {"one"}), plain_message(2, "SYSOP", "Second", {"two"})};
}

struct reason_row {
  const char* what;
  std::function<void(const temp_dir&)> make;  // after the base and x.ctl are written
  std::string out_path;                       // line 3 of x.ctl
  std::vector<std::string> args;              // after "zor2file"
  std::string out;
  std::string err;
  int status;
  file_map made;  // files added or changed by the run
};

void mkdir_at(const temp_dir& d, const char* name) {
  ASSERT_TRUE(fs::create_directory(d / name));
}

}  // namespace

TEST(Reasons, EachFailureSaysWhy) {
  const reason_row rows[] = {
      {"no control file",
       nullptr,
       "out.txt",
       {"none.ctl"},
       "\nError opening control file none.ctl\n",
       "zor2file: none.ctl: No such file or directory\n",
       1,
       {}},
      {"the control file a directory",
       [](const temp_dir& d) { mkdir_at(d, "dir.ctl"); },
       "out.txt",
       {"dir.ctl"},
       "\nError opening control file dir.ctl\n",
       "zor2file: dir.ctl: Is a directory\n",
       1,
       {}},
      {"no base",
       [](const temp_dir& d) { write_file(d / "x.ctl", "NONE\nSYSOP\nout.txt\n"); },
       "out.txt",
       {"x.ctl"},
       "\nError opening ZOR file NONE.ZID\n",
       "zor2file: NONE.ZID: No such file or directory\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the headers a directory",
       [](const temp_dir& d) {
         fs::remove(d / "MAIL.ZHD");
         mkdir_at(d, "MAIL.ZHD");
       },
       "out.txt",
       {"x.ctl"},
       "\nError opening ZOR file MAIL.ZHD\n",
       "zor2file: MAIL.ZHD: Is a directory\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      // The message names the upper-case file; the reason, the one that failed.
      {"the lower-case data a directory",
       [](const temp_dir& d) {
         fs::remove(d / "MAIL.ZDT");
         mkdir_at(d, "MAIL.zdt");
       },
       "out.txt",
       {"x.ctl"},
       "\nError opening ZOR file MAIL.ZDT\n",
       "zor2file: MAIL.zdt: Is a directory\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output in a missing directory",
       nullptr,
       "nodir/out.txt",
       {"x.ctl"},
       "Error opening output file, nodir/out.txt\n",
       "zor2file: nodir/out.txt: No such file or directory\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output a directory",
       [](const temp_dir& d) { mkdir_at(d, "outdir"); },
       "outdir",
       {"x.ctl"},
       "Error opening output file, outdir\n",
       "zor2file: outdir: Is a directory\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output a FIFO without a reader",
       [](const temp_dir& d) { ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0); },
       "fifo",
       {"x.ctl"},
       "Error opening output file, fifo\n",
       "zor2file: fifo: No such device or address\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output a full device",
       nullptr,
       "/dev/full",
       {"x.ctl"},
       "\nError writing output file\n",
       "zor2file: /dev/full: No space left on device\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output the headers",
       nullptr,
       "MAIL.ZHD",
       {"x.ctl"},
       "Error opening output file, MAIL.ZHD\n",
       "zor2file: MAIL.ZHD: is a file of the message base\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output the index, not there yet in lower case",
       nullptr,
       "MAIL.zid",
       {"x.ctl"},
       "Error opening output file, MAIL.zid\n",
       "zor2file: MAIL.zid: is a file of the message base\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output the control file",
       nullptr,
       "x.ctl",
       {"x.ctl"},
       "Error opening output file, x.ctl\n",
       "zor2file: x.ctl: is the control file\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output the pointer file",
       nullptr,
       "SYSOP.PTR",
       {"x.ctl"},
       "Error opening output file, SYSOP.PTR\n",
       "zor2file: SYSOP.PTR: is the pointer file\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the output the journal's name",
       nullptr,
       "SYSOP.PTR-journal",
       {"x.ctl"},
       "Error opening output file, SYSOP.PTR-journal\n",
       "zor2file: SYSOP.PTR-journal: is the pointer file's journal\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      {"the pointer a directory",
       [](const temp_dir& d) { mkdir_at(d, "SYSOP.PTR"); },
       "out.txt",
       {"x.ctl"},
       "\nError opening PTR file, SYSOP.PTR\n",
       "zor2file: SYSOP.PTR: Is a directory\n",
       2,
       {}},
      {"the pointer a link to nothing",
       [](const temp_dir& d) { ASSERT_EQ(::symlink("gone/SYSOP.PTR", (d / "SYSOP.PTR").c_str()), 0); },
       "out.txt",
       {"x.ctl"},
       "\nError opening PTR file, SYSOP.PTR\n",
       "zor2file: SYSOP.PTR: No such file or directory\n",
       2,
       {}},
      // Bad data: the line names the message it stopped at and its index
      // record, in the file its bytes are in.
      {"a body in an unknown translation",
       [](const temp_dir& d) {
         test_message bad = plain_message(2, "SYSOP", "Second", {});
         bad.dfields = {text_dfield(listed_body({5}, "x"))};
         write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "First", {"one"}), bad}));
       },
       "out.txt",
       {"x.ctl"},
       "\nUnsupported translation mode    5\n",
       "zor2file: MAIL.ZDT: message 2, index record 1\n",
       2,
       {{"SYSOP.PTR", ptr_bytes(1, 1, 0x00FD)}, {"out.txt", FIRST}}},
      {"a header past the end of its file, after a message to another name",
       [](const temp_dir& d) {
         test_message bad = plain_message(7, "SYSOP", "Seventh", {"seven"});
         bad.hdr_offset = 0x7FFFFFF0u;
         write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "First", {"one"}),
                                            plain_message(5, "ALICE", "Fifth", {"five"}), bad}));
       },
       "out.txt",
       {"x.ctl"},
       "\nError reading header\n",
       "zor2file: MAIL.ZHD: message 7, index record 2\n",
       2,
       {{"SYSOP.PTR", ptr_bytes(1, 1, 0x00FD)}, {"out.txt", FIRST}}},
      {"a bad message first: nothing written, the pointer made",
       [](const temp_dir& d) {
         test_message bad = plain_message(4, "SYSOP", "Fourth", {});
         bad.dfields = {text_dfield(plain_body(""), 1)};
         write_base(d / "MAIL", build_base({bad, plain_message(5, "SYSOP", "Fifth", {"five"})}));
       },
       "out.txt",
       {"x.ctl"},
       "\nBad length in dfield #0\n",
       "zor2file: MAIL.ZDT: message 4, index record 0\n",
       2,
       {{"SYSOP.PTR", DEFAULT_PTR}}},
      // The base's path as line 1 gives it, its invisible bytes shown.
      {"a base whose name holds a tab",
       [](const temp_dir& d) {
         test_message bad = plain_message(2, "SYSOP", "Second", {});
         bad.dfields = {text_dfield(listed_body({9, 0}, le32(65536) + "junk"))};
         write_base(d / "M\tX", build_base({plain_message(1, "SYSOP", "First", {"one"}), bad}));
         write_file(d / "x.ctl", "M\tX\nSYSOP\nout.txt\n");
       },
       "out.txt",
       {"x.ctl"},
       "\nData too large in dfield #0\n",
       "zor2file: M\\tX.ZDT: message 2, index record 1\n",
       2,
       {{"SYSOP.PTR", ptr_bytes(1, 1, 0x00FD)}, {"out.txt", FIRST}}},
  };
  for (const reason_row& row : rows) {
    SCOPED_TRACE(row.what);
    temp_dir d;
    write_base(d / "MAIL", build_base(two_messages()));
    write_file(d / "x.ctl", "MAIL\nSYSOP\n" + row.out_path + "\n");
    if (row.make) row.make(d);
    file_map want = snapshot(d.path);
    for (const auto& [name, bytes] : row.made) want[name] = bytes;
    std::vector<std::string> argv{"zor2file"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const run_result r = run_program(ZOR2FILE_BIN, argv, d.path);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    // A run that wrote leaves its journal settled, its bytes the file ids.
    file_map got = snapshot(d.path);
    if (got.count("SYSOP.PTR-journal") && !want.count("SYSOP.PTR-journal")) {
      EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
      got.erase("SYSOP.PTR-journal");
    }
    EXPECT_EQ(got, want);
  }
}

TEST(Reasons, APointerLockedByAnotherRun) {
  temp_dir d;
  write_base(d / "MAIL", build_base(two_messages()));
  write_file(d / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
  write_file(d / "SYSOP.PTR", DEFAULT_PTR);
  const file_map before = snapshot(d.path);
  const int held = ::open((d / "SYSOP.PTR").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  const run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
  ::close(held);
  EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n");
  EXPECT_EQ(r.err, "zor2file: SYSOP.PTR: locked by another run\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(snapshot(d.path), before);
}

namespace {

constexpr uid_t UNPRIVILEGED = 65534;
constexpr int SETUP_FAILED = 122;

// Runs program (zor2file) with ctl in work as the unprivileged user; its
// standard output and error are taken through files opened before the uid
// is dropped. The program must be one that user can reach (program_copy.h).
run_result run_unprivileged(const std::string& program, const std::string& work, const std::string& capture,
                            const std::string& ctl) {
  const std::string out_file = capture + "/stdout", err_file = capture + "/stderr";
  check_may_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(SETUP_FAILED);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0 ||
        ::setresuid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0 || ::chdir(work.c_str()) != 0)
      ::_exit(SETUP_FAILED);
    const char* argv[] = {"zor2file", ctl.c_str(), nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return await_child(pid, out_file, err_file);
}

}  // namespace

TEST(Reasons, FilesTheUserMayNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: setresuid to another user";
  const struct {
    const char* what;
    const char* unreadable;  // made mode 0600, root's
    std::string out;
    std::string err;
    int status;
    file_map made;
  } cases[] = {
      {"the control file",
       "work/x.ctl",
       "\nError opening control file x.ctl\n",
       "zor2file: x.ctl: Permission denied\n",
       1,
       {}},
      {"the index",
       "bbs/MAIL.ZID",
       "\nError opening ZOR file ../bbs/MAIL.ZID\n",
       "zor2file: ../bbs/MAIL.ZID: Permission denied\n",
       2,
       {{"work/SYSOP.PTR", DEFAULT_PTR}}},
      {"the data",
       "bbs/MAIL.ZDT",
       "\nError opening ZOR file ../bbs/MAIL.ZDT\n",
       "zor2file: ../bbs/MAIL.ZDT: Permission denied\n",
       2,
       {{"work/SYSOP.PTR", DEFAULT_PTR}}},
      {"the pointer file",
       "work/SYSOP.PTR",
       "\nError opening PTR file, SYSOP.PTR\n",
       "zor2file: SYSOP.PTR: Permission denied\n",
       2,
       {}},
      {"the output",
       "work/out.txt",
       "Error opening output file, out.txt\n",
       "zor2file: out.txt: Permission denied\n",
       2,
       {{"work/SYSOP.PTR", DEFAULT_PTR}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    ASSERT_EQ(::chmod(d.path.c_str(), 0755), 0);
    const std::string bbs = d / "bbs", work = d / "work", capture = d / "capture";
    for (const std::string& dir : {bbs, work, capture}) ASSERT_TRUE(fs::create_directory(dir));
    write_base(bbs + "/MAIL", build_base(two_messages()));
    for (const char* ext : {".ZID", ".ZHD", ".ZDT"})
      ASSERT_EQ(::chmod((bbs + "/MAIL" + ext).c_str(), 0644), 0);
    write_file(work + "/x.ctl", "../bbs/MAIL\nSYSOP\nout.txt\n");
    ASSERT_EQ(::chmod((work + "/x.ctl").c_str(), 0644), 0);
    ASSERT_EQ(::chown(work.c_str(), UNPRIVILEGED, UNPRIVILEGED), 0);
    const std::string unreadable = d / c.unreadable;
    if (!file_exists(unreadable))
      write_file(unreadable, std::string(c.unreadable) == "work/SYSOP.PTR" ? DEFAULT_PTR : "");
    ASSERT_EQ(::chmod(unreadable.c_str(), 0600), 0);
    file_map want = snapshot(bbs);
    const file_map work_before = snapshot(work);
    file_map want_work = work_before;
    for (const auto& [name, bytes] : c.made) want_work[name.substr(5)] = bytes;

    const program_copy zor2file(ZOR2FILE_BIN);
    const run_result r = run_unprivileged(zor2file.path, work, capture, "x.ctl");
    ASSERT_NE(r.status, SETUP_FAILED);
    ASSERT_NE(r.status, 127) << "the program could not be started";
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(snapshot(bbs), want);
    EXPECT_EQ(snapshot(work), want_work);
  }
}

TEST(Reasons, WhereTheLineGoes) {
  // Each script runs zor2file over a pointer file that is a directory, so
  // that the run fails with a message and a reason.
  const struct {
    const char* what;
    const char* out_path;
    const char* script;
    const char* file;  // the file that gets what the run printed
    std::string printed;
    const char* other;  // the other stream's file ("": none), left empty
  } cases[] = {
      // Standard output is flushed before the line: the two in order in one file.
      {"both streams one file", "out.txt", "$Z x.ctl >both.txt 2>&1", "both.txt",
       "\nError opening PTR file, SYSOP.PTR\nzor2file: SYSOP.PTR: Is a directory\n", ""},
      {"both streams one pipe", "out.txt", "$Z x.ctl 2>&1 | cat >both.txt", "both.txt",
       "\nError opening PTR file, SYSOP.PTR\nzor2file: SYSOP.PTR: Is a directory\n", ""},
      // The output is standard output: the message goes with its reason.
      {"the output standard output", "/dev/stdout", "$Z x.ctl >cap.txt 2>err.txt", "err.txt",
       "\nError opening PTR file, SYSOP.PTR\nzor2file: SYSOP.PTR: Is a directory\n", "cap.txt"},
      // The output is standard error: the message on standard output, no line.
      {"the output standard error", "/dev/stderr", "$Z x.ctl >msg.txt 2>cap.txt", "msg.txt",
       "\nError opening PTR file, SYSOP.PTR\n", "cap.txt"},
      // Both are the output: nothing is written, the status tells.
      {"the output both streams", "/dev/stdout", "$Z x.ctl >cap.txt 2>&1", "cap.txt", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", build_base(two_messages()));
    write_file(d / "x.ctl", std::string("MAIL\nSYSOP\n") + c.out_path + "\n");
    mkdir_at(d, "SYSOP.PTR");
    const std::string script =
        std::string("Z=") + ZOR2FILE_BIN + "; " + c.script + "; echo ${PIPESTATUS[0]} >status.txt";
    const run_result r = run_program("/bin/bash", {"bash", "-c", script}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "status.txt"), "2\n");
    EXPECT_EQ(read_file(d / c.file), c.printed);
    if (*c.other) {
      EXPECT_EQ(read_file(d / c.other), "");
    }
    EXPECT_FALSE(file_exists(d / "out.txt"));
  }
}
