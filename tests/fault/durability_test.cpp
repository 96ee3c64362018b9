// Proves the order in which a run makes its work durable (the pointer synced
// as soon as it is read; a pointer file the run made is synced, then the
// journal is written and synced, before the first append; whole messages
// gathered into one write; at the end the output synced, and its directory
// unless the journal's sync already covered it, then the pointer written
// and synced, then the journal removed and its directory synced),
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
  // The four messages go out in one write.
  const std::string message_write = "write out " + std::to_string(texts(sel, 0, sel.texts.size()).size());
  const std::string journal_write = "write jnl 82";
  const std::string logs_write = "write jnl 87";  // the journal names "logs/out.txt"
  struct {
    const char* what;
    bool earlier_run;   // the output and SYSOP.PTR exist, the pointer before every message
    bool all_exported;  // the pointer already after every message
    std::vector<std::string> steps;
    std::string out = "out.txt";
  } cases[] = {
      // The journal's directory sync makes the new output's name durable.
      {"output and pointer created", false, false,
       {"write ptr 10", "sync ptr", "write ptr 10", "sync ptr", "sync dir", journal_write, "sync jnl", "sync dir",
        message_write, "sync out", "write ptr 10", "sync ptr", "remove jnl", "sync dir"}},
      {"output and pointer already there", true, false,
       {"sync ptr", journal_write, "sync jnl", "sync dir", message_write, "sync out", "write ptr 10", "sync ptr",
        "remove jnl", "sync dir"}},
      {"nothing to export", true, true, {"sync ptr", "write ptr 10", "sync ptr"}},
      // In a directory of its own, the output's name is made durable
      // before the pointer counts it, whoever made the file.
      {"output created in its own directory", false, false,
       {"write ptr 10", "sync ptr", "write ptr 10", "sync ptr", "sync dir", logs_write, "sync jnl", "sync dir",
        message_write, "sync out", "sync outdir", "write ptr 10", "sync ptr", "remove jnl", "sync dir"},
       "logs/out.txt"},
      {"output there in its own directory", true, false,
       {"sync ptr", logs_write, "sync jnl", "sync dir", message_write, "sync out", "sync outdir", "write ptr 10",
        "sync ptr", "remove jnl", "sync dir"},
       "logs/out.txt"},
      // A device has no journal and no directory step.
      {"output a device", false, false,
       {"write ptr 10", "sync ptr", "write /dev/null " + message_write.substr(10), "write ptr 10", "sync ptr",
        "sync dir"},
       "/dev/null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_base(d / "MAIL", sample_base(msgs));
    write_control(d.path, c.out);
    std::filesystem::create_directories(d / "logs");
    if (c.earlier_run) {
      const uint32_t last = c.all_exported ? sel.numbers.back() : 0;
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
  // The directory's syncs in a first run: the pointer file made (1), the
  // journal written (2, which makes the output's name durable too), the
  // journal removed (3). The pointer's syncs: as read (1), made (2), moved
  // past the messages (3).
  struct {
    const char* what;
    std::string plan;  // "DIR" stands for the run's directory
    std::string message;
    int whole;      // selected messages whole in the output after the run
    int pointer;    // of them, the ones the PTR file counts
    bool journal;   // the run's journal is left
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
      {"new pointer made durable", "fail:write:SYSOP.PTR:2", ptr_error, 0, 0, false, 0},
      {"pointer's sync as read", "fail:sync:SYSOP.PTR:1", ptr_error, 0, 0, false, 0},
      {"new pointer's sync", "fail:sync:SYSOP.PTR:2", ptr_error, 0, 0, false, 0},
      {"new pointer's directory sync", "fail:sync:DIR:1", ptr_error, 0, 0, false, 0},
      {"journal write", "fail:write:SYSOP.PTR-journal:1", ptr_error, 0, 0, false, 0},
      {"journal sync", "fail:sync:SYSOP.PTR-journal:1", ptr_error, 0, 0, false, 0},
      {"journal directory sync", "fail:sync:DIR:2", ptr_error, 0, 0, false, 0},
      // The journal stays and the next run counts the messages it covers.
      {"pointer record write", "fail:write:SYSOP.PTR:3", ptr_error, 4, 0, true, 4},
      {"pointer sync", "fail:sync:SYSOP.PTR:3", ptr_error, 4, 4, true, 4},
      {"journal removal", "fail:remove:SYSOP.PTR-journal:1", ptr_error, 4, 4, true, 4},
      {"journal removal's directory sync", "fail:sync:DIR:3", ptr_error, 4, 4, false, 4},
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

TEST(Durability, PointerSyncedBeforeItsJournalIsJudged) {
  // A run killed between the pointer's write and its sync leaves the new
  // record in the page cache and its journal naming the old one. The next
  // run syncs the record before it looks at the journal; when that sync
  // fails it does nothing more: the journal stays for a later run.
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  write_base(d / "MAIL", sample_base(msgs));
  write_control(d.path);
  long pointer_write = 0;
  {
    temp_dir t;
    write_base(t / "MAIL", sample_base(msgs));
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
  ASSERT_TRUE(journal_counts(d / "SYSOP.PTR-journal"));
  const std::string journal = read_file(d / "SYSOP.PTR-journal"), ptr = read_file(d / "SYSOP.PTR"),
                    out = read_file(d / "out.txt");
  ASSERT_EQ(ptr_last(ptr), sel.numbers.back());
  ASSERT_EQ(out, texts(sel, 0, sel.texts.size()));

  run_result r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "fail:sync:SYSOP.PTR:1", d / "failed");
  EXPECT_EQ(r.out, "\nError processing PTR file\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(read_file(d / "SYSOP.PTR-journal"), journal);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr);
  EXPECT_EQ(read_file(d / "out.txt"), out);
  // After the failed sync only the pointer file is closed.
  const std::string ptr_path = real_dir(d.path) + "/SYSOP.PTR";
  const auto failed = trace_lines(d / "failed");
  ASSERT_GE(failed.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(failed.end() - 2, failed.end()),
            (std::vector<std::string>{"failed sync " + ptr_path, "close " + ptr_path}));

  r = run_zor(ZOR2FILE_FAULT_BIN, d.path, "", d / "trace");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "out.txt"), out);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr);
  EXPECT_FALSE(journal_counts(d / "SYSOP.PTR-journal"));
  // The pointer's sync comes right after its read, before any look at the
  // journal.
  const auto lines = trace_lines(d / "trace");
  size_t read_at = lines.size(), journal_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (read_at == lines.size() && lines[i].rfind("read ", 0) == 0 && lines[i].ends_with("/SYSOP.PTR")) read_at = i;
    if (journal_at == lines.size() && lines[i].find("SYSOP.PTR-journal") != std::string::npos) journal_at = i;
  }
  ASSERT_LT(read_at + 1, lines.size());
  EXPECT_EQ(lines[read_at + 1], "sync " + ptr_path);
  EXPECT_LT(read_at + 1, journal_at);
}
