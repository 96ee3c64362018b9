// Worker threads for tests that run programs side by side; see workers.h.
//
// The thread count is read from /proc/self/task, which counts the
// emulator's own threads as well as the test's: the count at start-up
// (taken by a static initializer, before any test can start a thread) is
// the baseline a fork is measured against.
#include "workers.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

namespace testing_support {

namespace {

// Entries of /proc/self/task, or 0 when it cannot be read.
unsigned thread_count() {
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  unsigned n = 0;
  while (const dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

const unsigned threads_at_start = thread_count();

}  // namespace

bool test_emulated() {
  const char* v = std::getenv("ZOR_TEST_EMULATED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

unsigned test_workers(unsigned least, unsigned most) {
  if (test_emulated()) return 1;
  return std::max(std::clamp(std::thread::hardware_concurrency(), least, most), 1u);
}

size_t sweep_stride(size_t emulated) { return test_emulated() ? std::max<size_t>(emulated, 1) : 1; }

void run_workers(unsigned n, const std::function<void(unsigned)>& work) {
  if (n <= 1) {
    work(0);
    return;
  }
  std::vector<std::thread> threads;
  threads.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back(work, i);
  for (auto& t : threads) t.join();
}

void check_may_fork() {
  if (!test_emulated()) return;
  const unsigned now = thread_count();
  if (now != 0 && threads_at_start != 0 && now > threads_at_start)
    throw std::logic_error(
        "a child forked from a test running several threads under an emulator (which may hang it); "
        "run the workers inline there (test_workers, run_workers)");
}

}  // namespace testing_support
