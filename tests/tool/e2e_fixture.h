// Runs the real zor2file binary in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_writer.h"
#include <filesystem>

#include "fs_helpers.h"

namespace testing_support {

inline std::string ptr_bytes(uint32_t last, uint32_t mirror, uint16_t flags) {
  return le32(last) + le32(mirror) + le16(flags);
}

// Writes d/x.ctl for base MAIL, name and output, and runs zor2file on it in d.
inline run_result run_in(const temp_dir& d, const std::string& name = "SYSOP",
                         const std::string& out = "out.txt") {
  write_file(d / "x.ctl", "MAIL\n" + name + "\n" + out + "\n");
  return run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
}

struct zor_e2e : ::testing::Test {
  temp_dir dir;

  std::string path(const std::string& name) const { return dir / name; }

  // Writes a control file of three lines (LF ends) and returns its name.
  std::string control(const std::string& base, const std::string& name, const std::string& out,
                      const std::string& file = "export.ctl") {
    write_file(path(file), base + "\n" + name + "\n" + out + "\n");
    return file;
  }

  run_result run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"zor2file"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(ZOR2FILE_BIN, argv, dir.path);
  }

  // A control file for base MAIL, name SYSOP, output out.txt, and a run.
  run_result run_base(const std::vector<test_message>& msgs) {
    write_base(path("MAIL"), build_base(msgs));
    return run({control("MAIL", "SYSOP", "out.txt")});
  }

  std::string out() const { return read_file(path("out.txt")); }
  std::string ptr() const { return read_file(path("SYSOP.PTR")); }
};

}  // namespace testing_support
