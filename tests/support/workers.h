// How tests that run programs side by side use threads, and the rule that
// keeps them from hanging under a user-mode emulator.
//
// Natively a sweep runs its cases on as many worker threads as the machine
// has cores, within the test's own bounds. Under a user-mode emulator
// (ZOR_TEST_EMULATED=1) a child forked while another thread of the test
// runs can inherit one of the emulator's own locks held, and sleep on it
// for ever; so there every sweep runs on one worker, in the test's own
// thread, and no test forks from a process with more threads than it
// started with: the process runners refuse
// (throwing) to start a child where it does not hold.
#pragma once

#include <cstddef>
#include <functional>

namespace testing_support {

// True when ZOR_TEST_EMULATED is set to 1.
bool test_emulated();

// hardware_concurrency() clamped to [least, most] (never below 1); 1 under
// emulation.
unsigned test_workers(unsigned least, unsigned most);

// The stride at which a sweep (kill points, power-cut states, cuts of a
// file) tries its cases: 1 natively, `emulated` under emulation. There
// each run costs tens of times as much, and what a sweep proves is the same
// code on every machine; a sample still takes its paths through the
// target's byte order and word size.
size_t sweep_stride(size_t emulated);

// Runs work(0) .. work(n - 1), each on a thread of its own, and waits for
// them all; with n == 1, work(0) runs in the calling thread and no thread
// is started.
void run_workers(unsigned n, const std::function<void(unsigned)>& work);

// Throws std::logic_error when the test runs emulated and the process has
// more threads than when it started (the emulator may keep threads of its
// own: those are counted at the start too). A runner calls it just before
// its fork, so that a test breaking the rule fails at once, naming the
// rule, instead of hanging.
void check_may_fork();

}  // namespace testing_support
