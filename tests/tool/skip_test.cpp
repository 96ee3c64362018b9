// zor2file --skip through the real binary: a base whose message 7 stays
// damaged stops every run; --skip 7 moves the pointer past it and the next
// run exports what follows, byte for byte. Then a golden table of the
// command's forms: the number accepted, refused, forced; the pointer's
// refusals the run makes too; its syntax; each with its exact standard
// output, standard error, exit status and the bytes of every file after.
// The refusals that need a second process (a run holding the lock, a run
// killed mid-export) are in tests/fault/skip_runs_test.cpp.
#include <filesystem>
#include <functional>
#include <map>

#include "e2e_fixture.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

using file_map = std::map<std::string, std::string>;

// Every entry under dir: a regular file's bytes, "<dir>" or "<link> target".
file_map snapshot(const std::string& dir) {
  file_map m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = e.path().lexically_relative(dir).string();
    const fs::file_status st = e.symlink_status();
    if (fs::is_symlink(st))
      m[name] = "<link> " + fs::read_symlink(e.path()).string();
    else if (fs::is_directory(st))
      m[name] = "<dir>";
    else
      m[name] = read_file(e.path());
  }
  return m;
}

// 1 and 8 to SYSOP, 5 to ALICE between them, and 7 to SYSOP, whose body is
// stored in a translation zor2file does not know: index records 0, 1, 2, 3.
base_image damaged_base() {
  test_message bad = plain_message(7, "SYSOP", "Seventh", {});
  bad.dfields = {text_dfield(listed_body({4}, "stored oddly"))};
  return build_base({plain_message(1, "SYSOP", "First", {"one"}),
                     plain_message(5, "ALICE", "Fifth", {"five"}), bad,
                     plain_message(8, "SYSOP", "Eighth", {"eight", "more"})});
}

const std::string FIRST = exported_text("First", {"one"});
const std::string EIGHTH = exported_text("Eighth", {"eight", "more"});
const std::string BAD_MODE = "\nUnsupported translation mode    4\n";
const std::string NOT_MOVED = "\nPointer not moved, SYSOP.PTR\n";
const std::string SYNTAX = "\nSyntax:  ZOR2FILE --skip NUMBER [--force] ctlfile\n";
// The pointer after the first run, with flags of its own and bytes after
// the record that no run writes.
const std::string TAIL = "kept as found";
std::string pointer_at(uint32_t n, uint16_t flags = 0x1234) {
  return ptr_bytes(n, n, flags) + TAIL;
}

run_result zor2file(const temp_dir& d, std::vector<std::string> args) {
  args.insert(args.begin(), "zor2file");
  return run_program(ZOR2FILE_BIN, args, d.path);
}

}  // namespace

TEST(Skip, PassesTheMessageThatStopsEveryRun) {
  temp_dir d;
  write_base(d / "MAIL", damaged_base());
  write_file(d / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
  write_file(d / "SYSOP.PTR", pointer_at(0));
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const run_result r = zor2file(d, {"x.ctl"});
    EXPECT_EQ(r.out, BAD_MODE);
    EXPECT_EQ(r.err, "zor2file: MAIL.ZDT: message 7, index record 2\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "out.txt"), FIRST);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), pointer_at(1));
  }
  const run_result s = zor2file(d, {"--skip", "7", "x.ctl"});
  EXPECT_EQ(s.out, "");
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.status, 0);
  // Both numbers; the flags and the bytes after the record as they were.
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), pointer_at(7));
  EXPECT_EQ(read_file(d / "out.txt"), FIRST);

  run_result r = zor2file(d, {"x.ctl"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), FIRST + EIGHTH);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), pointer_at(8));
  r = zor2file(d, {"x.ctl"});
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), FIRST + EIGHTH);
}

TEST(Skip, EachFormAndRefusal) {
  struct skip_row {
    const char* what;
    std::function<void(const temp_dir&)> make;  // after the base, x.ctl and the pointer at 1
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
    file_map changed;  // files whose bytes differ afterwards ("": removed)
  };
  const std::vector<skip_row> rows = {
      {"the message a run stops at", {}, {"--skip", "7", "x.ctl"}, "", "", 0, {{"SYSOP.PTR", pointer_at(7)}}},
      {"another number",
       {},
       {"--skip", "8", "x.ctl"},
       NOT_MOVED,
       "zor2file: MAIL.ZDT: the export stops at message 7, index record 2\n",
       2,
       {}},
      {"another number, forced",
       {},
       {"--skip", "8", "--force", "x.ctl"},
       "",
       "",
       0,
       {{"SYSOP.PTR", pointer_at(8)}}},
      {"back to 0, forced",
       {},
       {"--skip", "0", "--force", "x.ctl"},
       "",
       "",
       0,
       {{"SYSOP.PTR", pointer_at(0)}}},
      {"the largest number, forced",
       {},
       {"--skip", "4294967295", "--force", "x.ctl"},
       "",
       "",
       0,
       {{"SYSOP.PTR", pointer_at(4294967295u)}}},
      {"a message before it not exported yet",
       [](const temp_dir& d) { write_file(d / "SYSOP.PTR", pointer_at(0)); },
       {"--skip", "7", "x.ctl"},
       NOT_MOVED,
       "zor2file: MAIL.ZID: a run exports message 1 before message 7 stops it\n",
       2,
       {{"SYSOP.PTR", pointer_at(0)}}},
      {"no message stops a run",
       [](const temp_dir& d) { write_file(d / "SYSOP.PTR", pointer_at(7)); },
       {"--skip", "8", "x.ctl"},
       NOT_MOVED,
       "zor2file: MAIL.ZID: no message stops the export\n",
       2,
       {{"SYSOP.PTR", pointer_at(7)}}},
      {"no pointer yet, forced: made with a default record",
       [](const temp_dir& d) { fs::remove(d / "SYSOP.PTR"); },
       {"--skip", "7", "--force", "x.ctl"},
       "",
       "",
       0,
       {{"SYSOP.PTR", ptr_bytes(7, 7, 0x00FD)}}},
      // Extended as a run extends it: one default record after byte 7, so
      // that the flags read as 0; every byte after the first ten kept.
      {"a pointer of 7 bytes, forced",
       [](const temp_dir& d) { write_file(d / "SYSOP.PTR", std::string("\1\0\0\0\1\0\0", 7)); },
       {"--skip", "9", "--force", "x.ctl"},
       "",
       "",
       0,
       {{"SYSOP.PTR", ptr_bytes(9, 9, 0) + std::string("\0\0\0\0\0\xFD\0", 7)}}},
      {"the base missing",
       [](const temp_dir& d) { fs::remove(d / "MAIL.ZID"); },
       {"--skip", "7", "x.ctl"},
       "\nError opening ZOR file MAIL.ZID\n",
       "zor2file: MAIL.ZID: No such file or directory\n",
       2,
       {{"MAIL.ZID", ""}}},
      {"the base missing, forced: it is not read",
       [](const temp_dir& d) { fs::remove(d / "MAIL.ZID"); },
       {"--skip", "7", "--force", "x.ctl"},
       "",
       "",
       0,
       {{"MAIL.ZID", ""}, {"SYSOP.PTR", pointer_at(7)}}},
      {"the pointer a link to a base file",
       [](const temp_dir& d) {
         fs::remove(d / "SYSOP.PTR");
         fs::create_symlink("MAIL.ZHD", d / "SYSOP.PTR");
       },
       {"--skip", "7", "--force", "x.ctl"},
       "\nError opening PTR file, SYSOP.PTR\n",
       "zor2file: SYSOP.PTR: is a file of the message base\n",
       2,
       {{"SYSOP.PTR", "<link> MAIL.ZHD"}}},
      {"the pointer a link to the control file",
       [](const temp_dir& d) {
         fs::remove(d / "SYSOP.PTR");
         fs::create_symlink("x.ctl", d / "SYSOP.PTR");
       },
       {"--skip", "7", "--force", "x.ctl"},
       "\nError opening PTR file, SYSOP.PTR\n",
       "zor2file: SYSOP.PTR: is the control file\n",
       2,
       {{"SYSOP.PTR", "<link> x.ctl"}}},
      {"the pointer a directory",
       [](const temp_dir& d) {
         fs::remove(d / "SYSOP.PTR");
         fs::create_directory(d / "SYSOP.PTR");
       },
       {"--skip", "7", "--force", "x.ctl"},
       "\nError opening PTR file, SYSOP.PTR\n",
       "zor2file: SYSOP.PTR: Is a directory\n",
       2,
       {{"SYSOP.PTR", "<dir>"}}},
      {"the control file missing",
       {},
       {"--skip", "7", "gone.ctl"},
       "\nError opening control file gone.ctl\n",
       "zor2file: gone.ctl: No such file or directory\n",
       1,
       {}},
      // The pointer lies beside the control file, as for a run.
      {"a control file in another directory",
       [](const temp_dir& d) {
         fs::create_directory(d / "etc");
         write_file(d / "etc/y.ctl", "MAIL\nSYSOP\nout.txt\n");
         write_file(d / "etc/SYSOP.PTR", pointer_at(3));
       },
       {"--skip", "4", "--force", "etc/y.ctl"},
       "",
       "",
       0,
       {{"etc/SYSOP.PTR", pointer_at(4)}}},
  };
  for (const skip_row& row : rows) {
    SCOPED_TRACE(row.what);
    temp_dir d;
    write_base(d / "MAIL", damaged_base());
    write_file(d / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
    write_file(d / "SYSOP.PTR", pointer_at(1));
    if (row.make) row.make(d);
    file_map want = snapshot(d.path);
    for (const auto& [name, bytes] : row.changed) {
      if (bytes.empty())
        want.erase(name);
      else
        want[name] = bytes;
    }
    const run_result r = zor2file(d, row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    // Nothing is exported and no journal is written.
    EXPECT_EQ(snapshot(d.path), want);
  }
}

TEST(Skip, SyntaxErrorsTouchNothing) {
  const std::vector<std::vector<std::string>> forms = {
      {"--skip"},
      {"--skip", "7"},
      {"--skip", "x.ctl"},
      {"--skip", "", "x.ctl"},
      {"--skip", "-1", "x.ctl"},
      {"--skip", "+7", "x.ctl"},
      {"--skip", " 7", "x.ctl"},
      {"--skip", "7x", "x.ctl"},
      {"--skip", "0x7", "x.ctl"},
      {"--skip", "4294967296", "x.ctl"},
      {"--skip", "99999999999999999999999", "x.ctl"},
      {"--skip", "7", "--force"},
      {"--skip", "--force", "7", "x.ctl"},
      {"--skip", "7", "x.ctl", "extra"},
      {"--skip", "7", "--force", "x.ctl", "extra"},
  };
  for (const auto& args : forms) {
    std::string shown;
    for (const auto& a : args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    temp_dir d;
    write_base(d / "MAIL", damaged_base());
    write_file(d / "x.ctl", "MAIL\nSYSOP\nout.txt\n");
    write_file(d / "SYSOP.PTR", pointer_at(1));
    const file_map before = snapshot(d.path);
    const run_result r = zor2file(d, args);
    EXPECT_EQ(r.out, SYNTAX);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(snapshot(d.path), before);
  }
}

TEST(Skip, AControlFileNamedSkipIsGivenWithItsDirectory) {
  temp_dir d;
  write_base(d / "MAIL", damaged_base());
  write_file(d / "--skip", "MAIL\nSYSOP\nout.txt\n");
  const run_result r = zor2file(d, {"./--skip"});
  EXPECT_EQ(r.out, BAD_MODE);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "out.txt"), FIRST);
}
