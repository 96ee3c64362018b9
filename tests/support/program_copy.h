// A copy of a program that every user may run, for tests that drop to an
// unprivileged uid before they start it.
//
// The build tree may lie where only its owner can pass: root's clone under
// /root (mode 0700) makes build/bin/zor2file unreachable for uid 65534,
// whose exec then fails (exit 127) before the program runs. The copy lies in
// a fresh directory of its own under TMPDIR (or /tmp), mode 0755, the file
// mode 0755; every directory above it must let others pass, which the
// constructor checks (throwing with the directory's name), so a test never
// fails for its own set-up without saying so. The copy and its directory go
// with the object.
#pragma once

#include <string>

#include "fs_helpers.h"

namespace testing_support {

struct program_copy {
  temp_dir dir;
  std::string path;  // dir/<the program's file name>
  explicit program_copy(const std::string& program);
};

}  // namespace testing_support
