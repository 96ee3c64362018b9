// zor2file: appends the messages addressed to one name in a message base
// to a text file, resuming after the last message it exported.
#include <cstdio>

#include "run.h"

int main(int argc, char** argv) {
  int status = zor2file_run(argc, argv, stdout);
  std::fflush(stdout);
  return status;
}
