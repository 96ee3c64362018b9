// Proves the order in which a run makes its work durable (each message one
// write; the output synced, and its directory when the run made it, before
// the pointer record is written; the record synced after, and its directory
// when the run made the PTR file), and that a failure of any one read,
// write, sync, open or close prints its one message, exits 2, and loses no
// message: the next run writes every one at least once, in order.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

std::string real_dir(const std::string& path) {
  char buf[PATH_MAX];
  return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

// The writes and syncs of a trace, their files named out, ptr or dir.
std::vector<std::string> durable_steps(const std::vector<std::string>& trace, const std::string& dir) {
  std::vector<std::string> steps;
  const std::pair<std::string, std::string> files[] = {
      {dir + "/out.txt", "out"}, {dir + "/SYSOP.PTR", "ptr"}, {dir, "dir"}};
  for (const auto& line : trace) {
    const size_t space = line.find(' ');
    const std::string op = line.substr(0, space);
    if (op != "write" && op != "sync") continue;
    std::string rest = line.substr(space + 1);
    for (const auto& [path, name] : files) {
      if (rest == path || rest.rfind(path + " ", 0) == 0) {
        rest = name + rest.substr(path.size());
        break;
      }
    }
    steps.push_back(op + " " + rest);
  }
  return steps;
}

}  // namespace

TEST(Durability, OutputSyncedBeforeThePointerMoves) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  std::vector<std::string> message_writes;
  for (const auto& t : sel.texts) message_writes.push_back("write out " + std::to_string(t.size()));
  auto then = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct {
    const char* what;
    bool earlier_run;   // out.txt and SYSOP.PTR exist, the pointer before every message
    bool all_exported;  // the pointer already after every message
    std::vector<std::string> steps;
  } cases[] = {
      {"output and pointer created", false, false,
       then(then({"write ptr 10"}, message_writes),
            {"sync out", "sync dir", "write ptr 10", "sync ptr", "sync dir"})},
      {"output and pointer already there", true, false,
       then(message_writes, {"sync out", "write ptr 10", "sync ptr"})},
      {"nothing to export", true, true, {"write ptr 10", "sync ptr"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    if (c.earlier_run) {
      const uint32_t last = c.all_exported ? sel.numbers.back() : 0;
      write_file(d / "out.txt", "earlier\r\n");
      write_file(d / "SYSOP.PTR", ptr_record(last, last, 0xFD));
    }
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(durable_steps(trace_lines(d / "trace"), real_dir(d.path)), c.steps);
  }
}

TEST(Durability, EachFailingOperationLosesNoMessage) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  struct {
    const char* what;
    std::string plan;  // "DIR" stands for the run's directory
    std::string message;
    int whole;    // selected messages whole in the output after the run
    int pointer;  // of them, the ones the PTR file counts
  } cases[] = {
      {"output sync", "fail:sync:out.txt:1", "\nError writing output file\n", 4, 0},
      // Opens 1-5 are the four messages' (the first tries, then creates).
      {"output reopened for its sync", "fail:open:out.txt:6", "\nError writing output file\n", 4, 0},
      {"output directory sync", "fail:sync:DIR:1", "\nError writing output file\n", 4, 0},
      {"pointer record write", "fail:write:SYSOP.PTR:2", "\nError processing PTR file\n", 4, 0},
      {"pointer sync", "fail:sync:SYSOP.PTR:1", "\nError processing PTR file\n", 4, 4},
      {"pointer directory sync", "fail:sync:DIR:2", "\nError processing PTR file\n", 4, 4},
      {"pointer default record", "fail:write:SYSOP.PTR:1", "\nError processing PTR file\n", 0, 0},
      {"pointer read", "fail:read:SYSOP.PTR:1", "\nError processing PTR file\n", 0, 0},
      {"pointer lock", "fail:lock:SYSOP.PTR:1", "\nError opening PTR file, SYSOP.PTR\n", 0, 0},
      {"header read", "fail:read:MAIL.ZHD:1", "\nError reading header\n", 0, 0},
      {"data read", "fail:read:MAIL.ZDT:1", "\nError reading message text\n", 0, 0},
      {"first output write", "fail:write:out.txt:1", "\nError writing output file\n", 0, 0},
      {"second output write", "fail:write:out.txt:2", "\nError writing output file\n", 1, 1},
      {"first output close", "fail:close:out.txt:1", "\nError writing output file\n", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path);
    std::string plan = c.plan;
    if (size_t at = plan.find("DIR"); at != std::string::npos) {
      const std::string dir = real_dir(d.path);
      plan.replace(at, 3, dir.substr(dir.find_last_of('/') + 1));
    }
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, plan);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 2);
    const std::string out = file_exists(d / "out.txt") ? read_file(d / "out.txt") : "";
    EXPECT_EQ(whole_prefix(out, sel), c.whole) << "output: " << out;
    const std::string ptr = read_file(d / "SYSOP.PTR");
    EXPECT_EQ(pointer_position(ptr_last(ptr), sel), c.pointer);

    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, c.whole) + texts(sel, c.pointer, n));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(sel.numbers.back(), sel.numbers.back(), 0xFD));
  }
}
