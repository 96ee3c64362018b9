// The scratch directory of the in-process fuzz targets (see scratch.h).
#include "scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "fuzz_check.h"

namespace {

// Empty until make_scratch_dir succeeds, which is how scratch_ready and remove_scratch tell
// whether there is a directory.
std::string scratch_dir;
std::vector<std::string> scratch_names;

void remove_scratch() {
  if (scratch_dir.empty()) return;
  for (const std::string& n : scratch_names) remove_entry(scratch_dir + "/" + n);
  // Fails, leaving the directory in place, when it still holds an entry not listed in
  // scratch_names.
  rmdir(scratch_dir.c_str());
}

}  // namespace

void make_scratch_dir(std::initializer_list<const char*> names) {
  struct stat st;
  const char* tmp = std::getenv("TMPDIR");
  // The memory file system wins even over a set TMPDIR; an empty TMPDIR counts as unset.
  std::string base = stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm"
                     : tmp && *tmp                                      ? tmp
                                                                        : "/tmp";
  std::string tmpl = base + "/zorfuzz.XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so tmpl then holds the real path.
  FUZZ_CHECK(mkdtemp(tmpl.data()) != nullptr, "scratch directory made");
  scratch_dir = tmpl;
  scratch_names.assign(names.begin(), names.end());
  // Registered after the globals above were constructed, so it runs before they are destroyed.
  std::atexit(remove_scratch);
}

std::string scratch_path(const char* name) { return scratch_dir + "/" + name; }

bool scratch_ready() { return !scratch_dir.empty(); }

void put_file(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(fd >= 0, "scratch file can be written");
  FUZZ_CHECK(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
             "scratch file written whole");
  close(fd);
}

bool get_file(const std::string& path, std::string& bytes) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Cleared only once the open succeeded: on false the caller's old bytes remain.
  bytes.clear();
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  close(fd);
  return true;
}

void remove_entry(const std::string& path) {
  // unlink refuses a directory, so rmdir gets its turn.
  if (unlink(path.c_str()) != 0) rmdir(path.c_str());
}

int open_descriptors() {
  DIR* d = opendir("/proc/self/fd");
  FUZZ_CHECK(d != nullptr, "/proc/self/fd readable");
  // Also counts ".", ".." and d's own descriptor, so compare two calls' results only.
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
}
