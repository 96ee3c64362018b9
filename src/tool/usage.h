// zor2file's own command-line texts: --help and --version.
//
// zor2file takes one argument, the control file, so only a first argument
// that is exactly "-h", "--help" or "--version" asks for these texts, and
// one that is exactly "--skip" for the pointer's move past a message
// (skip.h); everything else is a control file's path (a control file named
// -h is reached as ./-h). The texts go to the same stream as every other message;
// a failure to write them is said on err.
#pragma once

#include <cstdio>

enum class usage_request { run, help, version, skip };

// What the first argument asks for: a run on the control file it names,
// one of the two texts, or --skip.
usage_request usage_request_for(const char* arg);

// Prints the help or the version text on out (request help or version). Returns the exit status: 0,
// or 2 when out cannot be written, after the line "zor2file: error writing
// standard output: REASON" on err.
int print_usage(usage_request request, std::FILE* out, std::FILE* err);
