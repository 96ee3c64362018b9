// Fuzz target export: any bytes split into a base's three files and a PTR
// file, exported in-process by a whole run of zor2file in a scratch
// directory. The run prints exactly what the model of the export says,
// exits with its status, leaves exactly its output and PTR bytes (so every
// exported message is whole and the pointer names the last one), closes
// every descriptor it opened and releases the PTR lock before it returns.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "export_case.h"
#include "fuzz_check.h"
#include "run_in_process.h"
#include "scratch.h"

namespace {

std::string at(const char* name) { return scratch_path(name); }

void put_file(const char* name, const std::string& bytes) { ::put_file(at(name), bytes); }
bool get_file(const char* name, std::string& bytes) { return ::get_file(at(name), bytes); }

void make_scratch() {
  make_scratch_dir({"MAIL.ZID", "MAIL.ZHD", "MAIL.ZDT", "SYSOP.PTR", "out.txt", "x.ctl"});
  FUZZ_CHECK(at("out.txt").size() < 80, "scratch paths fit a control file line");
  put_file("x.ctl", at("MAIL") + "\nSYSOP\n" + at("out.txt") + "\n");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scratch_ready()) make_scratch();
  const export_case c = split_export_input(data, size);
  put_file("MAIL.ZID", c.zid);
  put_file("MAIL.ZHD", c.zhd);
  put_file("MAIL.ZDT", c.zdt);
  if (c.ptr) put_file("SYSOP.PTR", *c.ptr);
  else unlink(at("SYSOP.PTR").c_str());
  unlink(at("out.txt").c_str());

  const in_process_run run = run_zor2file_in_process();
  const int status = run.status;
  const std::string& message = run.message;

  int lock_fd = open(at("SYSOP.PTR").c_str(), O_RDWR | O_CLOEXEC);
  FUZZ_CHECK(lock_fd >= 0, "PTR file exists after the run");
  FUZZ_CHECK(flock(lock_fd, LOCK_EX | LOCK_NB) == 0, "PTR lock released by the run");
  close(lock_fd);

  const export_outcome want = expected_export(c, "SYSOP");
  FUZZ_CHECK(message == want.message, "printed message");
  FUZZ_CHECK(status == want.status, "exit status");
  std::string bytes;
  FUZZ_CHECK(get_file("out.txt", bytes) == want.out_exists, "output file present exactly when exported to");
  FUZZ_CHECK(!want.out_exists || bytes == want.out, "output bytes: whole messages in order");
  FUZZ_CHECK(get_file("SYSOP.PTR", bytes) && bytes == want.ptr, "PTR bytes");
  return 0;
}
