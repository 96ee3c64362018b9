/*
 * Checks that the verdict zorinfo show prints for a record matches what zor2file does with it. It
 * builds a scratch base with a single index record, runs show first, since the export may create
 * out.txt and change the pointer file, and then the export in the same directory. Show's output is
 * sorted into written, cannot be written, or passed over or rejected, and each verdict has its own
 * conditions on status, printed output and files.
 */
#include "verdict_check.h"

#include "base_writer.h"
#include "fs_helpers.h"

namespace testing_support {

std::string show_disagrees_with_run(const std::string& zorinfo_bin, const std::string& zor2file_bin,
                                    const std::string& dir, uint32_t number, const std::string& name) {
  const std::string zid = read_file(dir + "/MAIL.ZID");
  std::string rec;
  // Index records are 20 bytes with the number at offset 12. A partial record at the end is
  // ignored, and the search stops at the first match.
  for (size_t at = 0; at + 20 <= zid.size() && rec.empty(); at += 20)
    if (zid.substr(at + 12, 4) == le32(number)) rec = zid.substr(at, 20);
  if (rec.empty()) return "no record numbered " + std::to_string(number);

  temp_dir copy;
  write_file(copy / "MAIL.ZID", rec);
  write_file(copy / "MAIL.ZHD", read_file(dir + "/MAIL.ZHD"));
  write_file(copy / "MAIL.ZDT", read_file(dir + "/MAIL.ZDT"));
  // Number 0 stays at 0, as subtracting would wrap to 4294967295.
  const uint32_t below = number > 0 ? number - 1 : 0;
  // Ten bytes: for number 5, 04 00 00 00 twice and then FD 00.
  const std::string ptr = le32(below) + le32(below) + le16(0xFD);
  write_file(copy / (name.empty() ? "X.PTR" : name + ".PTR"), ptr);
  write_file(copy / "x.ctl", "MAIL\n" + (name.empty() ? std::string("X") : name) + "\nout.txt\n");

  const run_result show =
      run_program(zorinfo_bin, {"zorinfo", "show", "MAIL", std::to_string(number)}, copy.path);
  const run_result run = run_program(zor2file_bin, {"zor2file", "x.ctl"}, copy.path);
  const bool wrote = file_exists(copy / "out.txt");
  const std::string out = wrote ? read_file(copy / "out.txt") : "";

  const std::string writes = "zor2file writes ";
  const size_t w = show.out.rfind("\n" + writes);
  if (w != std::string::npos) {
    const size_t colon = show.out.find(" bytes:\n", w);
    // The marker is 8 characters long, so text is everything after its newline.
    const std::string text = show.out.substr(colon + 8);
    // w is the newline before the verdict, so the digits start at w + 17 and run up to colon: two
    // characters for a count of 27.
    if (std::to_string(text.size()) != show.out.substr(w + 1 + writes.size(), colon - w - 1 - writes.size()))
      return "show's byte count is not that of the bytes it prints";
    if (run.status != 0 || !run.out.empty() || out != text)
      return "show says it writes " + std::to_string(text.size()) + " bytes; the run: status " +
             std::to_string(run.status) + ", printed '" + run.out + "', wrote " + std::to_string(out.size());
    return "";
  }
  // Starts the search before the final newline, so last is the whole last line with its newline
  // kept.
  const size_t nl = show.out.rfind('\n', show.out.size() >= 2 ? show.out.size() - 2 : 0);
  const std::string last = show.out.substr(nl == std::string::npos ? 0 : nl + 1);
  const std::string cannot = "zor2file cannot write it: ";
  if (last.rfind(cannot, 0) == 0) {
    // The run prints a newline before its message; the one that ends it comes from last.
    const std::string message = "\n" + last.substr(cannot.size());
    if (run.status != 2 || run.out != message || wrote)
      return "show says '" + last + "'; the run: status " + std::to_string(run.status) + ", printed '" +
             run.out + "'";
    return "";
  }
  if (last.rfind("zor2file passes over it: ", 0) == 0 || last.rfind("zor2file rejects it", 0) == 0) {
    const std::string ptr_after = read_file(copy / (name.empty() ? "X.PTR" : name + ".PTR"));
    if (run.status != 0 || !run.out.empty() || wrote || ptr_after != ptr)
      return "show says '" + last + "'; the run: status " + std::to_string(run.status) + ", printed '" +
             run.out + "', wrote " + (wrote ? "output" : "nothing");
    return "";
  }
  return "show ends without a verdict: '" + last + "'";
}

}  // namespace testing_support
