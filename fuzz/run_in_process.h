// One whole run of zor2file inside the fuzz target's process, over the
// control file x.ctl of the scratch directory: its exit status and all it
// printed. Checks that the run closed every descriptor it opened.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "run.h"
#include "scratch.h"

struct in_process_run {
  int status = 0;
  std::string message;
};

inline in_process_run run_zor2file_in_process() {
  const int fds = open_descriptors();
  char* printed = nullptr;
  size_t printed_size = 0;
  std::FILE* msgs = open_memstream(&printed, &printed_size);
  FUZZ_CHECK(msgs != nullptr, "message stream opened");
  std::string ctl = scratch_path("x.ctl");
  char arg0[] = "zor2file";
  char* argv[] = {arg0, ctl.data(), nullptr};
  in_process_run r;
  r.status = zor2file_run(2, argv, msgs, nullptr);
  std::fclose(msgs);
  r.message.assign(printed, printed_size);
  std::free(printed);
  FUZZ_CHECK(open_descriptors() == fds, "the run closed every file it opened");
  return r;
}
