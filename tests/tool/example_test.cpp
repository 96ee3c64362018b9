// Proves that the bundled example base is what its generator writes, and
// that zor2file exports from it what the README shows.
#include <gtest/gtest.h>

#include "base_writer.h"
#include "fs_helpers.h"

using namespace testing_support;

TEST(ExampleBase, MatchesItsGenerator) {
  temp_dir d;
  // The generator gets the base path without an extension and writes the three files into the
  // temporary directory, so the bundled copies are only read.
  run_result r = run_program(MAKE_EXAMPLE_BIN, {"make_example_base", d / "GENERAL"}, d.path);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* ext : {".ZID", ".ZHD", ".ZDT"})
    EXPECT_EQ(read_file(d / (std::string("GENERAL") + ext)),
              read_file(std::string(ZOR_SOURCE_DIR) + "/examples/base/GENERAL" + ext))
        << ext << ": run build/tests/make_example_base to regenerate examples/base";
}

TEST(ExampleBase, ExportsTheSysopMessages) {
  temp_dir d;
  for (const char* f : {"base/GENERAL.ZID", "base/GENERAL.ZHD", "base/GENERAL.ZDT", "export.ctl"}) {
    std::string name = f;
    // For export.ctl there is no slash: find_last_of returns npos, npos + 1 wraps to 0 and the
    // whole name is kept. The base files lose their base/ prefix and land beside the control file.
    name = name.substr(name.find_last_of('/') + 1);
    write_file(d / name, read_file(std::string(ZOR_SOURCE_DIR) + "/examples/" + f));
  }
  run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "export.ctl"}, d.path);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  std::string report;
  for (int night = 1; night <= 7; ++night)
    report += "Night " + std::to_string(night) + ": 42 calls, 3 uploads, 0 errors.\r\n";
  EXPECT_EQ(read_file(d / "sysop.txt"),
            exported_text("Welcome to the board",
                          {"The board is up again after the move.\r\nNew number next week."}) +
                exported_text("Nightly report", {report}) +
                exported_text("Re: Welcome", {"Thanks, works fine here.", "-- Bob"}));
  // The pointer holds a message number, not a count: three exported messages leave it at 4. The
  // length 10 is needed because the literal contains zero bytes.
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), std::string("\x04\0\0\0\x04\0\0\0\xFD\0", 10));
}
