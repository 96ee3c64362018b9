// Proves that a full disk makes progress: with less room than one gathered
// write, a run keeps the messages wholly written before the write failed,
// takes back only the one it cut, and moves the pointer past the whole
// ones; runs repeated while room is freed write every message once. And
// that a failed sync of the output takes the run's bytes back, so that the
// next run writes them once (twice only where they cannot be taken back).
//
// The full disk is a size-limited tmpfs mounted in a private mount
// namespace of the test process (the runs it starts share it); where the
// machine does not allow that, the test is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fault_support.h"

using namespace testing_support;

namespace {

// A tmpfs of size bytes at dir, for as long as the object lives.
struct small_fs {
  std::string dir;
  std::string why_not;  // empty when mounted
  small_fs(const std::string& at, const std::string& size) : dir(at) {
    std::filesystem::create_directory(dir);
    if (::unshare(CLONE_NEWNS) != 0) {
      why_not = std::string("no private mount namespace: ") + std::strerror(errno);
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_not = std::string("mounts cannot be made private: ") + std::strerror(errno);
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why_not = std::string("no tmpfs can be mounted: ") + std::strerror(errno);
    }
  }
  ~small_fs() {
    if (why_not.empty()) (void)::umount2(dir.c_str(), MNT_DETACH);
  }
  uint64_t free_bytes() const {
    struct statvfs v {};
    if (::statvfs(dir.c_str(), &v) != 0) return 0;
    return uint64_t{v.f_bavail} * v.f_frsize;
  }
};

// Fills the file system with files of chunk bytes until no byte more fits;
// returns the names of the whole ones (the last, shorter one stays).
std::vector<std::string> fill(const small_fs& fs, size_t chunk) {
  std::vector<std::string> names;
  const std::string block(chunk, 'f');
  for (int i = 0;; ++i) {
    const std::string name = fs.dir + "/filler." + std::to_string(i);
    std::ofstream f(name, std::ios::binary);
    f.write(block.data(), static_cast<std::streamsize>(block.size()));
    f.close();
    if (!f || std::filesystem::file_size(name) < chunk) break;
    names.push_back(name);
  }
  return names;
}

}  // namespace

TEST(FullDisk, EachFailingRunKeepsTheWholeMessagesThatFit) {
  temp_dir d;
  small_fs fs(d / "small", "4m");
  if (!fs.why_not.empty()) GTEST_SKIP() << fs.why_not;

  // 40 messages of 20 to 140 KiB, each line naming its message: about 3 MB.
  std::vector<test_message> msgs;
  selection sel;
  for (uint32_t i = 1; i <= 40; ++i) {
    std::string body;
    const size_t size = (20u + (i * 37u) % 121u) << 10;
    for (unsigned line = 0; body.size() < size; ++line)
      body += "message " + std::to_string(i) + " line " + std::to_string(line) + "\r\n";
    const std::string subj = "number " + std::to_string(i);
    msgs.push_back(plain_message(i, "SYSOP", subj, {body}));
    sel.numbers.push_back(i);
    sel.texts.push_back(exported_text(subj, {body}));
  }
  write_base(d / "MAIL", build_base(msgs));
  write_control(d.path, "small/out.txt");

  std::vector<std::string> fillers = fill(fs, 256u << 10);
  int kept = 0;
  for (int run = 1;; ++run) {
    SCOPED_TRACE("run " + std::to_string(run) + ", " + std::to_string(kept) + " messages kept before it");
    ASSERT_FALSE(fillers.empty()) << "room ran out before every message was written";
    std::filesystem::remove(fillers.back());
    fillers.pop_back();
    run_result r = run_zor(ZOR2FILE_BIN, d.path);
    const std::string out = read_file(d / "small/out.txt");
    const int whole = whole_prefix(out, sel);
    ASSERT_GE(whole, 0) << describe_output(out, sel);
    const uint32_t last = whole ? sel.numbers[static_cast<size_t>(whole) - 1] : 0;
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
    if (r.status == 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(whole, 40);
      ::testing::Test::RecordProperty("runs", run);
      break;
    }
    EXPECT_EQ(r.out, "\nError writing output file\n");
    EXPECT_EQ(r.err, "zor2file: small/out.txt: No space left on device\n");
    EXPECT_EQ(r.status, 2);
    // Progress, and no room left for the next message.
    EXPECT_GT(whole, kept);
    ASSERT_LT(whole, 40);
    const uint64_t room = fs.free_bytes() + (4096 - out.size() % 4096) % 4096;
    EXPECT_GT(sel.texts[static_cast<size_t>(whole)].size(), room);
    kept = whole;
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(FullDisk, FailedSyncOfTheOutput) {
  // The output's sync fails: the run takes its bytes back to the length the
  // journal recorded, and the next run writes the messages once. Where they
  // cannot be taken back (another program appended after them), they stay
  // and are written again: twice, never lost.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const std::string all = texts(sel, 0, sel.texts.size());
  struct {
    const char* what;
    std::string append;  // what another program appends after the run's write
    std::string after_failure, after_next;
  } cases[] = {
      {"taken back", "", "earlier\r\n", "earlier\r\n" + all},
      {"another program appended", "OTHER\r\n", "earlier\r\n" + all + "OTHER\r\n",
       "earlier\r\n" + all + "OTHER\r\n" + all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    write_file(d / "out.txt", "earlier\r\n");
    zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:1,fail:sync:out.txt:1");
    ASSERT_TRUE(wait_stopped(p));
    if (!c.append.empty()) {
      std::ofstream f(d / "out.txt", std::ios::binary | std::ios::app);
      f << c.append;
    }
    resume(p);
    run_result r = finish(p);
    EXPECT_EQ(r.out, "\nError writing output file\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(read_file(d / "out.txt"), c.after_failure);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));

    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), c.after_next);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
  }
}

TEST(FullDisk, FailedSyncOfARenamedOutput) {
  // Renamed between two writes: the old file's sync at the switch fails, its
  // bytes are taken back, and the next run writes every message once into
  // the file out_path names.
  const std::string big_a(3u << 20, 'a'), big_b(3u << 20, 'b');
  const auto base =
      build_base({plain_message(1, "SYSOP", "A", {big_a}), plain_message(2, "SYSOP", "B", {big_b}),
                  plain_message(3, "SYSOP", "C", {"small"})});
  const std::string all =
      exported_text("A", {big_a}) + exported_text("B", {big_b}) + exported_text("C", {"small"});
  temp_dir d;
  write_base(d / "MAIL", base);
  write_control(d.path);
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, "stop:write:out.txt:1,fail:sync:old.txt:1");
  ASSERT_TRUE(wait_stopped(p));
  std::filesystem::rename(d / "out.txt", d / "old.txt");
  resume(p);
  run_result r = finish(p);
  EXPECT_EQ(r.out, "\nError writing output file\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "old.txt"), "");
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));

  r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(byte_difference(read_file(d / "out.txt"), all), "");
  EXPECT_EQ(read_file(d / "old.txt"), "");
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
}
