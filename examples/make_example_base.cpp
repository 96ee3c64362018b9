// Writes the example message base that the README's example exports:
// examples/base/GENERAL.ZID, .ZHD and .ZDT. Run it again after changing the
// messages below; a test checks that the files in the repository match.
#include <cstdio>
#include <string>
#include <vector>

#include "base_writer.h"

using namespace testing_support;

std::vector<test_message> example_messages() {
  test_message welcome = plain_message(1, "SYSOP", "Welcome to the board",
                                       {"The board is up again after the move.\r\nNew number next week."});
  test_message other = plain_message(2, "ALICE", "Meeting on Friday", {"Bring the minutes."});
  test_message packed;
  packed.number = 3;
  packed.fields = {recipient("sysop"), subject("Nightly report")};
  std::string report;
  for (int night = 1; night <= 7; ++night)
    report += "Night " + std::to_string(night) + ": 42 calls, 3 uploads, 0 errors.\r\n";
  packed.dfields = {text_dfield(lzhuf_body(report))};
  test_message two_bodies =
      plain_message(4, "SYSOP", "Re: Welcome", {"Thanks, works fine here.", "-- Bob"});
  test_message later = plain_message(5, "BOB", "Files", {"Where did the archive go?"});
  return {welcome, other, packed, two_bodies, later};
}

int main(int argc, char** argv) {
  const std::string stem = argc > 1 ? argv[1] : "examples/base/GENERAL";
  write_base(stem, build_base(example_messages()));
  return 0;
}
