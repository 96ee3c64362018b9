// One run of zor2file: check the command line, read the control file, read
// the pointer, recover what an earlier run left (recovery.h), export, and
// make the export durable (commit.h has the order).
#pragma once

#include <cstdio>

// Runs the tool with the process's arguments, printing its messages on
// msgs and, after each message that a failed call or a refusal caused, the
// line "zor2file: PATH: REASON" on reasons (standard error; null: none),
// msgs flushed first so that the two arrive in order. Returns the exit
// status: 1 for no argument or a control file that cannot be opened, 2 when
// a later step printed a failure, else 0. A first argument of exactly -h,
// --help or --version prints that text instead (usage.h); a first argument
// of exactly --skip moves the pointer instead of running (skip.h): 0 when
// moved, 2 when refused, 1 for its syntax or a control file that cannot be
// opened.
int zor2file_run(int argc, char** argv, std::FILE* msgs, std::FILE* reasons);
