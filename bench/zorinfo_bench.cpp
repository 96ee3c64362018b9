// Measures zorinfo on large bases of short messages (60-byte plain bodies,
// every other one to SYSOP): check, list and list --for SYSOP, each run of
// the real binary with its output thrown away, timed and with its peak
// resident memory. list reads the base twice (column widths, then rows)
// and holds no row; its time should stay within twice check's, and no
// command's memory should grow with the base.
//
//   zorinfo_bench [ZORINFO] [RECORDS...]   (default: 100000 1000000)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base_writer.h"
#include "fs_helpers.h"

using namespace testing_support;

namespace {

struct figures {
  double seconds = 0;
  long peak_kib = 0;
  int status = 0;
};

figures run_once(const std::string& zorinfo, const std::string& dir, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> all{"zorinfo"};
  all.insert(all.end(), args.begin(), args.end());
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(zorinfo.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128};
}

void make_base(const std::string& stem, uint32_t records) {
  // Built in a child, so that the measured programs are forked from a
  // small parent.
  pid_t maker = fork();
  if (maker == 0) {
    base_image img;
    const std::string body(60, 'x');
    for (uint32_t n = 1; n <= records; ++n)
      append_message(img,
                     plain_message(n, n % 2 ? "SYSOP" : "ALICE", "Subject " + std::to_string(n), {body}));
    write_base(stem, img);
    _exit(0);
  }
  int made = 0;
  waitpid(maker, &made, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: each command runs in the base's directory.
  const std::string zorinfo = std::filesystem::absolute(argc > 1 ? argv[1] : ZORINFO_BIN).string();
  std::vector<uint32_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(std::strtoul(argv[i], nullptr, 10)));
  if (sizes.empty()) sizes = {100000, 1000000};
  for (uint32_t records : sizes) {
    temp_dir d;
    make_base(d / "BIG", records);
    const figures check = run_once(zorinfo, d.path, {"check", "BIG"});
    const figures list = run_once(zorinfo, d.path, {"list", "BIG"});
    const figures replay = run_once(zorinfo, d.path, {"list", "BIG", "--for", "SYSOP"});
    std::printf(
        "%8u records: check %6.2f s %6ld KiB | list %6.2f s %6ld KiB (%.2f x check) | "
        "list --for %6.2f s %6ld KiB (%.2f x check)%s\n",
        records, check.seconds, check.peak_kib, list.seconds, list.peak_kib, list.seconds / check.seconds,
        replay.seconds, replay.peak_kib, replay.seconds / check.seconds,
        check.status || list.status || replay.status ? "  (a command failed)" : "");
  }
  return 0;
}
