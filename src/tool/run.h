// One run of zor2file: check the command line, read the control file, read
// the pointer, recover what an earlier run left (recovery.h), export, and
// make the export durable (journal.h has the order).
#pragma once

#include <cstdio>

// Runs the tool with the process's arguments, printing its messages on
// msgs. Returns the exit status: 1 for no argument or a control file that
// cannot be opened, 2 when a later step printed a failure, else 0. A first
// argument of exactly --help or --version prints that text instead (usage.h).
int zor2file_run(int argc, char** argv, std::FILE* msgs);
