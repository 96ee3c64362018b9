// Proves the lzhuf command end to end: the real binary in a scratch
// directory, with exact output bytes, standard error and exit status for
// success and for each kind of failure, and no partial or temporary file
// left behind when it fails.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lzhuf_test_support.h"
#include "sanitizer.h"
#include "workers.h"

using namespace lzhuf_test;
namespace fs = std::filesystem;

namespace {

using testing_support::UNDER_ASAN;

// Outcome of one run: `status` is the exit code, or -1 when a signal ended the process. `out` and
// `err` hold everything captured, and stay empty when that stream was sent elsewhere or not
// captured.
struct run_result {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, because the iterator meets the end at
// once. run() relies on this when no capture file was made. On a FIFO the call returns only after
// the writing side has closed.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const fs::path& p, const bytes& b) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

bytes file_bytes(const fs::path& p) {
  const std::string s = read_file(p);
  return bytes(s.begin(), s.end());
}

class LzhufCli : public ::testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lzhuf-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the binary with stdin from `input` (or /dev/null), stdout and
  // stderr captured, under the given umask; stdout goes to `stdout_to`
  // instead when one is given; when address_space is not 0, with that many
  // bytes of address space.
  run_result run(const std::vector<std::string>& args, const bytes* input = nullptr, mode_t mask = 022,
                 const char* stdout_to = nullptr, uint64_t address_space = 0) {
    const fs::path in = dir / ".stdin", out = dir / ".stdout", err = dir / ".stderr";
    if (input) write_file(in, *input);
    testing_support::check_may_fork();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(mask);
      if (address_space != 0) {
        const rlimit rl{rlim_t(address_space), rlim_t(address_space)};
        if (::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(125);
      }
      const int i = ::open(input ? in.c_str() : "/dev/null", O_RDONLY);
      const int o = ::open(stdout_to ? stdout_to : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(LZHUF_BIN));
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(LZHUF_BIN, argv.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
    fs::remove(in);
    fs::remove(out);
    fs::remove(err);
    return r;
  }

  // Names in the scratch directory, for spotting leftovers.
  std::set<std::string> entries() {
    // Takes the directory's own names without descending into subdirectories. The set makes the
    // unspecified iteration order irrelevant.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }

  std::string path(const char* name) { return (dir / name).string(); }
};

}  // namespace

TEST_F(LzhufCli, CompressAndExpandFiles) {
  const bytes text = synthetic_text(100000, 1);
  write_file(dir / "in.txt", text);
  run_result r = run({"compress", path("in.txt"), path("in.lz")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The expected stream comes from calling compress() in this process, so the check is that the
  // command adds and loses nothing around the codec.
  EXPECT_EQ(file_bytes(dir / "in.lz"), compress(text));

  r = run({"expand", path("in.lz"), path("back.txt")});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file_bytes(dir / "back.txt"), text);
  // Exactly the input and the two outputs may remain; a temporary file that was not renamed away
  // would be a fourth name.
  EXPECT_EQ(entries(), (std::set<std::string>{"in.txt", "in.lz", "back.txt"}));
}

TEST_F(LzhufCli, StandardInputAndOutput) {
  const bytes text = from_string("abcXabcYabcZ");
  run_result r = run({"compress", "-", "-"}, &text);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const bytes stream(r.out.begin(), r.out.end());
  // The first four bytes are the length, low byte first: 0x0C is 12, the size of "abcXabcYabcZ".
  // The other eleven bytes carry the code bits.
  EXPECT_EQ(stream, (bytes{0x0C, 0x00, 0x00, 0x00, 0xF6, 0xFB, 0xBD, 0xFE, 0x48, 0xC0, 0x1F, 0x97, 0x04, 0x07, 0xE6}));
  r = run({"expand", "-", "-"}, &stream);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "abcXabcYabcZ");
}

TEST_F(LzhufCli, EmptyInputAndHeaderOnlyStreams) {
  const bytes empty;
  run_result r = run({"compress", "-", "-"}, &empty);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("\0\0\0\0", 4));
  r = run({"expand", "-", "-"}, &empty);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // A header alone: the codes of its 70 bytes are read past its end, as
  // zeros. The output is written whole, and the short stream said.
  const bytes header = {70, 0, 0, 0};
  r = run({"expand", "-", "-"}, &header);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, std::string(70, 't'));
  EXPECT_EQ(r.err,
            "lzhuf: standard input ends before its declared length: 4 bytes, its codes need 10; the missing bits "
            "were read as zero\n");
  const bytes short_header = {3};
  r = run({"expand", "-", "-"}, &short_header);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "ttt");
  EXPECT_EQ(r.err,
            "lzhuf: standard input ends before its declared length: 1 byte, its codes need 8; the missing bits were "
            "read as zero\n");
  // A header that declares nothing needs nothing more.
  const bytes zero_header = {0, 0};
  r = run({"expand", "-", "-"}, &zero_header);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST_F(LzhufCli, AStreamCutShortIsSaidAndAWholeOneIsNot) {
  // Every stream the encoder writes is read within its bytes (its last byte
  // padded); the same stream one byte short runs past its end.
  std::string text;
  for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the text\n";
  const bytes plain(text.begin(), text.end());
  run_result c = run({"compress", "-", "-"}, &plain);
  ASSERT_EQ(c.status, 0);
  const bytes whole(c.out.begin(), c.out.end());
  run_result r = run({"expand", "-", "-"}, &whole);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, text);
  const bytes cut(whole.begin(), whole.end() - 1);
  r = run({"expand", "-", "-"}, &cut);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out.size(), text.size());
  EXPECT_EQ(r.err.rfind("lzhuf: standard input ends before its declared length: " + std::to_string(cut.size()) +
                            " bytes, its codes need ",
                        0),
            0u)
      << r.err;
}

// Every way the input can arrive gives the same bytes: a file by name or
// on standard input (both sized by fstat), a pipe (no size; the buffer
// grows), around the sizes where the pipe's buffer grows and where expand
// stops after the header.
TEST_F(LzhufCli, InputsByNameOnStandardInputAndThroughAPipe) {
  // Runs the binary with a pipe on standard input, written from a thread.
  auto run_piped = [&](const std::vector<std::string>& args, const bytes& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const fs::path out = dir / ".stdout";
    testing_support::check_may_fork();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[1]);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fds[0], 0);
      ::dup2(o, 1);
      std::vector<char*> argv{const_cast<char*>(LZHUF_BIN)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(LZHUF_BIN, argv.data());
      ::_exit(127);
    }
    ::close(fds[0]);
    std::thread writer([&] {
      for (size_t at = 0; at < input.size();) {
        const ssize_t put = ::write(fds[1], input.data() + at, std::min<size_t>(input.size() - at, 4000));
        if (put <= 0) break;
        at += size_t(put);
      }
      ::close(fds[1]);
    });
    int status = 0;
    ::waitpid(pid, &status, 0);
    writer.join();
    run_result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), ""};
    fs::remove(out);
    return r;
  };
  for (const size_t n : {0u, 1u, 3u, 4u, 5u, 65535u, 65536u, 65537u, 131073u, 300000u}) {
    const bytes text = synthetic_text(n, n);
    const bytes stream = compress(text);
    const std::string want_stream(stream.begin(), stream.end()), want_text(text.begin(), text.end());
    write_file(dir / "in", text);
    write_file(dir / "in.lz", stream);
    const struct {
      const char* how;
      run_result compressed, expanded;
    } ways[] = {
        {"by name", run({"compress", path("in"), "-"}), run({"expand", path("in.lz"), "-"})},
        {"standard input", run({"compress", "-", "-"}, &text), run({"expand", "-", "-"}, &stream)},
        {"pipe", run_piped({"compress", "-", "-"}, text), run_piped({"expand", "-", "-"}, stream)},
    };
    for (const auto& w : ways) {
      EXPECT_EQ(w.compressed.status, 0) << w.how << ", " << n << " bytes";
      EXPECT_TRUE(w.compressed.out == want_stream) << w.how << ", " << n << " bytes";
      EXPECT_EQ(w.expanded.status, 0) << w.how << ", " << n << " bytes";
      EXPECT_TRUE(w.expanded.out == want_text) << w.how << ", " << n << " bytes";
    }
  }
  // A file that stat calls empty but that has bytes.
  const std::string version = read_file("/proc/version");
  ASSERT_FALSE(version.empty());
  const bytes expected = compress(from_string(version));
  const run_result r = run({"compress", "/proc/version", "-"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string(expected.begin(), expected.end()));
}

TEST_F(LzhufCli, ReplacedOutputGetsTheUmaskMode) {
  write_file(dir / "in", from_string("some bytes"));
  for (const mode_t mask : {mode_t(022), mode_t(077), mode_t(0)}) {
    // Written anew for each mask, so every round replaces the same longer file. If the command
    // overwrote it without truncating, old bytes would remain behind the new stream.
    write_file(dir / "out", from_string("old contents, longer than the new ones"));
    ::chmod((dir / "out").c_str(), 0600);
    const run_result r = run({"compress", path("in"), path("out")}, nullptr, mask);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_bytes(dir / "out"), compress(from_string("some bytes")));
    struct stat st;
    ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
    // 07777 drops the file type bits. The masks give 0644, 0600 and 0666 in turn; the first and
    // last differ from the old file's 0600, so a mode carried over from it would be noticed.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "umask " << mask;
    EXPECT_EQ(entries(), (std::set<std::string>{"in", "out"}));
  }
}

TEST_F(LzhufCli, NonRegularOutputsAreWrittenDirectly) {
  write_file(dir / "in", synthetic_text(5000, 2));
  run_result r = run({"compress", path("in"), "/dev/null"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");

  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The reader holds the FIFO open from before the command and reads it
  // after: the stream fits in the FIFO's buffer, so no thread drains it
  // beside the command (which could hang its fork under an emulator).
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  r = run({"compress", path("in"), fifo.string()});
  ::fcntl(reader, F_SETFL, 0);
  std::string received;
  char buf[4096];
  for (ssize_t n; (n = ::read(reader, buf, sizeof buf)) > 0;) received.append(buf, size_t(n));
  ::close(reader);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const bytes expected = compress(synthetic_text(5000, 2));
  EXPECT_EQ(received, std::string(expected.begin(), expected.end()));
  EXPECT_EQ(entries(), (std::set<std::string>{"in", "fifo"}));
}

TEST_F(LzhufCli, Failures) {
  write_file(dir / "in", from_string("data"));
  write_file(dir / "big-header", {0x01, 0x00, 0x00, 0x40});  // 2^30 + 1
  write_file(dir / "kept", from_string("unchanged"));
  // Serves as an input that cannot be read and as an output that cannot be written.
  fs::create_directory(dir / "sub");
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"missing input", {"expand", path("nope"), path("kept")},
       "lzhuf: cannot open '" + path("nope") + "': No such file or directory\n"},
      {"input is a directory", {"compress", path("sub"), path("kept")},
       "lzhuf: cannot read '" + path("sub") + "': Is a directory\n"},
      {"output in a missing directory", {"compress", path("in"), path("absent/out")},
       "lzhuf: cannot create '" + path("absent/out") + "': No such file or directory\n"},
      {"output is a directory", {"compress", path("in"), path("sub")},
       "lzhuf: cannot open '" + path("sub") + "': Is a directory\n"},
      {"full device", {"compress", path("in"), "/dev/full"}, "lzhuf: cannot write '/dev/full': No space left on device\n"},
      {"declared length above 1 GiB", {"expand", path("big-header"), path("kept")},
       "lzhuf: '" + path("big-header") + "' declares 1073741825 bytes; expand produces at most 1 GiB\n"},
  };
  // The cases share one directory, and "kept" is never rewritten between them, so damage done by
  // one case also shows in those after it.
  for (const auto& c : cases) {
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
    EXPECT_EQ(read_file(dir / "kept"), "unchanged") << c.name;
    EXPECT_EQ(entries(), (std::set<std::string>{"in", "big-header", "kept", "sub"})) << c.name;
    // entries() does not look inside "sub", so a temporary file left there needs its own check.
    EXPECT_TRUE(fs::is_empty(dir / "sub")) << c.name;
  }
}

TEST_F(LzhufCli, DeclaredLengthAboveTheLimitFromStandardInput) {
  // The largest length four bytes can declare, 2^32 - 1. It has to be printed as an unsigned
  // number, and the source is named in words where a file would be quoted.
  const bytes header = {0xFF, 0xFF, 0xFF, 0xFF, 0x12};
  const run_result r = run({"expand", "-", path("out")}, &header);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lzhuf: standard input declares 4294967295 bytes; expand produces at most 1 GiB\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(LzhufCli, BuffersThatCannotBeHadAreOutOfMemory) {
  // In 192 MiB of address space: a 64 MiB input is read, but its output
  // buffer (168 MiB) is not had next to it; a stream declaring 1 GiB, the
  // most expand takes, cannot get its output buffer at all. Either way
  // nothing is written and the old OUT stays.
  if (UNDER_ASAN) GTEST_SKIP() << "the address sanitizer needs more address space than the limit";
  if (const char* e = std::getenv("ZOR_TEST_EMULATED"); e && std::string(e) == "1")
    GTEST_SKIP() << "a user-mode emulator does not pass the address-space limit on to the program";
  // 64 MiB of input needs 21/8 of that for output, 168 MiB; together 232 MiB, above the limit of
  // 192 MiB.
  write_file(dir / "input", bytes(size_t{64} << 20, 'x'));
  // 0x40000000 is exactly 2^30, so the length check lets it pass and the failure comes from the
  // allocation.
  write_file(dir / "declares-1GiB", {0x00, 0x00, 0x00, 0x40, 0x55});
  write_file(dir / "kept", from_string("unchanged"));
  const struct {
    const char* name;
    const char* mode;
    const char* in;
  } cases[] = {{"compress", "compress", "input"}, {"expand", "expand", "declares-1GiB"}};
  for (const auto& c : cases) {
    const run_result r = run({c.mode, path(c.in), path("kept")}, nullptr, 022, nullptr, uint64_t{192} << 20);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "lzhuf: out of memory\n") << c.name;
    // Compared as a flag: a wrongly made OUT may be 1 GiB.
    EXPECT_TRUE(fs::file_size(dir / "kept") == 9 && read_file(dir / "kept") == "unchanged") << c.name;
    EXPECT_EQ(entries(), (std::set<std::string>{"input", "declares-1GiB", "kept"})) << c.name;
    // Restores the old OUT, so a case that damaged it does not make the next one fail as well.
    write_file(dir / "kept", from_string("unchanged"));
  }
}

TEST_F(LzhufCli, InputAboveTheLimitIsRefused) {
  // A sparse file of 1 GiB + 1 bytes: refused from its size, unread.
  const fs::path big = dir / "big";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extending with ftruncate leaves a hole, so the file has the full size without a gigabyte
    // being written.
    ASSERT_EQ(::ftruncate(fd, (off_t(1) << 30) + 1), 0);
    ::close(fd);
  }
  const run_result r = run({"compress", big.string(), path("out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lzhuf: '" + big.string() + "' is larger than 1 GiB; compress takes at most 1 GiB\n");
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// The one text for both uses: on standard output for -h and --help, on standard error for wrong
// usage. The command must match it byte for byte.
const char HELP[] =
    "usage: lzhuf compress IN OUT\n"
    "       lzhuf expand IN OUT\n"
    "       lzhuf -h | --help\n"
    "       lzhuf --version\n"
    "\n"
    "compress  reads all of IN (at most 1 GiB) and writes it to OUT as one\n"
    "          LZHUF stream: a 4-byte little-endian length, then the bits.\n"
    "expand    reads the stream in IN and writes the bytes it declares to\n"
    "          OUT. Any input is accepted: bits missing at the end read as\n"
    "          zero and bytes after the stream are ignored, so the result\n"
    "          always has the declared length. A stream that declares more\n"
    "          than 1 GiB is refused before anything is allocated.\n"
    "\n"
    "IN or OUT may be '-' for standard input or standard output.\n"
    "A regular OUT, or one that does not exist yet, is written to a temporary\n"
    "file beside it and renamed into place when complete (mode 0666 less the\n"
    "umask); an existing OUT that is not a regular file, such as /dev/null or\n"
    "a FIFO, is written directly.\n"
    "\n"
    "Exit status is 0 on success. On failure lzhuf prints one line naming the\n"
    "file and the cause on standard error, leaves no partial OUT behind, and\n"
    "exits with status 1; when memory runs out (\"lzhuf: out of memory\"), or\n"
    "this help or the version cannot be written, with status 2.\n";

TEST_F(LzhufCli, HelpAndVersionAreGolden) {
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"--help"}, HELP},
      {{"-h"}, HELP},
      {{"--version"}, std::string("lzhuf ") + ZOR_PROJECT_VERSION + "\nLicense: MIT\n"},
  };
  for (const auto& c : cases) {
    const run_result r = run(c.args);
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  EXPECT_TRUE(entries().empty());
}

// Into a full device the help and the version cannot be written: one line
// on standard error says why, exit 2.
TEST_F(LzhufCli, HelpAndVersionThatCannotBeWrittenFail) {
  // /dev/full can be opened but refuses every write, so the command succeeds in starting and can
  // learn of the failure only from the result of its output calls.
  for (const char* arg : {"-h", "--help", "--version"}) {
    const run_result r = run({arg}, nullptr, 022, "/dev/full");
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_EQ(r.err, "lzhuf: error writing standard output: No space left on device\n") << arg;
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(LzhufCli, UsageErrorsPrintTheHelpOnStandardError) {
  // In turn: no arguments, too few, an unknown mode with the right count, too many, an extra
  // argument after each informational option, and an unknown option.
  const std::vector<std::string> wrong[] = {
      {}, {"compress"}, {"compress", "a"}, {"shrink", "a", "b"}, {"expand", "a", "b", "c"},
      {"--help", "x"}, {"--version", "x"}, {"-V"}};
  for (const auto& args : wrong) {
    const run_result r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, HELP);
  }
  EXPECT_TRUE(entries().empty());
}
