// Measures the export on a large base: 100,000 index records of which the
// first 90,000 lie at or below the pointer, and 10,000 plain messages of
// about 2 KB that are exported. Runs the real zor2file binary and prints
// messages per second and its peak resident memory, for the large base and
// for one a tenth of its size (peak memory should not grow with the base).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "base_writer.h"
#include "fs_helpers.h"

using namespace testing_support;

namespace {

struct figures {
  double seconds;
  long peak_kib;
  size_t out_bytes;
};

figures run_once(const std::string& zor2file, uint32_t records, uint32_t exported) {
  temp_dir d;
  // The base is built in a child of its own: a process's peak memory counts
  // the pages of the parent it was forked from, so this one stays small.
  pid_t maker = fork();
  if (maker == 0) {
    base_image img;
    const std::string body(2000, 'x');
    for (uint32_t n = 1; n <= records; ++n) {
      // Records below the pointer need no header of their own: the walk never
      // reads it. All of them share the first header.
      if (n <= records - exported && n > 1) {
        std::string rec(20, '\0');
        rec.replace(12, 4, le32(n));
        img.zid += rec;
        continue;
      }
      append_message(img, plain_message(n, "SYSOP", "Subject of message " + std::to_string(n), {body}));
    }
    write_base(d / "BIG", img);
    _exit(0);
  }
  int made = 0;
  waitpid(maker, &made, 0);
  write_file(d / "x.ctl", "BIG\nSYSOP\nout.txt\n");
  const uint32_t below = records - exported;
  write_file(d / "SYSOP.PTR", le32(below) + le32(below) + le16(0xFD));

  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(d.path.c_str()) != 0) _exit(126);
    execl(zor2file.c_str(), "zor2file", "x.ctl", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "zor2file failed\n");
  return {std::chrono::duration<double>(t1 - t0).count(), ru.ru_maxrss, read_file(d / "out.txt").size()};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string zor2file = argc > 1 ? argv[1] : ZOR2FILE_BIN;
  for (uint32_t scale : {10u, 1u}) {
    const uint32_t records = 100000 / scale, exported = 10000 / scale;
    figures f = run_once(zor2file, records, exported);
    std::printf("%7u index records, %6u exported: %8.0f messages/s, %6.1f MB/s out, peak memory %ld KiB\n",
                records, exported, exported / f.seconds, f.out_bytes / f.seconds / 1e6, f.peak_kib);
  }
  return 0;
}
