// Proves, through the real binary, that a control file's line is taken
// whole up to 4095 bytes and a longer one stops the run before any file is
// touched: the output, the base and the name at lengths around the old
// 80-character read (79, 80, 81), a file name's limit (255) and the longest
// path (4095), then 4096; CRs, a NUL and a Ctrl-Z inside long lines; and a
// 1 GiB control file without LF, refused within a small address space.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "control.h"
#include "e2e_fixture.h"
#include "sanitizer.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Every entry under dir, by its path from dir: "<dir>", or a regular file's
// bytes (its length alone when larger than 1 MiB).
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> m;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(e.path(), dir).string();
    if (e.is_directory())
      m[name] = "<dir>";
    else if (e.file_size() > (1u << 20))
      m[name] = "<" + std::to_string(e.file_size()) + " bytes>";
    else
      m[name] = read_file(e.path());
  }
  return m;
}

// A relative path of exactly n bytes (n >= 8) ending in ext: directories of
// 200 bytes, made under root, then a file name of 8 to 208 bytes. Where
// root's path and n bytes would pass the longest path the system takes,
// "./" steps in front keep the file within reach of root's own path, so
// that the test can look at it.
std::string path_of_length(const std::string& root, size_t n, const std::string& ext) {
  std::string p;
  while (root.size() + 1 + n > 4095 + p.size()) p += "./";
  while (n - p.size() > 208) {
    p += std::string(200, 'd') + "/";
    fs::create_directory(root + "/" + fs::path(p).lexically_normal().string());
  }
  return p + std::string(n - p.size() - ext.size(), 'f') + ext;
}

// The name listing() gives the file at path.
std::string listed(const std::string& path) { return fs::path(path).lexically_normal().string(); }

const std::vector<test_message>& messages() {
  static const std::vector<test_message> msgs = {
      plain_message(1, "SYSOP", "First", {"one"}),
      plain_message(2, "ALICE", "Not for us", {"x"}),
      plain_message(3, "sysop", "Second", {"two", "three"}),
  };
  return msgs;
}

std::string exported() { return exported_text("First", {"one"}) + exported_text("Second", {"two", "three"}); }

// A CR after every 7th byte of line, and CR LF at its end.
std::string with_crs(const std::string& line) {
  std::string s;
  for (size_t i = 0; i < line.size(); ++i) {
    s += line[i];
    if (i % 7 == 6) s += '\r';
  }
  return s + "\r";
}

}  // namespace

// A long line is used whole: the messages go to the output of the exact
// name on line 3, from the base of the exact stem on line 1, for the exact
// name on line 2, and no file of a shortened name is made.
TEST(ControlLines, LongLinesTakenWhole) {
  for (const size_t n : {79, 80, 81, 255, 4095}) {
    for (const int line : {1, 2, 3}) {
      if (line == 2 && n > 251) continue;  // the pointer's name, n + ".PTR", would not fit (below)
      SCOPED_TRACE("line " + std::to_string(line) + " of " + std::to_string(n) + " bytes");
      temp_dir d;
      std::string stem = "MAIL", name = "SYSOP", out = "out.txt";
      std::vector<test_message> msgs = messages();
      if (line == 1) {
        const std::string zid = path_of_length(d.path, n, ".ZID");
        stem = zid.substr(0, zid.size() - 4);
      } else if (line == 2) {
        name = "SYSOP" + std::string(n - 5, 'x');
        msgs[0].fields[0] = recipient(name);
        msgs[2].fields[0] = recipient(name);
      } else {
        out = path_of_length(d.path, n, ".txt");
      }
      write_base(d / listed(stem), build_base(msgs));
      const std::string lines[3] = {line == 1 ? stem + ".ZID" : stem, name, out};
      ASSERT_EQ(lines[line - 1].size(), n);
      write_file(d / "x.ctl", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
      std::map<std::string, std::string> want = listing(d.path);
      want[listed(out)] = exported();
      want[name + ".PTR"] = ptr_bytes(3, 3, 0x00FD);

      const run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      std::map<std::string, std::string> got = listing(d.path);
      ASSERT_TRUE(got.count(name + ".PTR-journal"));
      EXPECT_FALSE(journal_counts(d / (name + ".PTR-journal")));
      got.erase(name + ".PTR-journal");
      EXPECT_EQ(got, want);
    }
  }
}

// A name too long for a file name of its own is no longer cut into the
// next setting, and still gets one pointer beside the control file: a
// prefix of the name and the whole name's hash.
TEST(ControlLines, NameTooLongForAFileNameKeepsOnePointer) {
  for (size_t length : {size_t{252}, size_t{255}, size_t{4095}}) {
    SCOPED_TRACE(length);
    temp_dir d;
    const std::string name(length, 'N');
    write_base(d / "MAIL", build_base({plain_message(1, name, "s", {"b"}), plain_message(2, "SYSOP", "t", {"c"})}));
    write_file(d / "x.ctl", "MAIL\n" + name + "\nout.txt\n");
    const auto before = listing(d.path);
    run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), "s\r\nb\r\n");
    const std::string ptr = ptr_file_name(name);
    EXPECT_EQ(ptr.size(), PTR_NAME_MAX + 4);
    EXPECT_EQ(read_file(d / ptr), std::string("\1\0\0\0\1\0\0\0\xFD\0", 10));
    for (const auto& [rel, bytes] : listing(d.path)) {
      if (before.count(rel)) continue;
      EXPECT_TRUE(rel == "out.txt" || rel == ptr || rel == ptr + "-journal") << rel;
    }
    r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "out.txt"), "s\r\nb\r\n");
    const run_result info = run_program(ZORINFO_BIN, {"zorinfo", "list", "MAIL", "--for", name, "--ptr", d.path + "/"}, d.path);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.out.find("exported"), std::string::npos);
  }
}

// What stands inside a long line: CRs are dropped and do not count, a NUL
// ends the setting (its line still counts whole), a Ctrl-Z ends the file.
// Each row is line 3; a run that is refused leaves every file as it was.
TEST(ControlLines, InsideALongLine) {
  const std::string nul("\0", 1);
  struct row {
    const char* what;
    std::string line3;  // as written, its LF added
    std::string out;    // the output made, or empty when the run is refused
  };
  temp_dir probe;  // the paths' directories are made again in each run's directory
  const std::string p4095 = path_of_length(probe.path, 4095, ".txt");
  const std::string p4096 = path_of_length(probe.path, 4096, ".txt");
  const row rows[] = {
      {"a 4095-byte path with CRs inside, CR LF", with_crs(p4095), p4095},
      {"a 4096-byte path with CRs inside, CR LF", with_crs(p4096), ""},
      {"a NUL, then up to 4095 bytes", "out.txt" + nul + std::string(4095 - 8, 'x'), "out.txt"},
      {"a NUL, then up to 4096 bytes", "out.txt" + nul + std::string(4096 - 8, 'x'), ""},
      {"a Ctrl-Z after 4095 bytes", p4095 + "\x1A" + std::string(10000, 'x'), p4095},
      {"a Ctrl-Z after 4096 bytes", p4096 + "\x1A", ""},
      {"a Ctrl-Z early in 10000 bytes", "out.txt\x1A" + std::string(10000, 'x'), "out.txt"},
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    path_of_length(d.path, 4096, ".txt");
    write_base(d / "MAIL", build_base(messages()));
    write_file(d / "x.ctl", "MAIL.ZID\r\nSYSOP\r\n" + c.line3 + "\n");
    std::map<std::string, std::string> want = listing(d.path);
    const run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
    if (c.out.empty()) {
      EXPECT_EQ(r.out, "\nError opening control file x.ctl\n");
      EXPECT_EQ(r.err, "zor2file: x.ctl: line 3 is longer than 4095 bytes\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(listing(d.path), want);
      continue;
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    want[listed(c.out)] = exported();
    want["SYSOP.PTR"] = ptr_bytes(3, 3, 0x00FD);
    std::map<std::string, std::string> got = listing(d.path);
    got.erase("SYSOP.PTR-journal");
    EXPECT_EQ(got, want);
  }
}

// A line of 4096 bytes in any of the three places stops the run with exit
// status 1 before the pointer, the base or the output is touched; the
// reason line names the line.
TEST(ControlLines, LineOf4096Refused) {
  for (const int line : {1, 2, 3}) {
    SCOPED_TRACE("line " + std::to_string(line));
    temp_dir d;
    std::string lines[3] = {"MAIL.ZID", "SYSOP", "out.txt"};
    lines[line - 1] = line == 2 ? std::string(4096, 'N') : path_of_length(d.path, 4096, line == 1 ? ".ZID" : ".txt");
    write_base(d / "MAIL", build_base(messages()));
    write_file(d / "x.ctl", lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n");
    const auto before = listing(d.path);
    const run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path);
    EXPECT_EQ(r.out, "\nError opening control file x.ctl\n");
    EXPECT_EQ(r.err, "zor2file: x.ctl: line " + std::to_string(line) + " is longer than 4095 bytes\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listing(d.path), before);
  }
}

// A control file of 1 GiB with no LF (a sparse file of zeros) is refused at
// its first line, by a run whose whole address space is 64 MiB: the file is
// neither read whole into memory nor held.
TEST(ControlLines, AGibibyteWithoutLineEnd) {
  temp_dir d;
  write_base(d / "MAIL", build_base(messages()));
  write_file(d / "x.ctl", "");
  ASSERT_EQ(::truncate((d / "x.ctl").c_str(), off_t{1} << 30), 0);
  const auto before = listing(d.path);
  run_limits limits;
  limits.address_space = UNDER_ASAN ? 0 : uint64_t{64} << 20;
  limits.seconds = 120;
  const run_result r = run_program_limited(ZOR2FILE_BIN, {"zor2file", "x.ctl"}, d.path, limits);
  EXPECT_EQ(r.out, "\nError opening control file x.ctl\n");
  EXPECT_EQ(r.err, "zor2file: x.ctl: line 1 is longer than 4095 bytes\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(listing(d.path), before);
}
