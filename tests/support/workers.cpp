// Worker counts for tests that run programs side by side; see workers.h.
#include "workers.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace testing_support {

bool test_emulated() {
  const char* v = std::getenv("ZOR_TEST_EMULATED");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

unsigned test_workers(unsigned least, unsigned most) {
  unsigned n = std::clamp(std::thread::hardware_concurrency(), least, most);
  if (test_emulated()) n = std::min(n, EMULATED_WORKERS);
  return std::max(n, 1u);
}

}  // namespace testing_support
