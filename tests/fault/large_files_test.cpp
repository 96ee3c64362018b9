// Proves that offsets and lengths past 2^31 and 2^32 are read, written and
// journalled exactly, on 32-bit hosts as on 64-bit ones: a base whose
// headers lie past 2^31 and whose bodies lie past 2^31, near 2^32, across
// 2^32 and (through the 32-bit sum data_offset + dfield_offset, which
// wraps) at the start of the file, exported onto outputs already past
// 2^31, just below 2^32 and past 2^32; each run is killed after its first
// write to the output, and the next run recovers and completes the export.
//
// The files are sparse: only the bytes a test writes take room, so the
// cases cost a few MiB on file systems with holes. Where the temporary
// directory's file system keeps no holes (or no files that large) the test
// says so and skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

constexpr uint64_t GiB2 = uint64_t{1} << 31;
constexpr uint64_t GiB4 = uint64_t{1} << 32;

void write_at(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
}

// count bytes of path from offset (fewer at the end of the file).
std::string read_at(const std::string& path, uint64_t offset, size_t count) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::string s(count, '\0');
  const ssize_t n = ::pread(fd, s.data(), count, static_cast<off_t>(offset));
  ::close(fd);
  if (n < 0) throw std::runtime_error("cannot read " + path);
  s.resize(static_cast<size_t>(n));
  return s;
}

uint64_t size_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return static_cast<uint64_t>(st.st_size);
}

// "" when dir's file system keeps a hole of more than 4 GiB without
// giving it room, else why not.
std::string holes_unsupported(const std::string& dir) {
  const std::string probe = dir + "/hole-probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create a file in " + dir;
  const bool grown = ::ftruncate(fd, static_cast<off_t>(GiB4 + 4096)) == 0 && ::pwrite(fd, "x", 1, static_cast<off_t>(GiB4)) == 1;
  struct stat st;
  const bool stated = ::fstat(fd, &st) == 0;
  ::close(fd);
  ::unlink(probe.c_str());
  if (!grown) return "the file system of " + dir + " holds no file past 4 GiB";
  if (!stated || uint64_t(st.st_blocks) * 512 > (uint64_t{64} << 20))
    return "the file system of " + dir + " keeps no holes";
  return "";
}

// One message placed anywhere: its header at hdr_offset in the header
// file, its dfields' data at data_offset + dfield_offset (mod 2^32).
struct placed_message {
  uint32_t number;
  std::string to;
  std::string subject;
  uint32_t hdr_offset;
  uint32_t data_offset;
  std::vector<std::pair<uint32_t, std::string>> dfields;  // dfield_offset, data as stored
};

// Writes MAIL.ZID, MAIL.ZHD and MAIL.ZDT in dir, each header and body at
// its own place in otherwise empty (sparse) files.
void write_placed_base(const std::string& dir, const std::vector<placed_message>& msgs) {
  std::string zid;
  for (const placed_message& p : msgs) {
    test_message m = plain_message(p.number, p.to, p.subject, {});
    m.hdr_offset = p.hdr_offset;
    m.data_offset = p.data_offset;
    for (const auto& [offset, data] : p.dfields) {
      test_dfield d = text_dfield(data);
      d.offset = offset;
      m.dfields.push_back(d);
    }
    const base_image one = build_base({m});
    zid += one.zid;
    write_at(dir + "/MAIL.ZHD", p.hdr_offset, one.zhd);
    for (const auto& [offset, data] : p.dfields) write_at(dir + "/MAIL.ZDT", uint32_t(p.data_offset + offset), data);
  }
  write_file(dir + "/MAIL.ZID", zid);
}

std::string text_of(size_t length, const std::string& word) {
  std::string s;
  for (size_t line = 0; s.size() < length; ++line) s += word + " line " + std::to_string(line) + "\r\n";
  s.resize(length);
  return s;
}

uint64_t le64_at(const std::string& bytes, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | uint8_t(bytes.at(at + size_t(i)));
  return v;
}

}  // namespace

TEST(LargeFiles, ExportAndRecoveryPastTwoAndFourGiB) {
  temp_dir scratch;
  const std::string why = holes_unsupported(scratch.path);
  if (!why.empty()) GTEST_SKIP() << why;

  // Message 1 is larger than one write, so the first write holds part of
  // the export only; message 3's compressed stream is long enough for the
  // codec's word-at-a-time paths.
  const std::string big = text_of((size_t{4} << 20) + 1000, "first");
  const std::string packed = text_of(60000, "packed words, packed words again");
  const std::string across = text_of(300, "across");
  const std::string wrapped = "a body whose offset wraps to the start of the file";
  const std::vector<placed_message> msgs = {
      {1, "SYSOP", "past 2 GiB", uint32_t(GiB2), uint32_t(GiB2 + 0x1000), {{0x100, plain_body(big)}}},
      {2, "SOMEONE ELSE", "not ours", uint32_t(GiB2 + 0x1000), 0xC0000000u, {{0, plain_body("hidden")}}},
      {3, "SYSOP", "near 4 GiB", 0xE0000000u, uint32_t(GiB4 - 0x10000), {{0x10, lzhuf_body(packed)}}},
      {4, "SYSOP", "across and wrapped", 0xFFFFF000u, 0xFFFFFF00u,
       {{0xF0, plain_body(across)}, {0x300, plain_body(wrapped)}}},
  };
  const std::string all = exported_text("past 2 GiB", {big}) + exported_text("near 4 GiB", {packed}) +
                          exported_text("across and wrapped", {across, wrapped});
  const std::string marker = "an earlier export ends here\r\n";

  for (const uint64_t before : {GiB2 + 16, GiB4 - 40, GiB4 + 16}) {
    SCOPED_TRACE("output of " + std::to_string(before) + " bytes");
    temp_dir d(scratch.path);
    write_placed_base(d.path, msgs);
    ASSERT_GT(size_of(d / "MAIL.ZDT"), GiB4) << "the second body runs past 2^32";
    write_at(d / "out.txt", before - marker.size(), marker);
    write_control(d.path);

    // Killed just after its first write to the output: that write is a
    // piece of the export from its start, the journal records the length
    // before it exactly, and the pointer still says nothing was exported.
    const run_result killed = run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:write:out.txt:1");
    EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    const uint64_t after_kill = size_of(d / "out.txt");
    ASSERT_GT(after_kill, before);
    ASSERT_LT(after_kill, before + all.size());
    EXPECT_EQ(read_at(d / "out.txt", before - marker.size(), marker.size()), marker);
    EXPECT_EQ(read_at(d / "out.txt", before, all.size()), all.substr(0, after_kill - before));
    const std::string journal = read_file(d / "SYSOP.PTR-journal");
    // The length follows magic and state (8), the pointer's id and last_msg
    // (25), the output's and its directory's ids (42).
    ASSERT_GE(journal.size(), 87u);
    EXPECT_EQ(le64_at(journal, 8 + 25 + 42), before) << "the journal's output length";
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(0, 0, 0x00FD));

    // The next run counts what the killed one wrote and appends the rest.
    const run_result r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(size_of(d / "out.txt"), before + all.size());
    EXPECT_EQ(read_at(d / "out.txt", before - marker.size(), marker.size()), marker);
    EXPECT_EQ(byte_difference(read_at(d / "out.txt", before, all.size() + 1), all), "");
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(4, 4, 0x00FD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
}
