// Proves zor2file's --help and --version as golden cases: the exact text on
// standard output, exit status 0, and no file touched. Only a first
// argument of exactly --help or --version asks for them; every other
// argument is still a control file, so one named --help is reached as
// ./--help, and no argument still prints the Syntax line.
#include <filesystem>
#include <regex>
#include <set>

#include "e2e_fixture.h"

using namespace testing_support;

namespace {

const std::string HELP =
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

// The number comes from the build's ZOR_PROJECT_VERSION, so a new version needs no edit here. The
// first literal is wrapped in std::string because + cannot join two character pointers.
const std::string VERSION = std::string("zor2file ") + ZOR_PROJECT_VERSION + "\nLicense: MIT\n";

// Returns the bare names directly inside dir, without descending into subdirectories. A set makes
// two listings comparable whatever order the directory yields. Only names are compared: a file
// created or deleted shows up, one rewritten in place does not.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

TEST_F(zor_e2e, HelpAndVersionAreGoldenAndTouchNothing) {
  // VERSION is built from the same macro the program is expected to print, so an empty or
  // malformed number could match itself below. regex_match must cover the whole string: 1.2 and
  // 1.2.3 pass, 1 and 1.2x do not.
  ASSERT_TRUE(std::regex_match(ZOR_PROJECT_VERSION, std::regex("[0-9]+(\\.[0-9]+)+"))) << ZOR_PROJECT_VERSION;
  // A base, and control files named like the options: none of them is read.
  write_base(path("MAIL"), build_base({plain_message(1, "SYSOP", "s", {"x"})}));
  // These three are usable control files over a real base. If an option were taken for a file
  // name, the run would succeed and export, and out.txt and SYSOP.PTR would appear in the listing.
  control("MAIL", "SYSOP", "out.txt", "--help");
  control("MAIL", "SYSOP", "out.txt", "--version");
  control("MAIL", "SYSOP", "out.txt", "-h");
  // Taken after the base and control files are written, so that any difference later comes from a
  // run.
  const std::set<std::string> before = entries(dir.path);
  struct {
    // The arguments after the program name; the first one decides, so --help followed by --version
    // still prints HELP.
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, HELP},
      {{"-h"}, HELP},
      {{"--version"}, VERSION},
      {{"--help", "export.ctl"}, HELP},  // arguments after the first are ignored
      {{"--version", "--help"}, VERSION},
      {{"--help", "--version"}, HELP},
  };
  for (const auto& c : cases) {
    // The count tells --help alone from --help with a second argument.
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    const run_result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // Checked after each run, so the trace names the row that left or removed a file.
    EXPECT_EQ(entries(dir.path), before);
  }
}

// The directory holds no files here, so an argument taken as a control file fails to open. That
// failure, naming the argument unchanged, is the proof: near misses such as -H, --versio or
// --help=1 are neither options nor abbreviations, and the leading blank of " --help" survives as a
// double blank in both messages.
TEST_F(zor_e2e, EveryOtherFirstArgumentIsAControlFile) {
  struct {
    std::vector<std::string> args;
    std::string out;
    int status;
    // Empty for the row without arguments, since no file was tried and there is no system error to
    // give.
    std::string err;  // the reason line
  } cases[] = {
      {{}, "\nSyntax:  ZOR2FILE ctlfile\n", 1, ""},
      {{"./--help"}, "\nError opening control file ./--help\n", 1, "zor2file: ./--help: No such file or directory\n"},
      {{"./--version"}, "\nError opening control file ./--version\n", 1, "zor2file: ./--version: No such file or directory\n"},
      {{"./-h"}, "\nError opening control file ./-h\n", 1, "zor2file: ./-h: No such file or directory\n"},
      {{"-H"}, "\nError opening control file -H\n", 1, "zor2file: -H: No such file or directory\n"},
      {{"-help"}, "\nError opening control file -help\n", 1, "zor2file: -help: No such file or directory\n"},
      {{"-V"}, "\nError opening control file -V\n", 1, "zor2file: -V: No such file or directory\n"},
      {{"--HELP"}, "\nError opening control file --HELP\n", 1, "zor2file: --HELP: No such file or directory\n"},
      {{"--help=1"}, "\nError opening control file --help=1\n", 1, "zor2file: --help=1: No such file or directory\n"},
      {{"--versio"}, "\nError opening control file --versio\n", 1, "zor2file: --versio: No such file or directory\n"},
      {{" --help"}, "\nError opening control file  --help\n", 1, "zor2file:  --help: No such file or directory\n"},
      {{"missing.ctl", "--help"}, "\nError opening control file missing.ctl\n", 1, "zor2file: missing.ctl: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // The first row has no args[0] to read.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    const run_result r = run(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
  // A run that fails to open its control file leaves nothing behind, neither output nor pointer
  // file.
  EXPECT_TRUE(entries(dir.path).empty());
}

TEST_F(zor_e2e, ControlFileNamedLikeAnOptionRunsThroughDotSlash) {
  write_base(path("MAIL"), build_base({plain_message(1, "SYSOP", "Hello", {"Body"})}));
  for (const char* name : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(name);
    // Each pass must start afresh: with SYSOP.PTR left from the pass before, message 1 would count
    // as exported and nothing would be written. remove() merely returns false when the file is
    // absent, as in the first pass.
    std::filesystem::remove(path("out.txt"));
    std::filesystem::remove(path("SYSOP.PTR"));
    control("MAIL", "SYSOP", "out.txt", name);
    const run_result r = run({std::string("./") + name});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(out(), exported_text("Hello", {"Body"}));
    // The pointer file is compared too, so a run that wrote the text without recording it fails.
    EXPECT_EQ(ptr(), ptr_bytes(1, 1, 0x00FD));
  }
}

// Into a full device the text cannot be written: one line on standard
// error says why, exit 2.
TEST_F(zor_e2e, HelpThatCannotBeWrittenFails) {
  for (const char* arg : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(arg);
    // The shell opens /dev/full, where every write fails with ENOSPC. The argument after the
    // command string becomes $0, so the quoted program path is never split, and exec puts the
    // program in the shell's place, making its exit status the one seen here.
    const run_result r =
        run_program("/bin/sh", {"sh", "-c", std::string("exec \"$0\" ") + arg + " >/dev/full", ZOR2FILE_BIN},
                    dir.path);
    // Empty in any case, as standard output went to the device; the next two lines carry the
    // proof.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zor2file: error writing standard output: No space left on device\n");
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_TRUE(entries(dir.path).empty());
}
