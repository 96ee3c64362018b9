// zor2file's --help and --version texts. The help is a short reminder for
// the sysop at the prompt; the manual page holds the whole story. The
// version comes from the generated zor_version.h, so it is written in one
// place only, the project() line of the build.
#include "usage.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "fail_reason.h"
#include "zor_version.h"

namespace {

// Holds the help text, sorts the first argument into a request and prints the two texts.
// zor2file_run asks usage_request_for first, handles a run or --skip itself, and passes only help
// and version on to print_usage, whose result becomes the exit status. The help restates rules
// that other code carries out, such as the exit statuses and the --skip syntax, so a change there
// has to be repeated in this text.
const char HELP[] =
    "usage: zor2file ctlfile\n"
    "       zor2file --skip NUMBER [--force] ctlfile\n"
    "       zor2file -h | --help\n"
    "       zor2file --version\n"
    "\n"
    "Appends the messages addressed to one name in a ZOR message base to a text\n"
    "file, each message once. The control file ctlfile has three lines:\n"
    "\n"
    "  1. the message base (BASE.ZID, BASE.ZHD, BASE.ZDT; an extension is dropped)\n"
    "  2. NAME, the name whose messages are exported\n"
    "  3. the output file, to which they are appended\n"
    "\n"
    "Beside ctlfile a run keeps NAME.PTR, the number of the last message\n"
    "exported, and NAME.PTR-journal, from which the next run counts or cuts off\n"
    "what a crash left written: that directory must be writable. A NAME with\n"
    "a slash keeps its pointer there too, each % written %25 and each / %2F\n"
    "(R&D/QA: R&D%2FQA.PTR). The control file and NAME.PTR must be regular\n"
    "files; a block device as the output is refused. To export everything\n"
    "again, delete NAME.PTR or zero it. A run holds a lock (flock) on NAME.PTR\n"
    "throughout and waits for one on the output file, so a program that\n"
    "rotates the output takes that lock first.\n"
    "\n"
    "A message that stays damaged stops every run at it; the line on standard\n"
    "error names it (\"message 7, index record 6\"). --skip 7 moves NAME.PTR past\n"
    "it, both numbers, when no run holds the lock and no killed run's journal\n"
    "counts (a run recovers it first). Only the message a run stops at now is\n"
    "taken; any other NUMBER needs --force.\n"
    "\n"
    "A control file named -h, --help, --skip or --version is given as ./-h,\n"
    "./--help, ./--skip or ./--version.\n"
    "\n"
    "Exit status: 0 the run printed nothing; 1 no ctlfile given, or it cannot be\n"
    "read or has a line longer than 4095 bytes, or --skip not given as above;\n"
    "2 anything else was reported (for --skip: the pointer was not moved).\n"
    "Messages go to standard output (to standard error when the output file is\n"
    "standard output's file), and a line on standard error says why a file\n"
    "could not be used.\n"
    "\n"
    "More in man zor2file.\n";

}  // namespace

// Compares the whole argument, case included, so "--Help" or "--skip=7" falls through to run and
// is taken as a control file's path. arg must not be null: zor2file_run calls this only once argc
// is at least 2.
usage_request usage_request_for(const char* arg) {
  if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) return usage_request::help;
  if (std::strcmp(arg, "--version") == 0) return usage_request::version;
  if (std::strcmp(arg, "--skip") == 0) return usage_request::skip;
  return usage_request::run;
}

// Every request other than help gets the version text, so the caller has to keep run and skip away
// from here.
int print_usage(usage_request request, std::FILE* out, std::FILE* err) {
  const std::string text = request == usage_request::help
                               ? std::string(HELP)
                               : std::string("zor2file ") + ZOR_VERSION + "\nLicense: MIT\n";
  // Cleared so that a value left by an earlier call is not reported as the cause of a failed
  // write.
  errno = 0;
  // The flush is part of the test because fwrite may only fill the stream's buffer; a full disk
  // can then show up only when the buffer is written out.
  if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0) return 0;
  // Saved before the message is built, since the calls that build it may change errno. A failure
  // that set no errno is reported as EIO.
  const int cause = errno != 0 ? errno : EIO;
  const std::string said = std::string("zor2file: error writing standard output: ") + system_error_text(cause) + "\n";
  // The result is not checked: if err cannot be written either, the status 2 still tells of the
  // failure.
  std::fwrite(said.data(), 1, said.size(), err);
  return 2;
}
