// Proves that a power cut at any moment of a run loses and doubles nothing
// when the output lies in a directory of its own that the sysop made by
// `mv` of a new directory into place, with the output made in it by a
// create that nobody synced: neither the directory's name nor the output's
// is on the disk when the run starts. Two boards: a first run; and one
// whose earlier output directory was moved aside (logs to logs.old) just
// before, its journal settled naming the old one.
//
// The power-cut model (power_cut.h) keeps what was there before a run as on
// the disk. The output's create is given to it as the first record of the
// run, so its name stays pending until the run syncs the output's
// directory. The model keeps no directory names: the test undoes the `mv`s
// itself, in every state where the board's directory was not synced by
// then and none of the run's own names there was kept (they came after the
// `mv`s). There the output's directory is not where it was: the run after
// the cut must either finish with every message once across the files it
// finds, or stop with every byte as it is; once the sysop moves the
// directories back, one more run leaves every message once.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_support.h"
#include "power_cut.h"
#include "workers.h"

using namespace testing_support;

namespace {

struct board {
  const char* what;
  bool moved_aside;  // an earlier run's output directory moved aside as logs.old
};

// The board in dir: base, control file naming logs/out.txt, the directory
// made by mv and the output by a create.
void prepare(const std::string& dir, const std::vector<sample_message>& msgs, const board& b) {
  write_control(dir, "logs/out.txt");
  if (b.moved_aside) {
    // A run to completion over the base up to its first selected message.
    std::vector<sample_message> upto;
    for (const auto& m : msgs) {
      upto.push_back(m);
      if (m.selected) break;
    }
    std::filesystem::create_directory(dir + "/logs");
    write_base(dir + "/MAIL", sample_base(upto));
    if (run_zor(ZOR2FILE_BIN, dir).status != 0) throw std::runtime_error("the earlier run failed");
    std::filesystem::rename(dir + "/logs", dir + "/logs.old");
  }
  write_base(dir + "/MAIL", sample_base(msgs));
  std::filesystem::create_directory(dir + "/logs.new");
  std::filesystem::rename(dir + "/logs.new", dir + "/logs");
  const int fd = ::open((dir + "/logs/out.txt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create the output");
  ::close(fd);
}

// The moves undone (back = false) or done again (back = true).
void move_directories(const std::string& dir, const board& b, bool back) {
  if (!back) {
    std::filesystem::rename(dir + "/logs", dir + "/logs.new");
    if (b.moved_aside) std::filesystem::rename(dir + "/logs.old", dir + "/logs");
  } else {
    if (b.moved_aside) std::filesystem::rename(dir + "/logs", dir + "/logs.old");
    std::filesystem::rename(dir + "/logs.new", dir + "/logs");
  }
}

// Every regular file under dir, as (name, bytes).
std::map<std::string, std::string> files_of(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) m[e.path().lexically_relative(dir).string()] = read_file(e.path().string());
  return m;
}

// What is wrong with a run to completion: its status, and every message
// once, in order, across the outputs given (oldest first), the pointer at
// the last, no journal that counts.
std::string check_done(const std::string& dir, const std::vector<std::string>& outputs, const run_result& r,
                       const selection& sel) {
  std::string wrong;
  if (r.status != 0) wrong += " exit status " + std::to_string(r.status) + ";";
  if (!r.out.empty()) wrong += " printed \"" + r.out + "\";";
  std::string all;
  for (const auto& o : outputs)
    if (file_exists(dir + "/" + o)) all += read_file(dir + "/" + o);
  if (const std::string d = describe_output(all, sel); !d.empty()) wrong += " outputs: " + d + ";";
  if (!file_exists(dir + "/SYSOP.PTR") || ptr_last(read_file(dir + "/SYSOP.PTR")) != sel.numbers.back())
    wrong += " pointer not at the last message;";
  if (journal_counts(dir + "/SYSOP.PTR-journal")) wrong += " journal left that counts;";
  return wrong;
}

}  // namespace

TEST(MovedDirectoryPowerCuts, EveryStateACutMayLeave) {
  const auto msgs = sample_messages_paged();
  const selection sel = selected(msgs);
  const size_t stride = std::getenv("ZOR_TEST_WRAPPER") ? 10 : sweep_stride(8);
  const board boards[] = {{"first_run", false}, {"after_the_old_directory_moved_aside", true}};
  for (const board& b : boards) {
    SCOPED_TRACE(b.what);
    temp_dir top(memory_tmp());
    const std::string run = top / "run", keep = top / "keep";
    std::filesystem::create_directories(run);
    std::filesystem::create_directories(keep);
    prepare(run, msgs, b);
    pc_snapshot before = take_snapshot(run);
    // The output's create, not synced: the run's first record.
    ASSERT_EQ(before.files.count("logs/out.txt"), 1u);
    pc_record made;
    made.op = 0;
    made.kind = pc_kind::create;
    made.ino = before.files.at("logs/out.txt").ino;
    made.path = before.root + "/logs/out.txt";
    before.files.erase("logs/out.txt");

    const run_result recorded = run_zor(ZOR2FILE_FAULT_BIN, run, "", "", "x.ctl", top / "record");
    const std::vector<std::string> outputs =
        b.moved_aside ? std::vector<std::string>{"logs.old/out.txt", "logs/out.txt"}
                      : std::vector<std::string>{"logs/out.txt"};
    ASSERT_EQ(check_done(run, outputs, recorded, sel), "") << "the recorded run";
    std::vector<pc_record> log = parse_power_log(read_file(top / "record"));
    log.insert(log.begin(), made);
    // The first sync of the board's directory makes the moves durable.
    long root_synced = LONG_MAX;
    for (const auto& rec : log)
      if (rec.kind == pc_kind::sync && rec.directory && rec.path == before.root && rec.op < root_synced)
        root_synced = rec.op;
    const pc_table table = power_cut_table(before, log);
    ASSERT_GT(table.cuts.size(), 2u) << "the record holds too little";
    std::map<size_t, std::string> linked;
    for (const auto& [name, id] : table.final_names) {
      const std::string link = keep + "/o" + std::to_string(id);
      ASSERT_EQ(::link((run + "/" + name).c_str(), link.c_str()), 0) << name;
      linked[id] = link;
    }

    size_t tried = 0, undone = 0, stopped = 0, failed = 0;
    for (size_t i = 0; i < table.states.size(); i += stride) {
      const pc_state& s = table.states[i];
      // The run's own names in the board's directory came after the moves.
      bool own_root_name = false;
      for (const auto& e : s.files)
        own_root_name = own_root_name || (e.name.find('/') == std::string::npos && table.objects[e.object].created_at > 0);
      const bool may_undo = s.cut_after < root_synced && !own_root_name;
      for (const bool undo : {false, true}) {
        if (undo && !may_undo) continue;
        std::string wrong;
        try {
          clear_files_keep_dirs(run);
          materialize(s, before, run, linked);
          if (undo) move_directories(run, b, false);
          const auto left = files_of(run);
          run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, run);
          ++tried;
          if (undo) {
            ++undone;
            if (r.status == 0) {
              // It wrote where logs/out.txt is now: the old directory's file.
              wrong = check_done(run, b.moved_aside ? std::vector<std::string>{"logs/out.txt", "logs.new/out.txt"}
                                                    : std::vector<std::string>{"logs.new/out.txt", "logs/out.txt"},
                                 r, sel);
              move_directories(run, b, true);
            } else {
              ++stopped;
              if (r.status != 2 || r.out != "Error opening output file, logs/out.txt\n")
                wrong += " stopped with exit " + std::to_string(r.status) + " and \"" + r.out + "\";";
              // Every file there as it was; a run that found no pointer
              // file may have made one.
              const auto now = files_of(run);
              for (const auto& [name, bytes] : left)
                if (!now.count(name) || now.at(name) != bytes) wrong += " the stopped run changed " + name + ";";
              for (const auto& [name, bytes] : now)
                if (!left.count(name) && name != "SYSOP.PTR") wrong += " the stopped run made " + name + ";";
              move_directories(run, b, true);
              r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, run);
              wrong += check_done(run, outputs, r, sel);
            }
          } else {
            wrong = check_done(run, outputs, r, sel);
          }
        } catch (const std::exception& e) {
          wrong = std::string(" the state could not be tried: ") + e.what();
        }
        if (!wrong.empty() && ++failed <= 10)
          ADD_FAILURE() << s.what << (undo ? ", the moves undone" : "") << ":" << wrong;
      }
    }
    EXPECT_EQ(failed, 0u) << "of " << tried << " states (" << table.cuts.size() << " cuts)";
    if (stride == 1) {
      EXPECT_GT(undone, 0u) << "no state with the moves undone";
    }
    ::testing::Test::RecordProperty(std::string(b.what) + "_states", static_cast<int>(tried));
    ::testing::Test::RecordProperty(std::string(b.what) + "_moves_undone", static_cast<int>(undone));
    ::testing::Test::RecordProperty(std::string(b.what) + "_stopped", static_cast<int>(stopped));
  }
}
