// Proves that a run killed anywhere leaves nothing that the next run does
// not sort out: killed after any one of its file operations, killed again
// after any operation of the run that follows, or killed inside a write
// cut short at a page boundary or at any byte, the runs that follow bring
// the output to every selected message exactly once, whole, in index order,
// with the pointer at the last and no journal left.
#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fault_support.h"
#include "sanitizer.h"
#include "workers.h"

using namespace testing_support;

namespace {

struct crash_base {
  base_image image;
  selection sel;
  std::string all;  // every selected message, once, in order
};

crash_base from_samples(const std::vector<sample_message>& msgs) {
  crash_base b{sample_base(msgs), selected(msgs), ""};
  b.all = texts(b.sel, 0, b.sel.texts.size());
  return b;
}

// Messages whose texts straddle pages, and one past the gather limit that
// goes out in pieces: a kill can cut any of their writes short.
crash_base paged_base() {
  std::vector<test_message> ms;
  crash_base b;
  std::mt19937 rng(7);
  const size_t sizes[] = {5000, 300, 9000, 4096, 5u << 20, 12000, 70};
  uint32_t number = 1;
  for (size_t size : sizes) {
    std::string body(size, ' ');
    for (char& c : body) c = static_cast<char>('a' + rng() % 26);
    const std::string subj = "message " + std::to_string(number);
    ms.push_back(plain_message(number, "SYSOP", subj, {body}));
    b.sel.numbers.push_back(number);
    b.sel.texts.push_back(exported_text(subj, {body}));
    ++number;
    ms.push_back(plain_message(number++, "OTHER", "not ours", {"x"}));
  }
  // A compressed one too.
  const std::string text(6000, 'z');
  test_message packed = plain_message(number, "SYSOP", "packed", {});
  packed.dfields = {text_dfield(lzhuf_body(text))};
  ms.push_back(packed);
  b.sel.numbers.push_back(number);
  b.sel.texts.push_back(exported_text("packed", {text}));
  b.image = build_base(ms);
  b.all = texts(b.sel, 0, b.sel.texts.size());
  return b;
}

// The state before the run: with done_before messages already exported.
void prepare(const temp_dir& d, const crash_base& b, size_t done_before) {
  write_base(d / "MAIL", b.image);
  write_control(d.path);
  if (done_before) {
    const uint32_t last = b.sel.numbers[done_before - 1];
    write_file(d / "out.txt", texts(b.sel, 0, done_before));
    write_file(d / "SYSOP.PTR", ptr_record(last, last, 0xFD));
  }
}

size_t operations_of(const std::string& program, const std::string& dir) {
  const std::string trace = dir + "/.trace-ops";
  run_result r = run_zor(program, dir, "", trace);
  const size_t n = trace_lines(trace).size();
  std::remove(trace.c_str());
  return r.status >= 0 ? n : 0;
}

// The run to completion after the crashes: every message once.
void expect_finished(const temp_dir& d, const crash_base& b) {
  run_result r = run_zor(ZOR2FILE_BIN, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  const std::string out = file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
  EXPECT_TRUE(out == b.all) << "output is not every message once: " << out.size() << " bytes for "
                            << b.all.size();
  const uint32_t last = b.sel.numbers.back();
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(last, last, 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
}

}  // namespace

TEST(Crashes, KilledAfterEveryOperation) {
  const crash_base b = from_samples(sample_messages());
  int crash_points = 0;
  for (size_t done_before : {size_t{0}, size_t{1}}) {
    size_t operations = 0;
    {
      temp_dir d;
      prepare(d, b, done_before);
      operations = operations_of(ZOR2FILE_FAULT_BIN, d.path);
      ASSERT_GT(operations, 10u);
      ASSERT_EQ(read_file(d / "out.txt"), b.all);
    }
    for (size_t k = 1; k <= operations; ++k) {
      SCOPED_TRACE((done_before ? "resumed run" : "first run") + std::string(", killed after operation ") +
                   std::to_string(k));
      temp_dir d;
      prepare(d, b, done_before);
      run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:*:*:" + std::to_string(k));
      ++crash_points;
      EXPECT_EQ(r.status, 128 + SIGKILL);
      // Between operations, the output holds whole messages only.
      const std::string out = file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
      EXPECT_GE(whole_prefix(out, b.sel), static_cast<int>(done_before)) << out;
      expect_finished(d, b);
      if (::testing::Test::HasFailure()) return;
    }
  }
  ::testing::Test::RecordProperty("crash_points_tried", crash_points);
}

TEST(Crashes, KilledTwiceInARow) {
  const crash_base b = from_samples(sample_messages());
  size_t first_ops = 0;
  {
    temp_dir d(memory_tmp());
    prepare(d, b, 0);
    first_ops = operations_of(ZOR2FILE_FAULT_BIN, d.path);
  }
  // The first kill points are independent of each other: they are taken
  // side by side, each with every kill point of the run that follows it.
  // Under AddressSanitizer (whose start-up makes every run several times
  // slower) every eighth pair is tried, under an emulator every 32nd:
  // a different second kill point for each first one.
  const size_t stride = UNDER_ASAN ? 8 : sweep_stride(32);
  std::atomic<size_t> next{1};
  std::atomic<int> crash_points{0};
  auto second_kills = [&](size_t k1) {
    size_t second_ops = 0;
    {
      temp_dir d(memory_tmp());
      prepare(d, b, 0);
      (void)run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:*:*:" + std::to_string(k1));
      second_ops = operations_of(ZOR2FILE_FAULT_BIN, d.path);
    }
    for (size_t k2 = 1; k2 <= second_ops && !::testing::Test::HasFailure(); ++k2) {
      if ((k1 + k2) % stride != 0) continue;
      SCOPED_TRACE("killed after operation " + std::to_string(k1) + ", then after operation " +
                   std::to_string(k2) + " of the next run");
      temp_dir d(memory_tmp());
      prepare(d, b, 0);
      (void)run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:*:*:" + std::to_string(k1));
      run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:*:*:" + std::to_string(k2));
      ++crash_points;
      EXPECT_EQ(r.status, 128 + SIGKILL) << r.out;
      expect_finished(d, b);
    }
  };
  auto worker = [&] {
    try {
      for (size_t k1 = next++; k1 <= first_ops && !::testing::Test::HasFailure(); k1 = next++) second_kills(k1);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "a run could not be made: " << e.what();
    }
  };
  run_workers(test_workers(2, 8), [&](unsigned) { worker(); });
  ::testing::Test::RecordProperty("crash_points_tried", crash_points.load());
}

TEST(Crashes, KilledInsideAWriteCutShort) {
  const crash_base b = paged_base();
  std::mt19937 rng(20261222);
  int crash_points = 0;
  for (size_t done_before : {size_t{0}, size_t{2}}) {
    // Every system call that writes the output, from a clean run's trace.
    size_t writes = 0;
    std::vector<size_t> sizes;
    {
      temp_dir d;
      prepare(d, b, done_before);
      run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
      ASSERT_EQ(r.status, 0);
      for (const std::string& line : trace_lines(d / "trace")) {
        if (line.rfind("write ", 0) != 0 || line.find("/out.txt ") == std::string::npos) continue;
        ++writes;
        sizes.push_back(std::stoul(line.substr(line.find_last_of(' ') + 1)));
      }
      ASSERT_GE(writes, 3u);
    }
    for (size_t w = 1; w <= writes; ++w) {
      const size_t random_keep = 1 + rng() % (sizes[w - 1] > 1 ? sizes[w - 1] - 1 : 1);
      for (const std::string& keep : {std::string("page"), std::to_string(random_keep)}) {
        SCOPED_TRACE("write " + std::to_string(w) + " of the output cut to " + keep + ", then a kill" +
                     (done_before ? " (resumed run)" : ""));
        temp_dir d;
        prepare(d, b, done_before);
        run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "tear:write:out.txt:" + std::to_string(w) + ":" + keep);
        ++crash_points;
        EXPECT_EQ(r.status, 128 + SIGKILL);
        expect_finished(d, b);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
  ::testing::Test::RecordProperty("crash_points_tried", crash_points);
}
