// zor2file: appends the messages addressed to one name in a message base
// to a text file, resuming after the last message it exported.
//
// Before anything else: a closed standard descriptor is opened on /dev/null,
// so that no file of the run (the pointer file, say) becomes standard error
// and takes a message; and SIGPIPE is ignored, so that an output pipe whose
// reader went away fails the write (EPIPE) and the run ends with its
// message and a pointer that counts only what was written before.
#include <cstdio>

#include "platform.h"
#include "run.h"

int main(int argc, char** argv) {
  process_start();
  int status = zor2file_run(argc, argv, stdout, stderr);
  std::fflush(stdout);
  return status;
}
