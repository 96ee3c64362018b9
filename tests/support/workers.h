// How many worker threads a test that runs programs side by side starts.
//
// As many as the machine has cores, within the test's own bounds; at most
// 4 when ZOR_TEST_EMULATED=1 says the tests run under a user-mode emulator,
// which reports the host's cores and can hang a child forked while many
// threads run.
#pragma once

namespace testing_support {

constexpr unsigned EMULATED_WORKERS = 4;

// True when ZOR_TEST_EMULATED is set to 1.
bool test_emulated();

// hardware_concurrency() clamped to [least, most], then to
// EMULATED_WORKERS under emulation (never below 1).
unsigned test_workers(unsigned least, unsigned most);

}  // namespace testing_support
