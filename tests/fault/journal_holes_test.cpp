// The ways a run could count messages twice, lose them or write into the
// wrong file, tried the way a board's machine fails: a link renamed over the
// output between the look and the open; the output's directory gone (a disk
// not mounted) or another directory in its place after a kill; a journal
// that cannot be read (a read error, a file the run's user may not read) or
// written; a file system without birth times, with the control file spelled
// two ways or the pointer made anew; another program appending after the
// last piece of a big message, or between the system calls of one write;
// the output removed during a run; a chown after a kill; a pointer set back
// by hand (also within the second of the run before, where file times keep
// whole seconds). Each ends with a run that leaves every message once, whole.
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <climits>
#include <csignal>
#include <ctime>
#include <fstream>
#include <map>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

std::string real_dir(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The n-th time (from 1) the trace names path in a line that starts with op,
// counted up to the first line that is exactly until; 0 when none.
int occurrence_before(const std::vector<std::string>& lines, const std::string& op_line, const std::string& until) {
  int n = 0, last = 0;
  for (const auto& l : lines) {
    if (l == until) return last;
    if (l == op_line) last = ++n;
  }
  return 0;
}

// Every file of d but the trace files, as (name, bytes).
std::map<std::string, std::string> files_of(const std::string& d) {
  std::map<std::string, std::string> m;
  for (const auto& e : std::filesystem::recursive_directory_iterator(d)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().lexically_relative(d).string();
    if (name.rfind("trace", 0) == 0 || name.rfind(".run", 0) == 0) continue;
    m[name] = read_file(e.path().string());
  }
  return m;
}

// A small ext4 image made with 128-byte inodes, which keep no birth times,
// loop-mounted at mnt for the test's life. ok false (and why) where that
// cannot be had.
struct no_btime_mount {
  temp_dir top;
  std::string mnt;
  bool ok = false;
  bool mounted = false;
  std::string why;
  no_btime_mount() : mnt(top / "mnt") {
    if (geteuid() != 0) {
      why = "loop mounts need root";
      return;
    }
    std::filesystem::create_directory(mnt);
    const std::string img = top / "fs.img";
    if (std::system(("truncate -s 16M " + img + " && mkfs.ext4 -q -I 128 " + img + " >/dev/null 2>&1").c_str()) != 0) {
      why = "mkfs.ext4 failed";
      return;
    }
    if (std::system(("mount -o loop " + img + " " + mnt + " 2>/dev/null").c_str()) != 0) {
      why = "loop mounts are refused here";
      return;
    }
    mounted = ok = true;
    struct statx sx {};
    if (statx(AT_FDCWD, mnt.c_str(), 0, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME)) {
      ok = false;
      why = "this kernel reports birth times on 128-byte inodes";
    }
  }
  ~no_btime_mount() {
    if (mounted) (void)!std::system(("umount " + mnt).c_str());
  }
};

}  // namespace

TEST(JournalHoles, ALinkRenamedOverTheOutputBetweenTheLookAndTheOpenIsRefused) {
  // As `mv -T`: a link to the base's index renamed over out.txt right after
  // the refusal looked at it. The descriptor the open gives is compared
  // itself: the run writes nothing into the base and counts nothing.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path);
  write_file(d / "out.txt", "");
  ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace0").status, 0);
  const std::string dir = real_dir(d.path);
  const auto lines = trace_lines(d / "trace0");
  // The refusal's last look before the open: at the journal's name.
  const int n = occurrence_before(lines, "stat SYSOP.PTR-journal", "open " + dir + "/out.txt");
  ASSERT_GT(n, 0);
  for (const char* target : {"MAIL.ZID", "MAIL.zid", "x.ctl", "SYSOP.PTR"}) {
    SCOPED_TRACE(target);
    temp_dir t;
    write_base(t / "MAIL", sample_base(msgs));
    write_control(t.path);
    write_file(t / "out.txt", "");
    if (std::string(target) == "MAIL.zid") std::filesystem::rename(t / "MAIL.ZID", t / "MAIL.zid");
    zor_process p = start_zor(ZOR2FILE_FAULT_BIN, t.path, "stop:stat:SYSOP.PTR-journal:" + std::to_string(n));
    ASSERT_TRUE(wait_stopped(p));
    auto before = files_of(t.path);  // the pointer made by now
    before.erase("out.txt");
    ASSERT_EQ(symlink(target, (t / "link").c_str()), 0);
    ASSERT_EQ(rename((t / "link").c_str(), (t / "out.txt").c_str()), 0);
    resume(p);
    const run_result r = finish(p);
    EXPECT_EQ(r.out, "Error opening output file, out.txt\n");
    EXPECT_EQ(r.status, 2);
    auto after = files_of(t.path);
    after.erase("out.txt");  // the link, read through
    EXPECT_EQ(after, before) << "a file was written";
    // Once out.txt is a file again, every message once.
    std::filesystem::remove(t / "out.txt");
    const run_result next = run_zor(ZOR2FILE_BIN, t.path);
    EXPECT_EQ(next.out, "");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(read_file(t / "out.txt"), texts(sel, 0, sel.texts.size()));
  }
}

TEST(JournalHoles, AnOutputDirectoryGoneOrAnotherAfterAKillStopsUntilItIsBack) {
  // A run killed after its write into logs/out.txt; for the next runs the
  // disk holding logs is not mounted: no directory, then an empty one at the
  // mount point. Each stops with every byte left as it is; once the disk is
  // back, every message once.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path, "logs/out.txt");
  std::filesystem::create_directory(d / "logs");
  ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:write:out.txt:1").status, 128 + SIGKILL);
  ASSERT_TRUE(journal_counts(d / "SYSOP.PTR-journal"));
  std::filesystem::rename(d / "logs", d / "disk");
  const auto left = files_of(d.path);
  for (const bool another : {false, true}) {
    SCOPED_TRACE(another ? "an empty directory at the mount point" : "no directory");
    if (another) std::filesystem::create_directory(d / "logs");
    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "Error opening output file, logs/out.txt\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(files_of(d.path), left);
    EXPECT_FALSE(file_exists(d / "logs/out.txt"));
  }
  std::filesystem::remove(d / "logs");
  std::filesystem::rename(d / "disk", d / "logs");
  const run_result r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "logs/out.txt"), texts(sel, 0, sel.texts.size()));
  EXPECT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), sel.numbers.back());
}

TEST(JournalHoles, AJournalThatCannotBeReadStopsTheRunUntilItCanBe) {
  // A killed run's journal that the next run cannot open or read (a read
  // error; a file left unreadable): that run stops with every byte as it
  // is, and the run after it counts the killed run's messages once.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  for (const char* plan : {"fail:read:SYSOP.PTR-journal:1", "fail:open:SYSOP.PTR-journal:1"}) {
    SCOPED_TRACE(plan);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:write:out.txt:1").status, 128 + SIGKILL);
    const auto left = files_of(d.path);
    const run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, plan);
    EXPECT_EQ(r.out, "\nError processing PTR file\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(files_of(d.path), left);
    const run_result next = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(next.out, "");
    EXPECT_EQ(next.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, sel.texts.size()));
  }
}

TEST(JournalHoles, WithoutBirthTimesTheControlFileSpelledTwoWaysCountsOnce) {
  // On ext4 made with 128-byte inodes there are no birth times. A run given
  // the control file by its absolute path is killed after its write; the
  // next, given it by a relative path, counts those messages once.
  no_btime_mount m;
  if (!m.ok) GTEST_SKIP() << m.why;
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const std::string d = m.mnt + "/board";
  std::filesystem::create_directory(d);
  write_base(d + "/MAIL", sample_base(msgs));
  write_control(d);
  const std::string abs_ctl = d + "/x.ctl";
  write_control_file(abs_ctl, d + "/MAIL", "SYSOP", d + "/out.txt");
  ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d, "kill:write:out.txt:1", "", abs_ctl).status, 128 + SIGKILL);
  ASSERT_EQ(read_file(d + "/out.txt"), texts(sel, 0, sel.texts.size()));
  const run_result r = run_zor(ZOR2FILE_BIN, d, "", "", "./x.ctl");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d + "/out.txt"), texts(sel, 0, sel.texts.size()));
  EXPECT_EQ(ptr_last(read_file(d + "/SYSOP.PTR")), sel.numbers.back());
  EXPECT_FALSE(journal_counts(d + "/SYSOP.PTR-journal"));
}

TEST(JournalHoles, AnotherProgramsAppendAfterABigMessagesLastPieceLeavesItCountedOnce) {
  // A message of 9 MiB goes out in pieces; another program appends right
  // after the last one. Every piece went in place: the message counts and
  // is never written again.
  std::string big;
  for (unsigned i = 0; big.size() < (9u << 20); ++i) big += "line " + std::to_string(i) + " of the big one\r\n";
  const std::vector<test_message> base = {plain_message(1, "SYSOP", "small", {"one"}),
                                          plain_message(2, "SYSOP", "big", {big}),
                                          plain_message(3, "SYSOP", "after", {"three"})};
  const std::string one = exported_text("small", {"one"}), whole = exported_text("big", {big}),
                    after = exported_text("after", {"three"});
  temp_dir d;
  write_base(d / "MAIL", build_base(base));
  write_control(d.path);
  // Writes: message 1, then the big message's three pieces.
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:4");
  ASSERT_TRUE(wait_stopped(p));
  {
    std::ofstream other(d / "out.txt", std::ios::app | std::ios::binary);
    other << "another program\n";
  }
  resume(p);
  const run_result r = finish(p);
  EXPECT_EQ(r.out, "\nError writing output file\n");  // message 3's write went after their bytes
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), 2u);
  const run_result next = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(next.out, "");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(byte_difference(read_file(d / "out.txt"), one + whole + "another program\n" + after), "");
}

TEST(JournalHoles, AShortSystemCallWithAnotherAppendBeforeTheNextIsNotCounted) {
  // The gathered write's first system call moves 100 bytes; another program
  // appends before the second. The first message lies whole before their
  // bytes and counts; the next is torn around them and does not: the second
  // call's bytes are taken back, and the next run writes it and the rest
  // whole after theirs.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path);
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "short:write:out.txt:1:100,stop:write:out.txt:1");
  ASSERT_TRUE(wait_stopped(p));
  {
    std::ofstream other(d / "out.txt", std::ios::app | std::ios::binary);
    other << "XX";
  }
  resume(p);
  const run_result r = finish(p);
  EXPECT_EQ(r.out, "\nError writing output file\n");
  EXPECT_EQ(r.status, 2);
  ASSERT_LT(sel.texts[0].size(), 100u);
  ASSERT_GT(sel.texts[0].size() + sel.texts[1].size(), 100u);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(sel.numbers[0], sel.numbers[0], 0xFD));
  const std::string all = texts(sel, 0, sel.texts.size());
  const std::string torn = all.substr(0, 100) + "XX";
  EXPECT_EQ(read_file(d / "out.txt"), torn);
  const run_result next = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(next.out, "");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), torn + texts(sel, 1, sel.texts.size()));
}

TEST(JournalHoles, APointerSetBackByHandExportsAgainFromThere) {
  // After two runs that exported, the pointer is set back in place, to the
  // value before the last run, to 0, or restored with `cp -p` from a copy
  // taken then; or the last run only recovered. The next run exports again
  // from there, bytes exact.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  enum class how { in_place_before, in_place_zero, cp_p, after_recovery };
  for (const how h : {how::in_place_before, how::in_place_zero, how::cp_p, how::after_recovery}) {
    SCOPED_TRACE(static_cast<int>(h));
    temp_dir d;
    write_control(d.path);
    write_base(d / "MAIL", sample_base({msgs[0]}));
    ASSERT_EQ(run_zor(ZOR2FILE_BIN, d.path).status, 0);
    const std::string ptr_then = read_file(d / "SYSOP.PTR");
    ASSERT_EQ(std::system(("cp -p " + (d / "SYSOP.PTR") + " " + (d / "backup.PTR")).c_str()), 0);
    write_base(d / "MAIL", sample_base(msgs));
    if (h == how::after_recovery) {
      ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:write:out.txt:1").status, 128 + SIGKILL);
      ASSERT_EQ(run_zor(ZOR2FILE_BIN, d.path).status, 0);  // recovers, nothing more to write
    } else {
      ASSERT_EQ(run_zor(ZOR2FILE_BIN, d.path).status, 0);
    }
    ASSERT_EQ(read_file(d / "out.txt"), texts(sel, 0, n));
    size_t from = 1;
    if (h == how::in_place_zero) {
      std::fstream f(d / "SYSOP.PTR", std::ios::in | std::ios::out | std::ios::binary);
      f.write(ptr_record(0, 0, 0xFD).data(), 10);
      from = 0;
    } else if (h == how::cp_p) {
      ASSERT_EQ(std::system(("cp -p " + (d / "backup.PTR") + " " + (d / "SYSOP.PTR")).c_str()), 0);
    } else {
      std::fstream f(d / "SYSOP.PTR", std::ios::in | std::ios::out | std::ios::binary);
      f.write(ptr_then.data(), 10);
    }
    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, n) + texts(sel, from, n));
    EXPECT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), sel.numbers.back());
  }
}

namespace {

// A run of program as the unprivileged user 65534 (setpriv), with the
// fault plan given; "" when setpriv is missing.
run_result run_as_nobody(const std::string& program, const std::string& dir, const std::string& plan = {}) {
  if (plan.empty()) unsetenv("ZOR_FAULT_PLAN");
  else setenv("ZOR_FAULT_PLAN", plan.c_str(), 1);
  run_result r = run_program("/usr/bin/setpriv",
                             {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program, "x.ctl"}, dir);
  unsetenv("ZOR_FAULT_PLAN");
  return r;
}

}  // namespace

TEST(JournalHoles, AJournalTheRunsUserCannotReadStopsItAndOneItCannotWriteIsReplaced) {
  // A run as the board's user is killed after its write; then the journal
  // is left 0600 and root's (a run by hand as root under umask 077). The
  // next run stops with every byte as it is. Made readable but not
  // writable (0644, root's), it counts, and is replaced by the run's own.
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir top;
  const std::string d = top / "board";
  std::filesystem::create_directory(d);
  write_base(d + "/MAIL", sample_base(msgs));
  write_control(d);
  ASSERT_EQ(std::system(("chown -R 65534:65534 " + d + " && chmod 0755 " + top.path).c_str()), 0);
  ASSERT_EQ(run_as_nobody(ZOR2FILE_FAULT_BIN, d, "kill:write:out.txt:1").status, 128 + SIGKILL);
  const std::string journal = d + "/SYSOP.PTR-journal";
  ASSERT_TRUE(journal_counts(journal));
  ASSERT_EQ(std::system(("chown 0:0 " + journal + " && chmod 0600 " + journal).c_str()), 0);
  const auto left = files_of(d);

  run_result r = run_as_nobody(ZOR2FILE_BIN, d);
  EXPECT_EQ(r.out, "\nError processing PTR file\n");
  EXPECT_EQ(r.err, "zor2file: SYSOP.PTR-journal: Permission denied\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(files_of(d), left);

  ASSERT_EQ(chmod(journal.c_str(), 0644), 0);
  r = run_as_nobody(ZOR2FILE_BIN, d);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d + "/out.txt"), texts(sel, 0, sel.texts.size()));
  EXPECT_EQ(ptr_last(read_file(d + "/SYSOP.PTR")), sel.numbers.back());
  struct stat st {};
  ASSERT_EQ(stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u) << "the root's journal was not replaced";
  EXPECT_FALSE(journal_counts(journal));
}

TEST(JournalHoles, AChownOfPointerAndOutputAfterAKillLeavesTheRecordCounting) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path);
  ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:write:out.txt:1").status, 128 + SIGKILL);
  ASSERT_EQ(std::system(("chown 65534:65534 " + (d / "SYSOP.PTR") + " " + (d / "out.txt")).c_str()), 0);
  const run_result r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, sel.texts.size()));
  EXPECT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), sel.numbers.back());
}

TEST(JournalHoles, AnOutputRemovedDuringARunCountsNothingAndTheRunStartsOver) {
  // A 6 MiB message goes out in two pieces; the output is removed after
  // the first. Nothing written to the removed file counts: the run commits,
  // starts over, and writes every message whole into the new file.
  const std::string big(6u << 20, 'b');
  const std::vector<test_message> base = {plain_message(1, "SYSOP", "big", {big}),
                                          plain_message(2, "SYSOP", "after", {"two"})};
  const std::string all = exported_text("big", {big}) + exported_text("after", {"two"});
  temp_dir d;
  write_base(d / "MAIL", build_base(base));
  write_control(d.path);
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:1");
  ASSERT_TRUE(wait_stopped(p));
  ASSERT_EQ(unlink((d / "out.txt").c_str()), 0);
  resume(p);
  const run_result r = finish(p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(byte_difference(read_file(d / "out.txt"), all), "");
  EXPECT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), 2u);
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}

TEST(JournalHoles, WithoutBirthTimesAPointerMadeAnewNeverRevivesTheOldRecord) {
  // After a run that exported everything, the pointer is deleted; the next
  // run makes it anew (perhaps with the old inode: no birth time tells) and
  // is killed while it waits for the output's lock. A later run exports
  // every message again.
  no_btime_mount m;
  if (!m.ok) GTEST_SKIP() << m.why;
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const std::string all = texts(sel, 0, sel.texts.size());
  const std::string d = m.mnt + "/board";
  std::filesystem::create_directory(d);
  write_base(d + "/MAIL", sample_base(msgs));
  write_control(d);
  ASSERT_EQ(run_zor(ZOR2FILE_BIN, d).status, 0);
  ASSERT_EQ(unlink((d + "/SYSOP.PTR").c_str()), 0);
  const int held = open((d + "/out.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  zor_process p = start_zor(ZOR2FILE_BIN, d);
  // Until the run waits for the lock (it has made the pointer by then).
  for (int i = 0; i < 2000 && read_file("/proc/locks").find(" " + std::to_string(p.pid) + " ") == std::string::npos;
       ++i)
    usleep(1000);
  ASSERT_TRUE(file_exists(d + "/SYSOP.PTR"));
  ASSERT_EQ(kill(p.pid, SIGKILL), 0);
  EXPECT_EQ(finish(p).status, 128 + SIGKILL);
  close(held);
  const run_result r = run_zor(ZOR2FILE_BIN, d);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d + "/out.txt"), all + all);
  EXPECT_EQ(ptr_last(read_file(d + "/SYSOP.PTR")), sel.numbers.back());
}

TEST(JournalHoles, WithoutBirthTimesAPointerSetBackWithinTheSameSecondExportsAgain) {
  // On 128-byte inodes file times keep whole seconds only: a pointer
  // rewritten in place within the second of the run that exported keeps the
  // very mtime and ctime that run left, its size and its inode. Set back to
  // the value before that run, or to 0, the next run exports again from
  // there. Each case starts its run at a moment into a second; one whose
  // clock turned between the run's write and the rewrite (a slow run under
  // a checking wrapper) is made again in a directory of its own, its run
  // started a tenth of a second further in.
  no_btime_mount m;
  if (!m.ok) GTEST_SKIP() << m.why;
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  for (const bool to_zero : {false, true}) {
    SCOPED_TRACE(to_zero ? "to 0" : "to the value before the run");
    bool same_second = false;
    for (int attempt = 0; attempt < 10 && !same_second; ++attempt) {
      const std::string d = m.mnt + "/" + (to_zero ? "zero" : "before") + std::to_string(attempt);
      std::filesystem::create_directory(d);
      write_control(d);
      write_base(d + "/MAIL", sample_base({msgs[0]}));
      ASSERT_EQ(run_zor(ZOR2FILE_BIN, d).status, 0);
      const std::string ptr_then = read_file(d + "/SYSOP.PTR");
      write_base(d + "/MAIL", sample_base(msgs));
      timespec now {};
      clock_gettime(CLOCK_REALTIME, &now);
      usleep(static_cast<useconds_t>((1000000000L - now.tv_nsec) / 1000 + 1000 + attempt * 100000));
      ASSERT_EQ(run_zor(ZOR2FILE_BIN, d).status, 0);
      ASSERT_EQ(read_file(d + "/out.txt"), texts(sel, 0, n));
      struct stat ran {};
      ASSERT_EQ(stat((d + "/SYSOP.PTR").c_str(), &ran), 0);
      {
        std::fstream f(d + "/SYSOP.PTR", std::ios::in | std::ios::out | std::ios::binary);
        f.write(to_zero ? ptr_record(0, 0, 0xFD).data() : ptr_then.data(), 10);
      }
      struct stat after {};
      ASSERT_EQ(stat((d + "/SYSOP.PTR").c_str(), &after), 0);
      ASSERT_EQ(ran.st_mtim.tv_nsec, 0) << "this file system keeps parts of a second";
      ASSERT_EQ(after.st_ino, ran.st_ino);
      same_second = after.st_mtim.tv_sec == ran.st_mtim.tv_sec && after.st_ctim.tv_sec == ran.st_ctim.tv_sec &&
                    after.st_size == ran.st_size;
      if (!same_second) continue;
      const run_result r = run_zor(ZOR2FILE_BIN, d);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(byte_difference(read_file(d + "/out.txt"), texts(sel, 0, n) + texts(sel, to_zero ? 0 : 1, n)), "");
      EXPECT_EQ(ptr_last(read_file(d + "/SYSOP.PTR")), sel.numbers.back());
      EXPECT_FALSE(journal_counts(d + "/SYSOP.PTR-journal"));
    }
    EXPECT_TRUE(same_second) << "the clock turned between the run and the rewrite every time";
  }
}
