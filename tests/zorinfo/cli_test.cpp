// Proves zorinfo's command line: golden usage errors (stderr, exit 2),
// golden --help and --version on stdout, BASE with or without an extension
// and in lower case, bases and pointer files that cannot be opened, and a
// failing stdout.
#include <sys/stat.h>

#include "zorinfo_fixture.h"

using namespace testing_support;

namespace {

// Printed after the reason of a usage error, and ahead of HELP when help is asked for.
const std::string& USAGE = ZORINFO_USAGE;

const std::string HELP =
    "\n"
    "Looks inside the ZOR message base BASE (BASE.ZID, BASE.ZHD, BASE.ZDT; an\n"
    "extension on BASE is dropped) without changing it.\n"
    "\n"
    "  status  what the next run of zor2file for control file CTLFILE would\n"
    "          do: each setting as read, the base, the pointer, the output,\n"
    "          the journal, the messages pending; exit status 0 when the run\n"
    "          would succeed, 1 when it would stop (and why)\n"
    "  list    one line per index record: its number, header offset,\n"
    "          recipients, text bodies and subject\n"
    "  show    every record with message number NUMBER: its header fields and\n"
    "          dfields, and the text zor2file writes for it\n"
    "  check   reads every header and expands every body; prints each problem\n"
    "\n"
    "  --for NAME   list: the outcome zor2file gives each record for NAME\n"
    "  --ptr FILE   with --for: start after the last_msg of that PTR file\n"
    "               (only read; a missing or short file reads as zeros);\n"
    "               FILE ending in /: the PTR file zor2file keeps for NAME\n"
    "               in that directory\n"
    "  --ctl FILE   list: BASE, NAME and the PTR file from a control file\n"
    "  --utf8       print bytes 0x80-0xFF as their code page 437 characters\n"
    "  --json       status, check: one JSON document; list: one JSON object a\n"
    "               line (\"format\": 1; fields in zorinfo(1))\n"
    "  --prom       status: metrics in the Prometheus text format\n"
    "\n"
    "Exit status: 0 sound, 1 problems found, no such message, or a run that\n"
    "would stop, 2 usage error or a file that cannot be opened.\n";

const std::string VERSION = std::string("zorinfo ") + ZOR_PROJECT_VERSION + "\nLicense: MIT\n";

}  // namespace

TEST_F(zorinfo_e2e, UsageErrorsExitTwoWithTheirReasonAndTheUsage) {
  base({plain_message(1, "SYSOP", "s", {"x"})});
  struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{}, "no command given"},
      {{"lsit", "MAIL"}, "unknown command 'lsit'"},
      {{"list"}, "list takes one BASE"},
      {{"list", "MAIL", "MORE"}, "list takes one BASE"},
      {{"check"}, "check takes one BASE"},
      {{"show", "MAIL"}, "show takes BASE and NUMBER"},
      {{"show", "MAIL", "1", "2"}, "show takes BASE and NUMBER"},
      {{"show", "MAIL", "x1"}, "NUMBER must be a message number from 0 to 4294967295, not 'x1'"},
      {{"show", "MAIL", "4294967296"}, "NUMBER must be a message number from 0 to 4294967295, not '4294967296'"},
      {{"show", "MAIL", ""}, "NUMBER must be a message number from 0 to 4294967295, not ''"},
      {{"list", "MAIL", "--for"}, "option --for needs a value"},
      {{"list", "MAIL", "--for", "A", "--for", "B"}, "option --for given twice"},
      {{"list", "MAIL", "--ptr", "X.PTR"}, "option --ptr needs --for"},
      {{"list", "MAIL", "-x"}, "unknown option '-x' for list"},
      {{"show", "MAIL", "1", "--for", "A"}, "unknown option '--for' for show"},
      {{"check", "MAIL", "--utf8"}, "unknown option '--utf8' for check"},
      {{"status"}, "status takes one CTLFILE"},
      {{"status", "a.ctl", "b.ctl"}, "status takes one CTLFILE"},
      {{"status", "a.ctl", "--utf8"}, "unknown option '--utf8' for status"},
      {{"list", "MAIL", "--prom"}, "unknown option '--prom' for list"},
      {{"list", "--ctl"}, "option --ctl needs a value"},
      {{"list", "MAIL", "--ctl", "a.ctl"}, "option --ctl takes the place of BASE, --for and --ptr"},
      {{"list", "--ctl", "a.ctl", "--for", "A"}, "option --ctl takes the place of BASE, --for and --ptr"},
      {{"check", "--ctl", "a.ctl"}, "unknown option '--ctl' for check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    run_result r = info(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zorinfo: " + c.why + "\n" + USAGE);
    EXPECT_EQ(r.status, 2);
  }
}

// With --json among the arguments a usage error is a JSON document on
// standard output, and the usage still goes to standard error.
TEST_F(zorinfo_e2e, UsageErrorsWithJsonAreAJsonDocument) {
  struct {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"status", "a.ctl", "--json", "--prom"}, "options --json and --prom exclude each other"},
      {{"show", "MAIL", "1", "--json"}, "unknown option '--json' for show"},
      {{"list", "--json"}, "list takes one BASE"},
      {{"--json"}, "unknown command '--json'"},
      {{"check", "MAIL", "--json", "--for", "A\n"}, "unknown option '--for' for check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    run_result r = info(c.args);
    EXPECT_EQ(r.out, "{\"format\": 1, \"error\": \"" + c.why + "\"}\n");
    EXPECT_EQ(r.err, USAGE);
    EXPECT_EQ(r.status, 2);
  }
}

TEST_F(zorinfo_e2e, HelpAndVersionAreGoldenOnStdout) {
  base({plain_message(1, "SYSOP", "s", {"x"})});
  // Taken once the base is written, and compared after the rows and again at the end.
  const auto before = snapshot(dir.path);
  // Unlike zor2file, these options count anywhere on the line, even behind an unknown command; of
  // two, the first wins.
  struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, USAGE + HELP},
      {{"-h"}, USAGE + HELP},
      {{"list", "MAIL", "--help"}, USAGE + HELP},
      {{"--version"}, VERSION},
      {{"check", "MAIL", "--version"}, VERSION},
      {{"lsit", "--version"}, VERSION},  // asked for before the command line is checked
      {{"--version", "--help"}, VERSION},  // the first one asked for
      {{"--help", "--version"}, USAGE + HELP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
    run_result r = info(c.args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
  EXPECT_EQ(snapshot(dir.path), before);

  // After "--" they are operands like any other.
  run_result r = info({"check", "MAIL", "--", "--version"});
  // Here --version is a second operand, and check takes one, so the answer is a usage error and
  // not the version.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zorinfo: check takes one BASE\n" + USAGE);
  EXPECT_EQ(r.status, 2);

  // Into a full device: one line on standard error says why, exit 2.
  for (const char* arg : {"-h", "--help", "--version"}) {
    SCOPED_TRACE(arg);
    r = run_program("/bin/sh", {"sh", "-c", std::string(ZORINFO_BIN) + " " + arg + " >/dev/full"}, dir.path);
    // The shell has sent standard output to the device, so nothing can arrive here.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zorinfo: error writing standard output: No space left on device\n");
    EXPECT_EQ(r.status, 2);
  }
  EXPECT_EQ(snapshot(dir.path), before);
}

TEST_F(zorinfo_e2e, BaseWithOrWithoutExtensionAndInLowerCase) {
  // The dot in the directory name is deliberate: cutting the path at a dot without regard to the
  // slash would turn bbs.old/GENERAL into bbs.
  std::filesystem::create_directory(path("bbs.old"));
  write_base(path("bbs.old/GENERAL"), build_base({plain_message(1, "SYSOP", "s", {"x"})}));
  const std::string want = "1 record, 1 text body, no problems\n";
  // All four must lead to bbs.old/GENERAL, including the bare trailing dot and an extension that
  // belongs to no base file.
  for (const char* b : {"bbs.old/GENERAL", "bbs.old/GENERAL.ZID", "bbs.old/GENERAL.", "bbs.old/GENERAL.A"}) {
    SCOPED_TRACE(b);
    run_result r = info({"check", b});
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.status, 0);
  }
  for (const char* ext : {".ZID", ".ZHD", ".ZDT"}) {
    std::string lower = ext;
    // tolower is defined only for unsigned char values and EOF, hence the inner cast.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The upper-case names are gone after this, so on a case-sensitive file system the next run
    // succeeds only if the lower-case ones are tried.
    std::filesystem::rename(path(std::string("bbs.old/GENERAL") + ext), path("bbs.old/GENERAL" + lower));
  }
  run_result r = info({"check", "bbs.old/GENERAL.zid"});
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.status, 0);
}

TEST_F(zorinfo_e2e, FilesThatCannotBeOpenedExitTwo) {
  base({plain_message(1, "SYSOP", "s", {"x"})});
  // On Linux a directory can be opened for reading and only the read fails, so a successful open
  // alone does not prove a usable file.
  std::filesystem::create_directory(path("DIR.PTR"));
  std::filesystem::create_directory(path("HOLE.ZID"));
  // The index exists but is empty, and there are no header or data files. The expected error names
  // HALF.ZHD, so the other files are required even with no records to read.
  write_file(path("HALF.ZID"), "");
  struct {
    std::vector<std::string> args;
    // The whole of standard error. These failures exit with 2 like usage errors, but the usage is
    // not printed. The row missing/NONE.ZID shows that a given extension is replaced, not doubled.
    std::string err;
  } cases[] = {
      {{"list", "NONE"}, "zorinfo: Error opening ZOR file NONE.ZID: No such file or directory\n"},
      {{"show", "NONE", "1"}, "zorinfo: Error opening ZOR file NONE.ZID: No such file or directory\n"},
      {{"check", "missing/NONE.ZID"}, "zorinfo: Error opening ZOR file missing/NONE.ZID: No such file or directory\n"},
      {{"check", "HOLE"}, "zorinfo: Error opening ZOR file HOLE.ZID: Is a directory\n"},
      {{"check", "HALF"}, "zorinfo: Error opening ZOR file HALF.ZHD: No such file or directory\n"},
      {{"list", "MAIL", "--for", "SYSOP", "--ptr", "DIR.PTR"},
       "zorinfo: cannot read PTR file DIR.PTR: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    run_result r = info(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
  }
}

TEST_F(zorinfo_e2e, AFailingStandardOutputIsReported) {
  base({plain_message(1, "SYSOP", "s", {"x"})});
  // The base is sound, so check would exit with 0 if its summary could be written; the 2 comes
  // from the failed write alone.
  run_result r = run_program("/bin/sh", {"sh", "-c", std::string(ZORINFO_BIN) + " check MAIL >/dev/full"}, dir.path);
  EXPECT_EQ(r.err, "zorinfo: error writing standard output: No space left on device\n");
  EXPECT_EQ(r.status, 2);
}
