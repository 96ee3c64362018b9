// Proves the order in which a run makes its work durable (before the first
// append the pointer synced unless a settled record names the value read,
// the output's directory unless a record names the file or the journal's
// own directory sync covers it, then the pending record written and synced;
// whole messages gathered into one write; at the end the output synced,
// then the pointer written and synced, then the record settled), that a
// run with nothing to export writes and syncs nothing,
// and that a failure of any one operation prints its one message, exits 2,
// and loses no message: the next run leaves every one in the output, once
// where the run's journal lets it count them, twice where a failed sync of
// the output forbids that.
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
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

// The writes, syncs, truncates and removals of a trace, their files named
// out, ptr, jnl or dir.
std::vector<std::string> durable_steps(const std::vector<std::string>& trace, const std::string& dir) {
  std::vector<std::string> steps;
  const std::pair<std::string, std::string> files[] = {{dir + "/out.txt", "out"},
                                                       {dir + "/logs/out.txt", "out"},
                                                       {dir + "/logs", "outdir"},
                                                       {dir + "/SYSOP.PTR-journal", "jnl"},
                                                       {"SYSOP.PTR-journal", "jnl"},
                                                       {dir + "/SYSOP.PTR", "ptr"},
                                                       {dir, "dir"}};
  for (const auto& line : trace) {
    const size_t space = line.find(' ');
    const std::string op = line.substr(0, space);
    if (op != "write" && op != "sync" && op != "truncate" && op != "remove") continue;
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
  const size_t n = sel.texts.size();
  // The messages after the pointer go out in one write.
  const std::string all_write = "write out " + std::to_string(texts(sel, 0, n).size());
  const std::string rest_write = "write out " + std::to_string(texts(sel, 1, n).size());
  const std::string record = "write jnl 87";
  enum class before { nothing, output_and_pointer, settled_record, everything };
  struct {
    const char* what;
    before earlier;
    std::vector<std::string> steps;
    std::string out = "out.txt";
  } cases[] = {
      // The journal's directory sync makes the pointer's and the new
      // output's names durable too; the pointer made is synced only once
      // it counts messages (a record lost reads as 0, which the journal names).
      {"output and pointer created", before::nothing,
       {"write ptr 10", record, "sync jnl", "sync dir", all_write, "sync out", "write ptr 10", "sync ptr", record,
        "sync jnl"}},
      // No settled record names the value read: the pointer is synced first.
      {"output and pointer already there", before::output_and_pointer,
       {"sync ptr", record, "sync jnl", "sync dir", all_write, "sync out", "write ptr 10", "sync ptr", record,
        "sync jnl"}},
      // A settled record names the value read and the output: four syncs.
      {"a settled record names both", before::settled_record,
       {record, "sync jnl", rest_write, "sync out", "write ptr 10", "sync ptr", record, "sync jnl"}},
      {"nothing to export", before::everything, {}},
      // In a directory of its own, the output's name is made durable
      // before the journal names it, whoever made the file.
      {"output created in its own directory", before::nothing,
       {"write ptr 10", "sync outdir", record, "sync jnl", "sync dir", all_write, "sync out", "write ptr 10",
        "sync ptr", record, "sync jnl"},
       "logs/out.txt"},
      {"output there in its own directory", before::output_and_pointer,
       {"sync ptr", "sync outdir", record, "sync jnl", "sync dir", all_write, "sync out", "write ptr 10", "sync ptr",
        record, "sync jnl"},
       "logs/out.txt"},
      {"a settled record names it in its own directory", before::settled_record,
       {record, "sync jnl", rest_write, "sync out", "write ptr 10", "sync ptr", record, "sync jnl"}, "logs/out.txt"},
      // A device has no journal and no directory step.
      {"output a device", before::nothing,
       {"write ptr 10", "write /dev/null " + all_write.substr(10), "write ptr 10", "sync ptr", "sync dir"},
       "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_control(d.path, c.out);
    std::filesystem::create_directories(d / "logs");
    if (c.earlier == before::settled_record) {
      // A run to completion over the first message alone, then the rest arrive.
      write_base(d / "MAIL", sample_base({msgs[0]}));
      ASSERT_EQ(run_zor(ZOR2FILE_BIN, d.path).status, 0);
      ASSERT_EQ(read_file(d / c.out), texts(sel, 0, 1));
    }
    write_base(d / "MAIL", sample_base(msgs));
    if (c.earlier == before::output_and_pointer || c.earlier == before::everything) {
      const uint32_t last = c.earlier == before::everything ? sel.numbers.back() : 0;
      write_file(d / c.out, "earlier\r\n");
      write_file(d / "SYSOP.PTR", ptr_record(last, last, 0xFD));
    }
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(durable_steps(trace_lines(d / "trace"), real_dir(d.path)), c.steps);
    if (c.out[0] == '/') {
      for (const auto& line : trace_lines(d / "trace")) EXPECT_NE(line, "open /dev") << "a device's directory opened";
    }
  }
}

TEST(Durability, EachFailingOperationLosesNoMessage) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  const std::string write_error = "\nError writing output file\n";
  const std::string ptr_error = "\nError processing PTR file\n";
  // A first run: the pointer written twice (made, moved past the messages)
  // and synced once; the journal written and synced twice (pending,
  // settled); the directory synced once (the journal made).
  struct {
    const char* what;
    std::string plan;  // "DIR" stands for the run's directory
    std::string message;
    int whole;      // selected messages whole in the output after the run
    int pointer;    // of them, the ones the PTR file counts
    bool journal;   // a journal that counts is left
    int next_from;  // the next run appends the messages from this one on
    std::string out = "out.txt";
  } cases[] = {
      {"output open", "fail:open:out.txt:1", "Error opening output file, out.txt\n", 0, 0, false, 0},
      {"output lock", "fail:lock:out.txt:1", write_error, 0, 0, false, 0},
      {"output write", "fail:write:out.txt:1", write_error, 0, 0, false, 0},
      // A failed sync takes the run's bytes back to the journal's length;
      // after a failed close they can no longer be, and are written twice.
      {"output sync", "fail:sync:out.txt:1", write_error, 0, 0, false, 0},
      {"output close", "fail:close:out.txt:1", write_error, 4, 0, false, 0},
      {"output directory open", "fail:open:logs:1", "Error opening output file, logs/out.txt\n", 0, 0, false, 0,
       "logs/out.txt"},
      {"output directory sync", "fail:sync:logs:1", write_error, 0, 0, false, 0, "logs/out.txt"},
      {"pointer default record", "fail:write:SYSOP.PTR:1", ptr_error, 0, 0, false, 0},
      {"pointer read", "fail:read:SYSOP.PTR:1", ptr_error, 0, 0, false, 0},
      {"pointer lock", "fail:lock:SYSOP.PTR:1", "\nError opening PTR file, SYSOP.PTR\n", 0, 0, false, 0},
      {"journal write", "fail:write:SYSOP.PTR-journal:1", ptr_error, 0, 0, false, 0},
      // The pending record may be on the disk: it counts, and names an
      // output holding nothing past its length.
      {"journal sync", "fail:sync:SYSOP.PTR-journal:1", ptr_error, 0, 0, true, 0},
      {"journal directory sync", "fail:sync:DIR:1", ptr_error, 0, 0, true, 0},
      // The journal counts and the next run counts the messages it covers.
      {"pointer record write", "fail:write:SYSOP.PTR:2", ptr_error, 4, 0, true, 4},
      // The pointer moved (in the page cache at least): the record does not count.
      {"pointer sync", "fail:sync:SYSOP.PTR:1", ptr_error, 4, 4, false, 4},
      {"settling write", "fail:write:SYSOP.PTR-journal:2", ptr_error, 4, 4, false, 4},
      {"settling sync", "fail:sync:SYSOP.PTR-journal:2", ptr_error, 4, 4, false, 4},
      {"header read", "fail:read:MAIL.ZHD:1", "\nError reading header\n", 0, 0, false, 0},
      {"data read", "fail:read:MAIL.ZDT:1", "\nError reading message text\n", 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path, c.out);
    std::filesystem::create_directories(d / "logs");
    std::string plan = c.plan;
    if (size_t at = plan.find("DIR"); at != std::string::npos) {
      const std::string dir = real_dir(d.path);
      plan.replace(at, 3, dir.substr(dir.find_last_of('/') + 1));
    }
    run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, plan);
    EXPECT_EQ(r.out, c.message);
    EXPECT_EQ(r.status, 2);
    const std::string out = file_exists(d / c.out) ? read_file(d / c.out) : "";
    EXPECT_EQ(whole_prefix(out, sel), c.whole) << "output: " << out;
    const std::string ptr = read_file(d / "SYSOP.PTR");
    EXPECT_EQ(pointer_position(ptr_last(ptr), sel), c.pointer);
    EXPECT_EQ(journal_counts(d / "SYSOP.PTR-journal"), c.journal);

    r = run_zor(ZOR2FILE_BIN, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / c.out), texts(sel, 0, c.whole) + texts(sel, c.next_from, n));
    EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(sel.numbers.back(), sel.numbers.back(), 0xFD));
    EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  }
}

TEST(Durability, APointerWrittenButNotSyncedIsSyncedBeforeTheNextRecord) {
  // A run killed between the pointer's write and its sync leaves the new
  // value in the page cache and its pending record naming the old one. A
  // run that finds nothing new then writes and syncs nothing (a power cut
  // brings back the old value with the record that covers it); the next run
  // that appends syncs the pointer before it writes its own record, and
  // when that sync fails it does nothing more.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  const size_t n = sel.texts.size();
  temp_dir d;
  write_base(d / "MAIL", sample_base({msgs[0]}));
  write_control(d.path);
  long pointer_write = 0;
  {
    temp_dir t;
    write_base(t / "MAIL", sample_base({msgs[0]}));
    write_control(t.path);
    ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, t.path, "", t / "trace").status, 0);
    const auto lines = trace_lines(t / "trace");
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].rfind("write ", 0) == 0 && lines[i].find("/SYSOP.PTR ") != std::string::npos)
        pointer_write = static_cast<long>(i + 1);  // the last one moves it past the messages
  }
  ASSERT_GT(pointer_write, 0);
  ASSERT_EQ(run_zor(ZOR2FILE_FAULT_BIN, d.path, "kill:*:*:" + std::to_string(pointer_write)).status,
            128 + SIGKILL);
  const std::string journal = read_file(d / "SYSOP.PTR-journal");
  ASSERT_EQ(journal.size(), 87u);
  ASSERT_EQ(journal[4], 1) << "not pending";
  ASSERT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), sel.numbers[0]);
  ASSERT_EQ(read_file(d / "out.txt"), texts(sel, 0, 1));

  run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "idle");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(durable_steps(trace_lines(d / "idle"), real_dir(d.path)), std::vector<std::string>{});
  EXPECT_EQ(read_file(d / "SYSOP.PTR-journal"), journal);

  write_base(d / "MAIL", sample_base(msgs));
  r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "fail:sync:SYSOP.PTR:1");
  EXPECT_EQ(r.out, "\nError processing PTR file\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "SYSOP.PTR-journal"), journal);
  EXPECT_EQ(ptr_last(read_file(d / "SYSOP.PTR")), sel.numbers[0]);
  EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, 1));

  r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), texts(sel, 0, n));
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_record(sel.numbers.back(), sel.numbers.back(), 0xFD));
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  const auto steps = durable_steps(trace_lines(d / "trace"), real_dir(d.path));
  ASSERT_GE(steps.size(), 2u);
  EXPECT_EQ(steps[0], "sync ptr");
  EXPECT_EQ(steps[1], "write jnl 87");
}
