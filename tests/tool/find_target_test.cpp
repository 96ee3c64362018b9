// Where the file layer's look says an output path leads: the final target
// of its symbolic links, relative ones taken from the link's own directory,
// whether it exists, and the directory that holds or will hold it; and that
// file_open_append opens (or makes) exactly that file, and refuses what a
// shell's ">>" refuses.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs_helpers.h"
#include "platform.h"

using namespace testing_support;

TEST(FindTarget, LinksAreFollowedToTheFinalName) {
  struct {
    const char* what;
    std::vector<std::pair<const char*, const char*>> links;  // name, target
    const char* path;
    int error;           // 0: found
    const char* target;  // the final name, from the directory
    bool exists;
  } cases[] = {
      {"a plain name not there", {}, "new.txt", 0, "new.txt", false},
      {"a plain file", {}, "old.txt", 0, "old.txt", true},
      {"a dangling link", {{"l", "new.txt"}}, "l", 0, "new.txt", false},
      {"a link in a directory, relative target", {{"sub/l", "t.txt"}}, "sub/l", 0, "sub/t.txt", false},
      {"a link up and over", {{"sub/l", "../old.txt"}}, "sub/l", 0, "sub/../old.txt", true},
      {"two links", {{"a", "sub/b"}, {"sub/b", "c.txt"}}, "a", 0, "sub/c.txt", false},
      {"a link into a missing directory", {{"l", "nodir/x"}}, "l", ENOENT, "", false},
      {"a missing directory", {}, "nodir/x", ENOENT, "", false},
      {"a loop", {{"a", "b"}, {"b", "a"}}, "a", ELOOP, "", false},
      {"a file as a directory", {}, "old.txt/x", ENOTDIR, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    mkdir((d / "sub").c_str(), 0755);
    write_file(d / "old.txt", "x");
    for (const auto& [name, target] : c.links) ASSERT_EQ(symlink(target, (d / name).c_str()), 0);
    const path_target t = file_find_target(d / c.path);
    EXPECT_EQ(t.ok, c.error == 0);
    EXPECT_EQ(t.error, c.error);
    if (!t.ok) continue;
    EXPECT_EQ(t.path, d / c.target);
    EXPECT_EQ(t.exists, c.exists);
    EXPECT_TRUE(same_file(t.dir, file_stat_path(path_dir(d / c.target))));
    EXPECT_EQ(same_file(t.id, file_stat_path(d / c.target)), c.exists);
  }
}

TEST(FindTarget, TheAppendOpenMakesTheTargetAndTellsWhatItOpened) {
  temp_dir d;
  mkdir((d / "sub").c_str(), 0755);
  ASSERT_EQ(symlink("t.txt", (d / "sub/l").c_str()), 0);
  path_target t;
  file_open_result f = file_open_append(d / "sub/l", false, t);
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(f.error, ENOENT);  // without create, a missing target is missing
  f = file_open_append(d / "sub/l", true, t);
  ASSERT_GE(f.fd, 0);
  EXPECT_TRUE(f.created);
  EXPECT_EQ(t.path, d / "sub/t.txt");
  EXPECT_TRUE(same_file(file_stat_fd(f.fd), file_stat_path(d / "sub/t.txt")));
  ASSERT_EQ(write(f.fd, "ab", 2), 2);
  (void)file_close(f.fd);
  f = file_open_append(d / "sub/l", true, t);
  ASSERT_GE(f.fd, 0);
  EXPECT_FALSE(f.created);
  ASSERT_EQ(write(f.fd, "cd", 2), 2);
  (void)file_close(f.fd);
  EXPECT_EQ(read_file(d / "sub/t.txt"), "abcd");

  // A directory, and a FIFO with no reader, are refused at once.
  f = file_open_append(d / "sub", true, t);
  EXPECT_EQ(f.error, EISDIR);
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  f = file_open_append(d / "fifo", true, t);
  EXPECT_EQ(f.fd, -1);
  EXPECT_EQ(f.error, ENXIO);
}
