// Proves that an output rotated by a consumer between two writes of a run
// (renamed away, or copied and truncated to 0) keeps every message once:
// the messages written before the rotation stay in the old file, the rest
// go to the new one. A kill after any operation from the rotation to the
// end leaves, once the next run has finished, the same, except that where
// the kill came before the run had written the pointer past the old file's
// messages (a kill keeps a write that was not yet synced), those are
// written again into the new file.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

// Two messages of 3 MiB each and a small one: past the gather limit, the
// first goes out alone in the run's first write, the other two in its second.
struct rotation_base {
  base_image image;
  std::string a, b, c;
};

rotation_base make_base() {
  rotation_base r;
  const std::string big_a(3u << 20, 'a'), big_b(3u << 20, 'b');
  r.image = build_base({plain_message(1, "SYSOP", "A", {big_a}), plain_message(2, "SYSOP", "B", {big_b}),
                        plain_message(3, "SYSOP", "C", {"small"})});
  r.a = exported_text("A", {big_a});
  r.b = exported_text("B", {big_b});
  r.c = exported_text("C", {"small"});
  return r;
}

// The run stopped after its first write to the output.
const std::string STOP = "stop:write:out.txt:1";

std::string names(const std::string& bytes, const rotation_base& b) {
  std::string s;
  for (size_t at = 0; at < bytes.size();) {
    const std::string* parts[] = {&b.a, &b.b, &b.c};
    const char* tags[] = {"A", "B", "C"};
    bool found = false;
    for (int i = 0; i < 3 && !found; ++i) {
      if (bytes.compare(at, parts[i]->size(), *parts[i]) == 0) {
        s += tags[i];
        at += parts[i]->size();
        found = true;
      }
    }
    if (!found) return s + "+" + std::to_string(bytes.size() - at) + " other bytes";
  }
  return s.empty() ? "nothing" : s;
}

}  // namespace

TEST(Rotation, KilledAfterEachOperationFromTheRotationOn) {
  const rotation_base b = make_base();
  for (rotation how : {rotation::rename, rotation::copy_truncate}) {
    const char* how_name = how == rotation::rename ? "renamed away" : "copied and truncated";
    // A clean run with the rotation: its operations after the stop, and the
    // point from which the pointer counts the old file's message.
    std::vector<std::string> trace;
    size_t stop_at = 0;
    {
      temp_dir d;
      write_base(d / "MAIL", b.image);
      write_control(d.path);
      zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, STOP, d / "trace");
      ASSERT_TRUE(wait_stopped(p));
      stop_at = trace_lines(d / "trace").size();
      rotate(d, how);
      resume(p);
      run_result r = finish(p);
      ASSERT_EQ(r.out, "");
      ASSERT_EQ(r.status, 0);
      EXPECT_EQ(names(read_file(d / "old.txt"), b), "A");
      EXPECT_EQ(names(read_file(d / "out.txt"), b), "BC");
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
      trace = trace_lines(d / "trace");
    }
    // The pointer's first write after the stop moves it past A.
    size_t ptr_written = 0;
    const std::string ptr_write = "/SYSOP.PTR 10";
    for (size_t i = stop_at; i < trace.size() && !ptr_written; ++i)
      if (trace[i].rfind("write ", 0) == 0 && trace[i].size() > ptr_write.size() &&
          trace[i].compare(trace[i].size() - ptr_write.size(), ptr_write.size(), ptr_write) == 0)
        ptr_written = i + 1;
    ASSERT_GT(ptr_written, stop_at);

    for (size_t k = stop_at + 1; k <= trace.size(); ++k) {
      const bool counted = k >= ptr_written;
      const std::string want_new = counted ? "BC" : "ABC";
      SCOPED_TRACE(std::string(how_name) + ", killed after operation " + std::to_string(k) + " (" +
                   trace[k - 1] + "): old file A, new file " + want_new);
      temp_dir d;
      write_base(d / "MAIL", b.image);
      write_control(d.path);
      zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, STOP + ",kill:*:*:" + std::to_string(k));
      ASSERT_TRUE(wait_stopped(p));
      rotate(d, how);
      resume(p);
      run_result r = finish(p);
      EXPECT_EQ(r.status, 128 + SIGKILL);

      r = run_zor(ZOR2FILE_BIN, d.path);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(names(read_file(d / "old.txt"), b), "A");
      EXPECT_EQ(names(read_file(d / "out.txt"), b), want_new);
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
      EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

TEST(Rotation, OutputWhoseDirectoryIsGoneStopsTheRun) {
  // Renamed away with its directory: the run commits what it wrote there
  // and starts over, the path cannot be opened again, so the run stops, and
  // the next run, once the directory is back, writes the other messages
  // there.
  const rotation_base b = make_base();
  temp_dir d;
  write_base(d / "MAIL", b.image);
  std::filesystem::create_directory(d / "outdir");
  write_control(d.path, "outdir/out.txt");
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, STOP);
  ASSERT_TRUE(wait_stopped(p));
  std::filesystem::rename(d / "outdir", d / "moved");
  resume(p);
  run_result r = finish(p);
  EXPECT_EQ(r.out, "Error opening output file, outdir/out.txt\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(1, 1, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  EXPECT_EQ(names(read_file(d / "moved/out.txt"), b), "A");

  std::filesystem::create_directory(d / "outdir");
  r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(names(read_file(d / "outdir/out.txt"), b), "BC");
  EXPECT_EQ(names(read_file(d / "moved/out.txt"), b), "A");
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(3, 3, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}
