// zorinfo status against real runs: after a run of zor2file killed by a
// real SIGKILL in the middle of its write, pending counts what recovery
// will count as exported as exported, and is exactly what the next run
// then appends; and a run started while status is stopped in the middle of
// its walk finds the pointer free, while status holds no file of the run
// open for writing and no descriptor on the pointer or its journal.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fault_support.h"
#include "json_check.h"
#include "workers.h"
#include "zorinfo_fixture.h"

extern char** environ;

namespace testing_support {
namespace {

TEST_F(zorinfo_e2e, StatusAfterARealKillCountsWhatRecoveryCountsAndPendingIsWhatTheNextRunAppends) {
  const std::string body2(5000, 'b');
  base({plain_message(10, "SYSOP", "one", {"first"}), plain_message(20, "SYSOP", "two", {body2}),
        plain_message(25, "ALICE", "other", {"not ours"}), plain_message(30, "SYSOP", "three", {"third"})});
  const std::string m1 = exported_text("one", {"first"}), m2 = exported_text("two", {body2}),
                    m3 = exported_text("three", {"third"});
  const std::string earlier = "earlier messages\r\n";
  write_file(path("out.txt"), earlier);
  write_control(dir.path);
  // The first append holds all three; the kill leaves the first whole and
  // ten bytes of the second.
  const std::string plan = "tear:write:out.txt:1:" + std::to_string(m1.size() + 10);
  run_result killed = run_zor(ZOR2FILE_FAULT_BIN, dir.path, plan);
  ASSERT_EQ(killed.status, 128 + SIGKILL);
  ASSERT_EQ(read_file(path("out.txt")), earlier + m1 + m2.substr(0, 10));
  ASSERT_TRUE(journal_counts(path("SYSOP.PTR-journal")));

  const auto before = snapshot(dir.path);
  run_result r = info({"status", "x.ctl"});
  EXPECT_EQ(r.out,
            "control file \"x.ctl\"\n"
            "  line 1, base:   \"MAIL\"\n"
            "  line 2, name:   \"SYSOP\"\n"
            "  line 3, output: \"out.txt\"\n"
            "base: MAIL.ZID, MAIL.ZHD, MAIL.ZDT found and readable\n"
            "pointer \"SYSOP.PTR\": last_msg 0\n"
            "output \"out.txt\": " +
                std::to_string(earlier.size() + m1.size() + 10) +
                " bytes; this user may append to it\n"
                "journal SYSOP.PTR-journal: counts: the next run replays the output past its recorded " +
                std::to_string(earlier.size()) +
                " bytes\n"
                "recovery: 1 message found whole past it, up to message 10, counted as exported\n"
                "pending: 2 messages, " +
                std::to_string(m2.size() + m3.size()) +
                " bytes, up to message 30, after message 10\n"
                "a run now: succeeds\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  run_result j = info({"status", "x.ctl", "--json"});
  json_value v;
  std::string why;
  ASSERT_TRUE(parse_json(j.out, v, why)) << why;
  EXPECT_EQ(v.at("journal").text, "counts");
  EXPECT_EQ(v.at("recovered_messages").number, 1);
  EXPECT_EQ(v.at("last_exported").number, 10);
  const auto pending = static_cast<size_t>(v.at("pending_bytes").number);
  EXPECT_EQ(v.at("pending_messages").number, 2);
  run_result p = info({"status", "x.ctl", "--prom"});
  EXPECT_NE(p.out.find("\nzor2file_pending_messages{ctl=\"x.ctl\"} 2\n"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("\nzor2file_last_exported{ctl=\"x.ctl\"} 10\n"), std::string::npos) << p.out;
  EXPECT_EQ(snapshot(dir.path), before) << "status changed or made a file";

  // The next run recovers: it counts the first, cuts the fragment and
  // appends the pending bytes.
  run_result next = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, dir.path);
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(next.out, "");
  const std::string after = read_file(path("out.txt"));
  EXPECT_EQ(after, earlier + m1 + m2 + m3);
  EXPECT_EQ(after.substr(earlier.size() + m1.size()), m2 + m3);
  EXPECT_EQ(after.size() - earlier.size() - m1.size(), pending);
  r = info({"status", "x.ctl"});
  EXPECT_NE(r.out.find("\npending: nothing, after message 30\n"), std::string::npos) << r.out;
}

// The descriptors of a stopped process: target path and open flags.
struct open_fd {
  int fd;
  std::string target;
  int flags;
};

// flags: also read each one's open flags (only of a stopped process: a
// running one closes descriptors under the look).
std::vector<open_fd> fds_of(pid_t pid, bool flags) {
  std::vector<open_fd> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    open_fd f{std::stoi(e.path().filename().string()), std::filesystem::read_symlink(e.path(), ec).string(), 0};
    if (!flags) {
      fds.push_back(f);
      continue;
    }
    const std::string info = read_file("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(f.fd));
    const size_t at = info.find("flags:");
    if (at != std::string::npos) f.flags = static_cast<int>(std::stol(info.substr(at + 6), nullptr, 8));
    fds.push_back(f);
  }
  return fds;
}

TEST_F(zorinfo_e2e, ARunStartedWhileStatusIsInItsWalkFindsThePointerFree) {
  std::vector<test_message> msgs;
  for (uint32_t i = 1; i <= 20000; ++i) msgs.push_back(plain_message(i, "SYSOP", "s", {"body " + std::to_string(i)}));
  base(msgs);
  std::string all;
  for (const test_message& m : msgs) all += exported_text("s", {"body " + std::to_string(m.number)});
  // Absolute paths: status runs in the test's own directory.
  write_control_file(path("x.ctl"), path("MAIL"), "SYSOP", path("out.txt"));
  write_file(path("SYSOP.PTR"), le32(0) + le32(0) + le16(0xFD));
  const std::string base_zid = std::filesystem::canonical(path("MAIL.ZID")).string();
  const std::string ptr = std::filesystem::canonical(path("SYSOP.PTR")).string();

  temp_dir logs;  // status's standard output and error, apart from the run's files
  const std::string ctl = path("x.ctl");
  char* argv[] = {const_cast<char*>("zorinfo"), const_cast<char*>("status"), const_cast<char*>(ctl.c_str()),
                  nullptr};
  // Status is started until it is caught in its walk: on a loaded machine
  // it may end before the look at its descriptors sees the base open.
  pid_t pid = -1;
  bool stopped = false;
  for (int attempt = 0; attempt < 20 && !stopped; ++attempt) {
    check_may_fork();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (logs / "status.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, (logs / "status.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ASSERT_EQ(posix_spawn(&pid, ZORINFO_BIN, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Wait until it reads the base (the pointer and its journal looked at
    // before), then stop it there.
    bool in_walk = false;
    for (int i = 0; i < 200000 && !in_walk; ++i) {
      for (const open_fd& f : fds_of(pid, false))
        if (f.target == base_zid) in_walk = true;
      if (in_walk) ::kill(pid, SIGSTOP);
      siginfo_t ended{};
      if (!in_walk && ::waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == pid)
        break;
    }
    siginfo_t si{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &si, WSTOPPED | WEXITED | WNOWAIT), 0);
    stopped = in_walk && si.si_code == CLD_STOPPED;
    if (!stopped) {
      const run_result early = await_child(pid, logs / "status.out", logs / "status.err");
      EXPECT_EQ(early.status, 0) << early.out << early.err;
    }
  }
  ASSERT_TRUE(stopped) << "status was never caught in its walk";
  for (const open_fd& f : fds_of(pid, true)) {
    SCOPED_TRACE(f.target);
    EXPECT_NE(f.target, ptr);
    EXPECT_EQ(f.target.find("-journal"), std::string::npos);
    // The files of the run (inherited descriptors, a test runner's pipe,
    // are not status's).
    if (f.target.rfind(std::filesystem::canonical(dir.path).string() + "/", 0) == 0) {
      EXPECT_EQ(f.flags & O_ACCMODE, O_RDONLY);
    }
  }

  run_result run = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, dir.path);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(read_file(path("out.txt")), all);

  ::kill(pid, SIGCONT);
  run_result r = await_child(pid, (logs / "status.out"), (logs / "status.err"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\na run now: succeeds\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace testing_support
