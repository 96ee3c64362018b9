// Golden cases through the real binary: what a run opens, through which
// links, and what it refuses to write.
//
// An output line that leads (by name, "./" name, symbolic or hard link, the
// other case of an extension) to a base file, the control file, the pointer
// file or its journal is refused with "Error opening output file, <line 3>"
// and exit 2; a pointer file that is a base file or the control file, or a
// link whose target is missing, with "\nError opening PTR file, <path>\n".
// Links are followed as a shell's ">>" follows them: a missing target is
// made when its directory is there, relative targets from the link's own
// directory. A journal name that is a link or not a regular file is removed
// and never followed. Every case checks the exit status, the exact messages,
// and that every base file and the control file is byte for byte as it was;
// each run has a time limit that tells a hang from an answer.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fault_support.h"

using namespace testing_support;

namespace {

constexpr unsigned RUN_SECONDS = 20;  // a run takes milliseconds; more is a hang (status 142)

struct link_spec {
  const char* name;
  const char* target;
  bool hard = false;  // a hard link to an existing file instead of a symbolic one
};

// The scene of one case: the base (upper- or lower-case extensions), sub/,
// the control file x.ctl naming out_path, and the links asked for.
struct scene {
  temp_dir d;
  std::vector<std::string> base_files;
  std::string ctl_bytes;

  scene(bool lower_case, const std::string& out_path, const std::vector<link_spec>& links) {
    const auto msgs = sample_messages();
    const base_image image = sample_base(msgs);
    const std::string stem = lower_case ? "mail" : "MAIL";
    const char* ext[3] = {lower_case ? ".zid" : ".ZID", lower_case ? ".zhd" : ".ZHD",
                          lower_case ? ".zdt" : ".ZDT"};
    write_file(d / (stem + ext[0]), image.zid);
    write_file(d / (stem + ext[1]), image.zhd);
    write_file(d / (stem + ext[2]), image.zdt);
    for (const char* e : ext) base_files.push_back(stem + e);
    mkdir((d / "sub").c_str(), 0755);
    ctl_bytes = stem + ext[0] + "\nSYSOP\n" + out_path + "\n";
    write_file(d / "x.ctl", ctl_bytes);
    for (const link_spec& l : links) {
      const int rc = l.hard ? link((d / l.target).c_str(), (d / l.name).c_str())
                            : symlink(l.target, (d / l.name).c_str());
      if (rc != 0) throw std::runtime_error(std::string("cannot link ") + l.name);
    }
  }

  run_result run() const {
    return run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path, {0, RUN_SECONDS});
  }

  // Every base file and the control file as they were made.
  void expect_untouched() const {
    const base_image image = sample_base(sample_messages());
    EXPECT_EQ(read_file(d / base_files[0]), image.zid);
    EXPECT_EQ(read_file(d / base_files[1]), image.zhd);
    EXPECT_EQ(read_file(d / base_files[2]), image.zdt);
    EXPECT_EQ(read_file(d / "x.ctl"), ctl_bytes);
  }

  // The names in the directory and in sub/, links included (never followed).
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const std::string prefix : {"", "sub/"}) {
      DIR* dir = opendir((d / prefix).c_str());
      if (!dir) continue;
      while (const dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name != "." && name != ".." && name.rfind(".run", 0) != 0) names.push_back(prefix + name);
      }
      closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string all_texts() {
  const selection sel = selected(sample_messages());
  return texts(sel, 0, sel.texts.size());
}

std::string final_pointer() {
  const selection sel = selected(sample_messages());
  return ptr_record(sel.numbers.back(), sel.numbers.back(), 0xFD);
}

}  // namespace

TEST(OwnFiles, AnOutputThatLeadsToTheRunsOwnFilesIsRefused) {
  struct {
    const char* what;
    const char* reason;  // the reason line's
    bool lower_case;
    const char* out_path;
    std::vector<link_spec> links;
  } cases[] = {
      {"the index by its name", "is a file of the message base", false, "MAIL.ZID", {}},
      {"the headers by a ./ name", "is a file of the message base", false, "./MAIL.ZHD", {}},
      {"the data by a longer name", "is a file of the message base", false, "sub/../MAIL.ZDT", {}},
      {"the data through a symbolic link", "is a file of the message base", false, "data.link", {{"data.link", "MAIL.ZDT"}}},
      {"the headers through a hard link", "is a file of the message base", false, "sub/hard.txt", {{"sub/hard.txt", "MAIL.ZHD", true}}},
      {"the index through two links", "is a file of the message base",
       false,
       "a.link",
       {{"a.link", "sub/b.link"}, {"sub/b.link", "../MAIL.ZID"}}},
      {"the other case of an upper-case base's extension", "is a file of the message base", false, "MAIL.zhd", {}},
      {"the other case of a lower-case base's extension", "is a file of the message base", true, "mail.ZHD", {}},
      {"the other case of the data, through a dangling link", "is a file of the message base", true, "new.link", {{"new.link", "mail.ZDT"}}},
      {"a lower-case base's own index", "is a file of the message base", true, "mail.zid", {}},
      {"the control file", "is the control file", false, "x.ctl", {}},
      {"the control file through a link", "is the control file", false, "sub/ctl.link", {{"sub/ctl.link", "../x.ctl"}}},
      {"the pointer file through a link", "is the pointer file", false, "ptr.link", {{"ptr.link", "SYSOP.PTR"}}},
      {"the journal through a dangling link", "is the pointer file's journal", false, "sub/j.link", {{"sub/j.link", "../SYSOP.PTR-journal"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene s(c.lower_case, c.out_path, c.links);
    const std::vector<std::string> before = s.entries();
    const run_result r = s.run();
    EXPECT_EQ(r.out, std::string("Error opening output file, ") + c.out_path + "\n");
    EXPECT_EQ(r.err, std::string("zor2file: ") + c.out_path + ": " + c.reason + "\n");
    EXPECT_EQ(r.status, 2);
    s.expect_untouched();
    // Nothing made but the pointer file, which holds its first record.
    std::vector<std::string> after = before;
    after.push_back("SYSOP.PTR");
    std::sort(after.begin(), after.end());
    EXPECT_EQ(s.entries(), after);
    EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));
  }
}

TEST(OwnFiles, TheRefusalComesAlsoWhenThereIsNothingToWrite) {
  scene s(false, "MAIL.ZHD", {});
  write_file(s.d / "SYSOP.PTR", final_pointer());
  const run_result r = s.run();
  EXPECT_EQ(r.out, "Error opening output file, MAIL.ZHD\n");
  EXPECT_EQ(r.status, 2);
  s.expect_untouched();
  EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), final_pointer());
}

TEST(OwnFiles, OutputLinksAreFollowedAsTheShellFollowsThem) {
  struct {
    const char* what;
    const char* out_path;
    std::vector<link_spec> links;
    const char* written;  // where the messages land; nullptr: refused
    const char* reason = "";  // the reason line's, when refused
  } cases[] = {
      {"a dangling link, its target's directory there",
       "out.link",
       {{"out.link", "sub/new.txt"}},
       "sub/new.txt"},
      {"a relative target, from the link's own directory",
       "sub/rel.link",
       {{"sub/rel.link", "t.txt"}},
       "sub/t.txt"},
      {"a chain of links, one of them dangling",
       "a.link",
       {{"a.link", "sub/b.link"}, {"sub/b.link", "../c.txt"}},
       "c.txt"},
      {"an absolute target", "abs.link", {}, "sub/abs.txt"},
      {"a link to an existing file", "old.link", {{"old.link", "sub/old.txt"}}, "sub/old.txt"},
      {"a base name in another directory", "sub/MAIL.ZHD", {}, "sub/MAIL.ZHD"},
      {"a link into a missing directory", "miss.link", {{"miss.link", "nodir/x.txt"}}, nullptr, "No such file or directory"},
      {"a loop of links", "loop1", {{"loop1", "loop2"}, {"loop2", "loop1"}}, nullptr, "Too many levels of symbolic links"},
      {"a link that points at itself", "self", {{"self", "self"}}, nullptr, "Too many levels of symbolic links"},
      {"a link to a directory", "dir.link", {{"dir.link", "sub"}}, nullptr, "Is a directory"},
      {"a directory", "sub", {}, nullptr, "Is a directory"},
      {"a missing directory", "nodir/out.txt", {}, nullptr, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene s(false, c.out_path, c.links);
    if (std::string(c.out_path) == "abs.link") {
      ASSERT_EQ(symlink((s.d / "sub/abs.txt").c_str(), (s.d / "abs.link").c_str()), 0);
    }
    if (std::string(c.what) == "a link to an existing file") write_file(s.d / "sub/old.txt", "earlier\r\n");
    const std::vector<std::string> before = s.entries();
    const run_result r = s.run();
    s.expect_untouched();
    if (!c.written) {
      EXPECT_EQ(r.out, std::string("Error opening output file, ") + c.out_path + "\n");
      EXPECT_EQ(r.err, std::string("zor2file: ") + c.out_path + ": " + c.reason + "\n");
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));
      std::vector<std::string> after = before;
      after.push_back("SYSOP.PTR");
      std::sort(after.begin(), after.end());
      EXPECT_EQ(s.entries(), after);
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    const std::string earlier = std::string(c.what) == "a link to an existing file" ? "earlier\r\n" : "";
    EXPECT_EQ(read_file(s.d / c.written), earlier + all_texts());
    EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), final_pointer());
    // The links are still links: the target was written, not the name.
    for (const link_spec& l : c.links) {
      struct stat st;
      ASSERT_EQ(lstat((s.d / l.name).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << l.name;
    }
    EXPECT_FALSE(journal_counts(s.d / "SYSOP.PTR-journal"));
  }
}

TEST(OwnFiles, APointerFileThatIsNotOursOrNotThereBehindALinkIsAnOpenFailure) {
  struct {
    const char* what;
    const char* reason;  // the reason line's
    std::vector<link_spec> links;
  } cases[] = {
      {"a symbolic link to the index", "is a file of the message base", {{"SYSOP.PTR", "MAIL.ZID"}}},
      {"a hard link to the headers", "is a file of the message base", {{"SYSOP.PTR", "MAIL.ZHD", true}}},
      {"a symbolic link to the data through sub/", "is a file of the message base",
       {{"SYSOP.PTR", "sub/d.link"}, {"sub/d.link", "../MAIL.ZDT"}}},
      {"a symbolic link to the control file", "is the control file", {{"SYSOP.PTR", "x.ctl"}}},
      {"a hard link to the control file", "is the control file", {{"SYSOP.PTR", "x.ctl", true}}},
      {"a dangling link, its target's directory there", "No such file or directory", {{"SYSOP.PTR", "sub/SYSOP.PTR"}}},
      {"a dangling link into a missing directory", "No such file or directory", {{"SYSOP.PTR", "nodir/SYSOP.PTR"}}},
      {"a loop of links", "Too many levels of symbolic links", {{"SYSOP.PTR", "other.PTR"}, {"other.PTR", "SYSOP.PTR"}}},
      {"a link to a directory", "Is a directory", {{"SYSOP.PTR", "sub"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene s(false, "out.txt", c.links);
    const std::vector<std::string> before = s.entries();
    const run_result r = s.run();
    EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n");
    EXPECT_EQ(r.err, std::string("zor2file: SYSOP.PTR: ") + c.reason + "\n");
    EXPECT_EQ(r.status, 2);
    s.expect_untouched();
    // No output, no journal, no file made behind a link.
    EXPECT_EQ(s.entries(), before);
  }
}

TEST(OwnFiles, AJournalNameThatIsNoRegularFileIsRemovedAndNeverFollowed) {
  struct {
    const char* what;
    const char* target;  // the journal as a symbolic link to this; nullptr: another kind of file
    bool fifo = false;
    bool directory = false;
  } cases[] = {
      {"a link to a file of someone's", "victim.txt"},
      {"a link to a missing file", "sub/missing"},
      {"a link into a missing directory", "nodir/missing"},
      {"a link to the pointer file", "SYSOP.PTR"},
      {"a link to itself", "SYSOP.PTR-journal"},
      {"a link to a directory", "sub"},
      {"a FIFO", nullptr, true},
      {"an empty directory", nullptr, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene s(false, "out.txt", {});
    write_file(s.d / "victim.txt", "not a journal\n");
    write_file(s.d / "SYSOP.PTR", ptr_record(0, 0, 0xFD));
    const std::string journal = s.d / "SYSOP.PTR-journal";
    int made = 0;
    if (c.target) made = symlink(c.target, journal.c_str());
    if (c.fifo) made = mkfifo(journal.c_str(), 0600);
    if (c.directory) made = mkdir(journal.c_str(), 0755);
    ASSERT_EQ(made, 0);
    const run_result r = s.run();
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    s.expect_untouched();
    EXPECT_EQ(read_file(s.d / "victim.txt"), "not a journal\n");
    EXPECT_EQ(read_file(s.d / "out.txt"), all_texts());
    EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), final_pointer());
    // Replaced by a journal of the run's own, never written through.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(journal)));
    EXPECT_FALSE(journal_counts(journal));
    EXPECT_FALSE(file_exists(s.d / "sub/missing"));
    EXPECT_TRUE(file_exists(s.d / "sub"));
  }
}

TEST(OwnFiles, AJournalNameMadeByAnotherProgramBeforeTheFirstAppendIsNotWritten) {
  // The run stops right after it opened (and made) the output; the name of
  // the journal it is about to create appears meanwhile.
  scene s(false, "out.txt", {});
  zor_process p = start_zor(ZOR2FILE_FAULT_BIN, s.d.path, "stop:open:out.txt:1");
  ASSERT_TRUE(wait_stopped(p));
  write_file(s.d / "SYSOP.PTR-journal", "someone's\n");
  resume(p);
  const run_result r = finish(p);
  EXPECT_EQ(r.out, "\nError processing PTR file\n");
  EXPECT_EQ(r.status, 2);
  s.expect_untouched();
  EXPECT_EQ(read_file(s.d / "SYSOP.PTR-journal"), "someone's\n");
  EXPECT_EQ(read_file(s.d / "out.txt"), "");
  EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), ptr_record(0, 0, 0xFD));

  // Once the name is gone again, the next run writes every message once.
  std::filesystem::remove(s.d / "SYSOP.PTR-journal");
  const run_result next = s.run();
  EXPECT_EQ(next.out, "");
  EXPECT_EQ(next.status, 0);
  EXPECT_EQ(read_file(s.d / "out.txt"), all_texts());
  EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), final_pointer());
}

TEST(OwnFiles, AJournalThatWouldCountIsNotFollowedThroughALink) {
  // A killed run leaves a journal that counts; moved away and linked back,
  // it does not: the link is removed, the journal it leads to is left alone,
  // and the messages after the pointer are written again (twice, never lost).
  scene s(false, "out.txt", {});
  const run_result killed = run_zor(ZOR2FILE_FAULT_BIN, s.d.path, "kill:write:out.txt:1");
  ASSERT_EQ(killed.status, 128 + SIGKILL);
  ASSERT_EQ(read_file(s.d / "out.txt"), all_texts());
  const std::string journal = read_file(s.d / "SYSOP.PTR-journal");
  std::filesystem::rename(s.d / "SYSOP.PTR-journal", s.d / "sub/kept-journal");
  ASSERT_EQ(symlink("sub/kept-journal", (s.d / "SYSOP.PTR-journal").c_str()), 0);

  const run_result r = s.run();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  s.expect_untouched();
  EXPECT_EQ(read_file(s.d / "out.txt"), all_texts() + all_texts());
  EXPECT_EQ(read_file(s.d / "SYSOP.PTR"), final_pointer());
  EXPECT_FALSE(journal_counts(s.d / "SYSOP.PTR-journal"));
  EXPECT_EQ(read_file(s.d / "sub/kept-journal"), journal);
}

TEST(OwnFiles, TheDirectorySyncedForAFileMadeThroughALinkIsTheTargets) {
  scene s(false, "out.link", {{"out.link", "sub/t.txt"}});
  const run_result r = run_zor(ZOR2FILE_FAULT_BIN, s.d.path, "", s.d / "trace");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(s.d / "sub/t.txt"), all_texts());
  char buf[PATH_MAX];
  ASSERT_NE(realpath(s.d.path.c_str(), buf), nullptr);
  const std::string dir = buf;
  // The made file's sync, then its directory's, before the pointer moves.
  std::vector<std::string> syncs;
  for (const std::string& line : trace_lines(s.d / "trace"))
    if (line.rfind("sync ", 0) == 0) syncs.push_back(line.substr(5));
  auto last = [&](const std::string& name) {
    const auto at = std::find(syncs.rbegin(), syncs.rend(), name);
    return at == syncs.rend() ? -1 : static_cast<int>(syncs.rend() - at) - 1;
  };
  // The directory it was made in (not the link's) before the journal that
  // names the file, then the file, then the pointer past its messages.
  EXPECT_GE(last(dir + "/sub"), 0);
  EXPECT_GT(last(dir + "/SYSOP.PTR-journal"), last(dir + "/sub"));
  EXPECT_GT(last(dir + "/sub/t.txt"), last(dir + "/sub"));
  EXPECT_GT(last(dir + "/SYSOP.PTR"), last(dir + "/sub/t.txt"));
}
