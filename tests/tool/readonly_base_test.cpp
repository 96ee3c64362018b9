// Proves that the export reads a base it may not write: the real binary, in
// a child that first either bind-mounts the base's directory read-only in a
// mount namespace of its own, or drops to an unprivileged uid (setresuid)
// that may read the board's files (root's, mode 0644) but not write them.
// Before it runs the program the child checks that a write-mode open of the
// header file really is refused, so the case cannot pass by accident.
// Needs root for both; skipped with the reason otherwise, and the mount
// case is skipped when the kernel refuses a mount namespace. The program
// run is a copy that every user may reach (program_copy.h), so the tests
// run from a clone in a directory only root may pass.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "e2e_fixture.h"
#include "program_copy.h"
#include "workers.h"

using namespace testing_support;

namespace {

constexpr uid_t UNPRIVILEGED = 65534;

// Exit statuses of the child before the program runs.
constexpr int NO_NAMESPACE = 120;  // unshare or mount refused
constexpr int STILL_WRITABLE = 121;  // the write-mode open was not refused
constexpr int SETUP_FAILED = 122;

enum class confinement { read_only_mount, unprivileged_user };

// Runs program (zor2file) with x.ctl in work, confined as asked; standard
// output and error go to files in capture (opened before any privilege is
// dropped).
run_result run_confined(const std::string& program, confinement how, const std::string& base_dir,
                        const std::string& work, const std::string& capture) {
  const std::string out_file = capture + "/stdout", err_file = capture + "/stderr";
  const std::string header = base_dir + "/MAIL.ZHD";
  check_may_fork();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int o = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int e = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(SETUP_FAILED);
    if (how == confinement::read_only_mount) {
      if (::unshare(CLONE_NEWNS) != 0) ::_exit(NO_NAMESPACE);
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount(base_dir.c_str(), base_dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, base_dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        ::_exit(NO_NAMESPACE);
    } else {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0 ||
          ::setresuid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0)
        ::_exit(SETUP_FAILED);
    }
    const int probe = ::open(header.c_str(), O_RDWR | O_CLOEXEC);
    const int expected = how == confinement::read_only_mount ? EROFS : EACCES;
    if (probe >= 0 || errno != expected) ::_exit(STILL_WRITABLE);
    if (::chdir(work.c_str()) != 0) ::_exit(SETUP_FAILED);
    const char* argv[] = {"zor2file", "x.ctl", nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  return await_child(pid, out_file, err_file);
}

}  // namespace

TEST(ReadOnlyBase, ExportedWhereItCannotBeWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a bind mount and setresuid to another user";
  test_message packed;
  packed.number = 3;
  packed.fields = {recipient("sysop"), subject("Packed")};
  packed.dfields = {text_dfield(lzhuf_body("expanded on the way"))};
  const std::vector<test_message> msgs = {
      plain_message(1, "SYSOP", "First", {"one", "two"}),
      plain_message(2, "ALICE", "Not for us", {"x"}),
      packed,
  };
  const std::string want = exported_text("First", {"one", "two"}) + exported_text("Packed", {"expanded on the way"});
  const struct {
    confinement how;
    const char* name;
  } cases[] = {
      {confinement::read_only_mount, "read-only bind mount"},
      {confinement::unprivileged_user, "files the user may only read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir d;
    ASSERT_EQ(::chmod(d.path.c_str(), 0755), 0);
    const std::string bbs = d / "bbs", work = d / "sysop", capture = d / "capture";
    for (const std::string& dir : {bbs, work, capture}) ASSERT_TRUE(std::filesystem::create_directory(dir));
    write_base(bbs + "/MAIL", build_base(msgs));
    for (const char* ext : {".ZID", ".ZHD", ".ZDT"}) ASSERT_EQ(::chmod((bbs + "/MAIL" + ext).c_str(), 0644), 0);
    write_file(work + "/x.ctl", bbs + "/MAIL.ZID\nSYSOP\nout.txt\n");
    ASSERT_EQ(::chown(work.c_str(), UNPRIVILEGED, UNPRIVILEGED), 0);
    const std::string before = read_file(bbs + "/MAIL.ZHD") + read_file(bbs + "/MAIL.ZDT");

    const program_copy zor2file(ZOR2FILE_BIN);
    const run_result r = run_confined(zor2file.path, c.how, bbs, work, capture);
    if (r.status == NO_NAMESPACE) GTEST_SKIP() << "the kernel refuses a mount namespace here";
    ASSERT_NE(r.status, 127) << "the program could not be started";
    ASSERT_NE(r.status, STILL_WRITABLE) << "the base could still be opened for writing";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(work + "/out.txt"), want);
    EXPECT_EQ(read_file(work + "/SYSOP.PTR"), ptr_bytes(3, 3, 0x00FD));
    EXPECT_FALSE(journal_counts(work + "/SYSOP.PTR-journal"));
    EXPECT_EQ(read_file(bbs + "/MAIL.ZHD") + read_file(bbs + "/MAIL.ZDT"), before);

    // A second run finds nothing new and changes nothing.
    const run_result again = run_confined(zor2file.path, c.how, bbs, work, capture);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(read_file(work + "/out.txt"), want);
  }
}

// A base file that cannot be opened for reading still stops the export with
// the message naming it, the same whether it is missing or unreadable.
TEST(ReadOnlyBase, UnreadableBaseFileIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: setresuid to another user";
  for (const char* ext : {".ZID", ".ZHD", ".ZDT"}) {
    SCOPED_TRACE(ext);
    temp_dir d;
    ASSERT_EQ(::chmod(d.path.c_str(), 0755), 0);
    const std::string bbs = d / "bbs", work = d / "sysop", capture = d / "capture";
    for (const std::string& dir : {bbs, work, capture}) ASSERT_TRUE(std::filesystem::create_directory(dir));
    write_base(bbs + "/MAIL", build_base({plain_message(1, "SYSOP", "s", {"x"})}));
    ASSERT_EQ(::chmod((bbs + "/MAIL" + ext).c_str(), 0600), 0);
    write_file(work + "/x.ctl", bbs + "/MAIL\nSYSOP\nout.txt\n");
    ASSERT_EQ(::chown(work.c_str(), UNPRIVILEGED, UNPRIVILEGED), 0);
    const program_copy zor2file(ZOR2FILE_BIN);
    const run_result r = run_confined(zor2file.path, confinement::unprivileged_user, bbs, work, capture);
    ASSERT_NE(r.status, 127) << "the program could not be started";
    EXPECT_EQ(r.out, "\nError opening ZOR file " + bbs + "/MAIL" + ext + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(work + "/out.txt"));
    EXPECT_EQ(read_file(work + "/SYSOP.PTR"), ptr_bytes(0, 0, 0x00FD));
  }
}

// A pointer that is a link to a base file the user may only read is named
// for what it is, not for the permission its open would be refused.
TEST(ReadOnlyBase, APointerLinkedToABaseFileIsNamedAsOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: setresuid to another user";
  for (bool read_only_mount : {false, true}) {
    SCOPED_TRACE(read_only_mount ? "read-only bind mount" : "files the user may only read");
    temp_dir d;
    ASSERT_EQ(::chmod(d.path.c_str(), 0755), 0);
    const std::string bbs = d / "bbs", work = d / "sysop", capture = d / "capture";
    for (const std::string& dir : {bbs, work, capture}) ASSERT_TRUE(std::filesystem::create_directory(dir));
    write_base(bbs + "/MAIL", build_base({plain_message(1, "SYSOP", "s", {"x"})}));
    for (const char* ext : {".ZID", ".ZHD", ".ZDT"}) ASSERT_EQ(::chmod((bbs + "/MAIL" + ext).c_str(), 0644), 0);
    write_file(work + "/x.ctl", bbs + "/MAIL\nSYSOP\nout.txt\n");
    std::filesystem::create_symlink(bbs + "/MAIL.ZHD", work + "/SYSOP.PTR");
    ASSERT_EQ(::chown(work.c_str(), UNPRIVILEGED, UNPRIVILEGED), 0);
    const std::string before = read_file(bbs + "/MAIL.ZHD");
    const program_copy zor2file(ZOR2FILE_BIN);
    const run_result r = run_confined(zor2file.path,
                                      read_only_mount ? confinement::read_only_mount : confinement::unprivileged_user,
                                      bbs, work, capture);
    if (r.status == NO_NAMESPACE) GTEST_SKIP() << "the kernel refuses a mount namespace here";
    EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n");
    EXPECT_EQ(r.err, "zor2file: SYSOP.PTR: is a file of the message base\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(file_exists(work + "/out.txt"));
    EXPECT_EQ(read_file(bbs + "/MAIL.ZHD"), before);
  }
}
