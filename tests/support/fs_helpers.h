// Temporary directories, whole-file reads and writes, and running a program
// with its output captured, for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes.
struct temp_dir {
  std::string path;
  temp_dir();
  // Under base instead of TMPDIR or /tmp.
  explicit temp_dir(const std::string& base);
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A directory for temp_dir on a memory file system (/dev/shm) when there is
// one, else TMPDIR or /tmp: for tests that run a program thousands of times
// and look at what a kill leaves, which does not depend on the disk.
std::string memory_tmp();

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// Whether path holds a journal record that counts: pending (magic "ZJN2",
// state byte 1) and naming the last_msg the pointer beside it holds, so
// that the next run replays the output. A finished run leaves none (a
// settled record, or a pending one the pointer has moved past, may stay).
bool journal_counts(const std::string& path);

struct run_result {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs program with args (argv[0] is the program) in cwd; stdin_bytes are
// fed to its standard input.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::string& stdin_bytes = {});

// Limits for the program run: its address space in bytes (setrlimit; not
// applied under ZOR_TEST_WRAPPER, whose tool needs room of its own) and a
// time after which SIGALRM ends it (status 128 + 14), so that a program
// that hangs fails its test instead of stopping the suite. 0: no limit.
struct run_limits {
  uint64_t address_space = 0;
  unsigned seconds = 0;
};
run_result run_program_limited(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd, const run_limits& limits);

// Waits for the child pid, which wrote its standard output and error to
// out_file and err_file, and gives what it left.
run_result await_child(int pid, const std::string& out_file, const std::string& err_file);

}  // namespace testing_support
