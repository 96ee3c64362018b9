// Proves that a run looks at out_path once the output's flock is granted:
// a rotator that holds the lock while it renames the output and then
// compresses and removes the renamed file (as `flock OUT sh -c 'mv OUT
// OUT.1; gzip OUT.1'` does) loses nothing, since the run that waited
// appends to the file out_path names afterwards; and that an output that
// is renamed away at every lock gives up after ten tries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "fault_support.h"

using namespace testing_support;

namespace {

std::string all_texts(const selection& sel) {
  return texts(sel, 0, sel.texts.size());
}

// Whether /proc/locks shows pid waiting for a flock.
bool waits_for_flock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string pid_field = " " + std::to_string(pid) + " ";
  while (std::getline(locks, line))
    if (line.find("-> FLOCK") != std::string::npos && line.find(pid_field) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(LockThenLook, RotatorHoldingTheLockRenamesAndRemovesTheOutput) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path);
  write_file(d / "out.txt", "before\r\n");

  // The rotator takes the lock first; the run opens the output and waits.
  const int rotator = ::open((d / "out.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rotator, 0);
  ASSERT_EQ(::flock(rotator, LOCK_EX), 0);
  zor_process p = start_zor(ZOR2FILE_BIN, d.path);
  // A generous bound that tells a run that never waits from one that does.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!waits_for_flock(p.pid) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(waits_for_flock(p.pid)) << "the run never waited for the output's lock";

  // Renamed, "compressed" (read) and removed while the lock is held.
  std::filesystem::rename(d / "out.txt", d / "out.txt.1");
  const std::string rotated = read_file(d / "out.txt.1");
  std::filesystem::remove(d / "out.txt.1");
  ::close(rotator);

  run_result r = finish(p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rotated, "before\r\n");
  EXPECT_EQ(read_file(d / "out.txt"), all_texts(sel));
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}

TEST(LockThenLook, RenamedAtEveryLockUntilTheTriesAreUsedUp) {
  // The output is renamed away just after each lock is granted, a number of
  // times: the run opens out_path again each time, and after ten tries it
  // stops with nothing written and the pointer as it was.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  for (int renames : {1, 9, 10}) {
    SCOPED_TRACE(std::to_string(renames) + " renames");
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:lock:out.txt:*");
    int done = 0;
    while (wait_stopped(p)) {
      if (done < renames) {
        std::filesystem::rename(d / "out.txt", d / ("gone." + std::to_string(++done)));
      }
      resume(p);
    }
    run_result r = finish(p);
    EXPECT_EQ(done, renames);
    for (int i = 1; i <= done; ++i) EXPECT_EQ(read_file(d / ("gone." + std::to_string(i))), "");
    if (renames < 10) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(d / "out.txt"), all_texts(sel));
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
    } else {
      EXPECT_EQ(r.out, "Error opening output file, out.txt\n");
      EXPECT_EQ(r.status, 2);
      EXPECT_FALSE(file_exists(d / "out.txt"));
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));
    }
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
}

TEST(LockThenLook, SwitchAfterARotationLooksAgain) {
  // The output renamed between two writes, and the new file renamed away as
  // soon as the run has locked it: the run goes on in the file out_path
  // names after that, and every message is in one of the three files once.
  const std::string big_a(5u << 20, 'a');
  const auto base =
      build_base({plain_message(1, "SYSOP", "A", {big_a}), plain_message(2, "SYSOP", "B", {"bee"}),
                  plain_message(3, "SYSOP", "C", {"sea"})});
  const std::string a = exported_text("A", {big_a}), b = exported_text("B", {"bee"}),
                    c = exported_text("C", {"sea"});
  temp_dir d;
  write_base(d / "MAIL", base);
  write_control(d.path);
  // Message A goes out alone, past the gather limit, in two pieces; the
  // second lock of out.txt is the switch's.
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:2,stop:lock:out.txt:2");
  ASSERT_TRUE(wait_stopped(p));
  std::filesystem::rename(d / "out.txt", d / "first.txt");
  resume(p);
  ASSERT_TRUE(wait_stopped(p));
  std::filesystem::rename(d / "out.txt", d / "second.txt");
  resume(p);
  run_result r = finish(p);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "first.txt"), a);
  EXPECT_EQ(read_file(d / "second.txt"), "");
  EXPECT_EQ(read_file(d / "out.txt"), b + c);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}
