// Proves how a run reads the base: the header and data files through
// buffers that each system call fills with up to 64 KiB, so a read that a
// buffer holds costs none; and that a message the board adds to the base
// while a run reads it, after the run has opened the files and taken their
// lengths, is exported once and whole: by that run when it is added before
// the walk has reached the end of the index, else by the next run. The
// added header and body lie past the lengths taken at the open and past
// every buffered byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

// Appends to the live base as a board adds a message: the data, then the
// header, then the index record, one write each.
void add_to_base(const std::string& stem, const base_image& before, const base_image& after) {
  for (auto [ext, part] : {std::pair{".ZDT", &base_image::zdt}, {".ZHD", &base_image::zhd},
                           {".ZID", &base_image::zid}}) {
    const std::string bytes = (after.*part).substr((before.*part).size());
    int fd = open((stem + ext).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
  }
}

// The reads of one base file in a trace ("read <path> <bytes>"), and the
// bytes they moved.
struct file_reads {
  size_t calls = 0;
  uint64_t bytes = 0;
};

file_reads reads_of(const std::vector<std::string>& trace, const std::string& file) {
  file_reads r;
  for (const std::string& line : trace) {
    const size_t space = line.find_last_of(' ');
    if (line.rfind("read ", 0) != 0 || space == std::string::npos) continue;
    const std::string path = line.substr(5, space - 5);
    if (path.size() <= file.size() || path.compare(path.size() - file.size() - 1, std::string::npos, "/" + file) != 0)
      continue;
    ++r.calls;
    const long n = std::stol(line.substr(space + 1));
    if (n > 0) r.bytes += static_cast<uint64_t>(n);
  }
  return r;
}

}  // namespace

TEST(BaseReads, EachFillOfABufferIsOneSystemCall) {
  constexpr size_t FILL = 64 * 1024;
  struct {
    const char* what;
    int messages;
    size_t body;
  } cases[] = {
      {"files smaller than a buffer", 5, 100},
      {"files of several buffers", 3000, 100},
      {"bodies of 2 KB", 400, 2000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<test_message> msgs;
    std::string want;
    for (int i = 1; i <= c.messages; ++i) {
      const std::string subj = "message " + std::to_string(i);
      const std::string body(c.body, static_cast<char>('a' + i % 26));
      msgs.push_back(plain_message(static_cast<uint32_t>(i), "SYSOP", subj, {body}));
      want += exported_text(subj, {body});
    }
    const base_image img = build_base(msgs);
    temp_dir d;
    write_base(d / "MAIL", img);
    write_control(d.path);
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), want);
    const std::vector<std::string> trace = trace_lines(d / "trace");
    // The walk reads each file from its start to its end: every fill but the
    // last is a whole buffer, less at most the one record that did not fit.
    const size_t header_max = 70 + 10 + 4 + 5 + 4 + 12;
    const size_t data_max = 2 + c.body;
    for (auto [file, size, record] : {std::tuple{"MAIL.ZHD", img.zhd.size(), header_max},
                                      {"MAIL.ZDT", img.zdt.size(), data_max}}) {
      SCOPED_TRACE(file);
      const size_t n = reads_of(trace, file).calls;
      EXPECT_GE(n, (size + FILL - 1) / FILL);
      EXPECT_LE(n, (size + FILL - record - 1) / (FILL - record));
    }
    // The index: one read a block, and one that finds its end.
    EXPECT_EQ(reads_of(trace, "MAIL.ZID").calls, 2u);
    if (::testing::Test::HasFailure()) return;
  }
}

// A walk that goes forward reads every byte of the base once: a header,
// translation list or body that straddles the end of a fill is not read
// again from its start, the list and the body of a text dfield come from
// one fill, and a body larger than the read-ahead (plain, in pieces, or a
// compressed stream) is not read again where the fill held its start.
TEST(BaseReads, EveryByteOfTheBaseIsReadOnce) {
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 200000; ++i) t += "line " + std::to_string(i) + " of the text, with words.\n";
    return t;
  }();
  // Bytes that do not compress: the stream is longer than a buffer.
  const std::string noise = [] {
    std::string n;
    uint32_t x = 22;
    while (n.size() < 65000) {
      x = x * 1103515245u + 12345u;
      n += static_cast<char>(x >> 23);
    }
    return n;
  }();
  struct {
    const char* what;
    int messages;
    std::vector<size_t> plain;       // plain bodies of these sizes
    std::vector<size_t> compressed;  // compressed bodies of this much text
    bool noisy = false;              // the compressed text is noise
  } cases[] = {
      {"2 KB plain bodies, straddling fills", 300, {2000}, {}},
      {"plain and compressed bodies of many sizes", 200, {100, 3001, 17}, {2500, 40}},
      {"plain bodies larger than a buffer", 6, {70000, 150000}, {}},
      {"a plain body of more than one piece", 2, {1536 * 1024 + 5}, {}},
      {"compressed streams larger than a buffer", 4, {10}, {65000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<test_message> msgs;
    std::string want;
    for (int i = 1; i <= c.messages; ++i) {
      const std::string subj = "message " + std::to_string(i);
      test_message m;
      m.number = static_cast<uint32_t>(i);
      m.fields = {recipient("SYSOP"), subject(subj)};
      std::vector<std::string> bodies;
      size_t at = static_cast<size_t>(i) * 37;
      for (size_t n : c.plain) {
        bodies.push_back(n <= text.size() ? text.substr(at % (text.size() - n + 1), n) : std::string(n, 'p'));
        m.dfields.push_back(text_dfield(plain_body(bodies.back())));
        at += n;
      }
      for (size_t n : c.compressed) {
        bodies.push_back(c.noisy ? noise.substr(0, n) : text.substr(at % (text.size() - n), n));
        m.dfields.push_back(text_dfield(lzhuf_body(bodies.back())));
        at += n;
      }
      msgs.push_back(m);
      want += exported_text(subj, bodies);
    }
    const base_image img = build_base(msgs);
    temp_dir d;
    write_base(d / "MAIL", img);
    write_control(d.path);
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), want);
    const std::vector<std::string> trace = trace_lines(d / "trace");
    for (auto [file, size] : {std::pair{"MAIL.ZID", img.zid.size()}, {"MAIL.ZHD", img.zhd.size()},
                              {"MAIL.ZDT", img.zdt.size()}}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(reads_of(trace, file).bytes, size);
    }
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(BaseGrowth, AMessageAddedDuringARunIsExportedOnceWhole) {
  const auto msgs = sample_messages();
  selection sel = selected(msgs);
  const base_image before = sample_base(msgs);
  base_image after = before;
  // Its second body is larger than a read-ahead buffer.
  const std::string large(70000, 'L');
  append_message(after, plain_message(13, "SYSOP", "added", {"added during the run", large}));
  sel.numbers.push_back(13);
  sel.texts.push_back(exported_text("added", {"added during the run", large}));
  const size_t n = sel.texts.size();

  // Which run exports the added message: the run it was added during, the
  // next one, or either (when the pause may come before or after the walk
  // has reached the end of the index).
  enum class by { this_run, next_run, either };
  struct {
    const char* what;
    std::string plan;  // where the run pauses while the message is added
    by exported;
  } cases[] = {
      {"after the first read of the index", "stop:read:MAIL.ZID:1", by::this_run},
      {"after the first header was read", "stop:read:MAIL.ZHD:1", by::this_run},
      {"after the first body was read", "stop:read:MAIL.ZDT:1", by::this_run},
      {"after the first write of the output", "stop:write:out.txt:1", by::either},
      {"after the walk, as the data file is closed", "stop:close:MAIL.ZDT:1", by::next_run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", before);
    write_control(d.path);
    zor_process p = start_zor(ZOR2FILE_FAULT_BIN, d.path, c.plan);
    ASSERT_TRUE(wait_stopped(p));
    add_to_base(d / "MAIL", before, after);
    resume(p);
    run_result r = finish(p);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    const std::string out = read_file(d / "out.txt");
    size_t first_run = c.exported == by::this_run ? n : n - 1;
    if (c.exported == by::either && out == texts(sel, 0, n)) first_run = n;
    EXPECT_EQ(out, texts(sel, 0, first_run));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"),
              ptr_record(sel.numbers[first_run - 1], sel.numbers[first_run - 1], 0xFD));

    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, n));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(13, 13, 0xFD));
    if (::testing::Test::HasFailure()) return;
  }
}
