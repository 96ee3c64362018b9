// Copies a program where every user may run it (see program_copy.h).
#include "program_copy.h"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

program_copy::program_copy(const std::string& program) {
  // dir is declared before path, so the directory already exists here.
  path = dir / fs::path(program).filename().string();
  fs::copy_file(program, path);
  // mkdtemp makes the directory 0700, so it needs opening up as well as the file.
  if (::chmod(path.c_str(), 0755) != 0 || ::chmod(dir.path.c_str(), 0755) != 0)
    throw std::runtime_error("cannot make " + path + " runnable by every user");
  for (fs::path p = fs::absolute(dir.path).parent_path();; p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
      throw std::runtime_error("other users cannot pass " + p.string() + ", above the copy " + path +
                               ": set TMPDIR to a directory they can reach");
    // Tested after the check so that the root is checked too; its parent is itself, and the walk
    // would not end otherwise.
    if (p == p.root_path()) break;
  }
}

}  // namespace testing_support
