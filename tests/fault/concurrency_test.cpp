// Proves that runs repeated while another process appends messages to the
// base export every message addressed to the name whole, exactly once and
// in order; and that a second run for the same name while the first holds
// the PTR file reports the lock, exports nothing and changes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fault_support.h"
#include "workers.h"

using namespace testing_support;

namespace {

constexpr int WRITER_MESSAGES = 300;

// Message i of the writer: two in three to SYSOP, every fourth compressed,
// bodies from empty to a few kilobytes.
test_message writer_message(int i, std::string& text) {
  const bool ours = i % 3 != 1;
  const std::string subj = "message " + std::to_string(i);
  std::string body;
  for (int k = 0; k < (i * 37) % 211; ++k) body += "line " + std::to_string(k) + " of " + subj + "\r\n";
  test_message m = plain_message(static_cast<uint32_t>(i + 1), ours ? "SYSOP" : "OTHER", subj, {});
  m.dfields = {text_dfield(i % 4 == 0 ? lzhuf_body(body) : plain_body(body))};
  text = ours ? exported_text(subj, {body}) : "";
  return m;
}

bool append_piece(int fd, const std::string& bytes) {
  return write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// The writer process: each message's data, then its header, then its index
// record, one write each, as a message base writer adds a message.
[[noreturn]] void run_writer(const std::string& stem) {
  int zdt = open((stem + ".ZDT").c_str(), O_WRONLY | O_APPEND);
  int zhd = open((stem + ".ZHD").c_str(), O_WRONLY | O_APPEND);
  int zid = open((stem + ".ZID").c_str(), O_WRONLY | O_APPEND);
  if (zdt < 0 || zhd < 0 || zid < 0) _exit(3);
  base_image img;
  for (int i = 0; i < WRITER_MESSAGES; ++i) {
    const base_image before = img;
    std::string text;
    append_message(img, writer_message(i, text));
    if (!append_piece(zdt, img.zdt.substr(before.zdt.size())) ||
        !append_piece(zhd, img.zhd.substr(before.zhd.size())) ||
        !append_piece(zid, img.zid.substr(before.zid.size())))
      _exit(4);
    usleep(static_cast<useconds_t>(300 + (i % 7) * 150));
  }
  _exit(0);
}

}  // namespace

TEST(Concurrency, RunsRepeatWhileAWriterAppends) {
  temp_dir d;
  write_base(d / "MAIL", base_image{});
  write_control(d.path);
  std::string want;
  uint32_t last = 0;
  for (int i = 0; i < WRITER_MESSAGES; ++i) {
    std::string text;
    const test_message m = writer_message(i, text);
    want += text;
    if (!text.empty()) last = m.number;
  }

  check_may_fork();
  pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) run_writer(d / "MAIL");
  int runs = 0;
  int ws = 0;
  for (;;) {
    const bool writer_done = waitpid(writer, &ws, WNOHANG) == writer;
    run_result r = run_zor(ZOR2FILE_BIN, d.path);
    ++runs;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    if (::testing::Test::HasFailure() || writer_done) break;
  }
  if (::testing::Test::HasFailure()) waitpid(writer, &ws, 0);
  ASSERT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << "writer failed, status " << ws;
  EXPECT_EQ(read_file(d / "out.txt"), want);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
  ::testing::Test::RecordProperty("writer_messages", WRITER_MESSAGES);
  ::testing::Test::RecordProperty("runs", runs);
}

TEST(Concurrency, SecondRunWhileTheFirstHoldsThePointer) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  std::string all;
  for (const auto& t : sel.texts) all += t;
  struct {
    const char* what;
    std::string plan;  // where the first run pauses, the PTR file locked
  } cases[] = {
      {"right after taking the lock", "stop:lock:SYSOP.PTR:1"},
      {"after its first message", "stop:write:out.txt:1"},
      {"after writing the pointer record", "stop:write:SYSOP.PTR:2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    zor_process first = start_zor(ZOR2FILE_FAULT_BIN, d.path, c.plan);
    ASSERT_TRUE(wait_stopped(first));
    const bool had_out = file_exists(d / "out.txt");
    const std::string out_before = had_out ? read_file(d / "out.txt") : "";
    const std::string ptr_before = read_file(d / "SYSOP.PTR");

    run_result second = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(second.out, "\nError opening PTR file, SYSOP.PTR\n");
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(file_exists(d / "out.txt"), had_out);
    if (had_out) {
      EXPECT_EQ(read_file(d / "out.txt"), out_before);
    }
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_before);

    resume(first);
    run_result r = finish(first);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), all);
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(12, 12, 0xFD));
  }
}
