// Compares zorinfo show's verdict on a record with what a real run of
// zor2file does with it.
#pragma once

#include <cstdint>
#include <string>

namespace testing_support {

// Copies the base dir/MAIL with an index of only its first record numbered
// number, a PTR file with the pointer just below that number (0 for 0) and
// a control file for name, then runs zorinfo show on the copy and zor2file
// over it. Returns "" when show's last line says what the run did: the
// bytes it wrote, exactly; the message it stopped with; or, for a message
// passed over or rejected, no output, status 0 and the pointer where it
// was. Otherwise says what differs.
std::string show_disagrees_with_run(const std::string& zorinfo_bin, const std::string& zor2file_bin,
                                    const std::string& dir, uint32_t number, const std::string& name);

}  // namespace testing_support
