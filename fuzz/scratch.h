// The scratch directory of an in-process fuzz target that runs zor2file:
// one per process, on a memory file system when there is one (every run
// syncs its files), removed with the names it was given at exit. Paths are
// absolute, as libFuzzer reads its corpus by relative names.
#pragma once

#include <initializer_list>
#include <string>

// Makes the directory; names are the entries removed at exit (files or
// empty directories).
void make_scratch_dir(std::initializer_list<const char*> names);
// The path of name inside the scratch directory.
std::string scratch_path(const char* name);
bool scratch_ready();

// Writes a file whole (aborts when it cannot); reads one (false when it
// cannot be opened).
void put_file(const std::string& path, const std::string& bytes);
bool get_file(const std::string& path, std::string& bytes);
// Removes a file or an empty directory; a missing name is fine.
void remove_entry(const std::string& path);

// How many descriptors the process has open.
int open_descriptors();
