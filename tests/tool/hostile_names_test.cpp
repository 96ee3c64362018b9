// Names that would lead a run outside its place, through the real binaries:
// recipient names that hold slashes or dots, devices and FIFOs as the
// pointer, the output or the control file, standard output opened on one of
// the run's own files, and paths with bytes a terminal does not show.
//
// Every case looks at what the run made and where: a listing of the
// directories around (and of /dev where a device is concerned) before and
// after, the bytes of the files that must stay as they were, and the exact
// messages and reason lines.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "e2e_fixture.h"
#include "visible_text.h"

using namespace testing_support;

namespace {

// Every file under root (and the target of each link), by its path relative to root.
std::map<std::string, std::string> listing(const std::string& root) {
  std::map<std::string, std::string> files;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const std::string rel = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) files[rel] = "-> " + std::filesystem::read_symlink(it->path()).string();
    else if (it->is_regular_file()) files[rel] = read_file(it->path().string());
    else files[rel] = it->is_directory() ? "<dir>" : "<special>";
  }
  return files;
}

// The names in /dev (not their contents).
std::set<std::string> dev_names() {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/dev")) names.insert(e.path().filename().string());
  return names;
}

run_result zorinfo(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"zorinfo"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(ZORINFO_BIN, argv, cwd);
}

// A loop device over a file of its own, for the length of a test; none
// where the kernel or the container gives none.
struct loop_device {
  std::string device;
  std::string image;
  explicit loop_device(const std::string& image_path) : image(image_path) {
    write_file(image, std::string(64 * 1024, '\x5A'));
    const run_result r = run_program("/bin/sh", {"sh", "-c", "losetup -f --show '" + image + "'"}, "/");
    if (r.status == 0 && r.out.size() > 1) device = r.out.substr(0, r.out.size() - 1);
  }
  ~loop_device() {
    if (!device.empty()) (void)run_program("/bin/sh", {"sh", "-c", "losetup -d '" + device + "'"}, "/");
  }
  std::string head() const {  // the device's first 64 KiB as the kernel reads them
    return device.empty() ? std::string() : read_file(device).substr(0, 64 * 1024);
  }
};

}  // namespace

TEST(VisibleText, EveryByteOfAPathIsShown) {
  const struct {
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"GENERAL.ZID", "GENERAL.ZID"},
      {"a\nb", "a\\nb"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[2J", "\\x1b[2J"},
      {"bell\x07", "bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"\xEF\xBB\xBFMAIL", "\\xef\\xbb\\xbfMAIL"},
      {"MAIL\xEF\xBB\xBF", "MAIL\xEF\xBB\xBF"},   // only a leading mark hides anything
      {"caf\xC3\xA9", "caf\xC3\xA9"},           // valid UTF-8 as it is
      {"\xE2\x82\xAC \xF0\x9F\x93\xA8", "\xE2\x82\xAC \xF0\x9F\x93\xA8"},
      {"\x82OM", "\\x82OM"},                    // a DOS byte, no UTF-8
      {"\xC3", "\\xc3"},                        // cut short
      {"\xC3(", "\\xc3("},
      {"\xC0\xAF", "\\xc0\\xaf"},               // overlong
      {"\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},      // a surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\xFF", "\\xff"},
      {"C:\\MAIL\\x41", "C:\\MAIL\\x41"},       // a backslash as it is
  };
  for (const auto& c : cases) EXPECT_EQ(visible_text(c.bytes), c.shown) << c.shown;
}

// Names that are plain file names keep their pointer as before; a name
// with a slash gets one of its own beside the control file, never one
// elsewhere, and a file named like a journal where the name would have led
// stays untouched.
TEST(HostileNames, EachNameGetsOnePointerBesideTheControlFile) {
  const struct {
    std::string name;
    std::string ptr;  // the pointer file's name in the control file's directory
  } cases[] = {
      {"SYSOP", "SYSOP.PTR"},
      {"John Doe", "John Doe.PTR"},
      {"SYSOP ", "SYSOP .PTR"},
      {"%", "%.PTR"},
      {"50%", "50%.PTR"},
      {"\xFF\x82", "\xFF\x82.PTR"},
      {".", "..PTR"},
      {"..", "...PTR"},
      {"a/b", "a%2Fb.PTR"},
      {"R&D/QA", "R&D%2FQA.PTR"},
      {"../x", "..%2Fx.PTR"},
      {"../outside/evil", "..%2Foutside%2Fevil.PTR"},
      {"/srv/x", "%2Fsrv%2Fx.PTR"},
      {"/", "%2F.PTR"},
      {"//", "%2F%2F.PTR"},
      {"50%/x", "50%25%2Fx.PTR"},
      {"%2F/", "%252F%2F.PTR"},
  };
  for (bool with_dir : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((with_dir ? "ctl/x.ctl, name " : "x.ctl, name ") + visible_text(c.name));
      temp_dir d;
      for (const char* sub : {"ctl", "bbs", "outside", "x"}) std::filesystem::create_directory(d / sub);
      // What the name would have led to: a journal and a pointer elsewhere.
      write_file(d / "x.PTR-journal", "not ours");
      write_file(d / "outside/evil.PTR-journal", "not ours either");
      write_file(d / "ctl/b.PTR", "not a's");
      write_base(d / "bbs/MAIL", build_base({plain_message(1, c.name, "s1", {"b1"}),
                                             plain_message(2, "OTHER", "s2", {"b2"}),
                                             plain_message(3, c.name, "s3", {"b3"})}));
      write_file(d / "ctl/x.ctl", d / "bbs/MAIL\n" + c.name + "\n" + d / "out.txt\n");
      const std::string cwd = with_dir ? d.path : d / "ctl";
      const std::string ctl = with_dir ? "ctl/x.ctl" : "x.ctl";
      auto before = listing(d.path);

      const run_result forecast = zorinfo({"list", d / "bbs/MAIL", "--for", c.name, "--ptr", d / "ctl/"}, cwd);
      EXPECT_EQ(forecast.status, 0) << forecast.err;
      EXPECT_NE(forecast.out.find("exported"), std::string::npos) << forecast.out;

      run_result r = run_program(ZOR2FILE_BIN, {"zor2file", ctl}, cwd);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(d / "out.txt"), "s1\r\nb1\r\ns3\r\nb3\r\n");
      EXPECT_EQ(read_file(d / ("ctl/" + c.ptr)), ptr_bytes(3, 3, 0xFD));

      // Only the output and the pointer's own files are new; nothing else changed.
      auto after = listing(d.path);
      for (const auto& [rel, bytes] : before) EXPECT_EQ(after[rel], bytes) << rel;
      for (const auto& [rel, bytes] : after) {
        if (before.count(rel)) continue;
        const bool ours = rel == "out.txt" || rel == "ctl/" + c.ptr || rel == "ctl/" + c.ptr + "-journal";
        EXPECT_TRUE(ours) << "made: " << visible_text(rel);
      }
      for (const char* outside : {"/.PTR", "/srv/x.PTR", "/srv/x.PTR-journal", "/.PTR-journal"})
        EXPECT_FALSE(file_exists(outside)) << outside;

      // The next run finds the pointer again and exports nothing; zorinfo agrees.
      r = run_program(ZOR2FILE_BIN, {"zor2file", ctl}, cwd);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(read_file(d / "out.txt"), "s1\r\nb1\r\ns3\r\nb3\r\n");
      const run_result agrees = zorinfo({"list", d / "bbs/MAIL", "--for", c.name, "--ptr", d / "ctl/"}, cwd);
      EXPECT_EQ(agrees.status, 0) << agrees.err;
      EXPECT_EQ(agrees.out.find("exported"), std::string::npos) << agrees.out;
      EXPECT_NE(agrees.out.find("not above"), std::string::npos) << agrees.out;
    }
  }
}

TEST(HostileNames, AnEmptyNameKeepsItsDotPtr) {
  temp_dir d;
  write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
  run_result r = run_in(d, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / ".PTR"), ptr_bytes(0, 0, 0xFD));
}

// A pointer, after its links, must be a regular file: a device is never
// opened for writing, let alone written.
TEST(HostileNames, APointerOnABlockDeviceIsRefusedAndTheDeviceUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  temp_dir d;
  loop_device loop(d / "disk.img");
  if (loop.device.empty()) GTEST_SKIP() << "no loop device can be made here (losetup failed)";
  const std::string head = loop.head();
  std::filesystem::create_symlink(loop.device, d / "SYSOP.PTR");
  write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
  run_result r = run_in(d);
  EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n");
  EXPECT_EQ(r.err, "zor2file: SYSOP.PTR: not a regular file\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(file_exists(d / "out.txt"));
  EXPECT_EQ(loop.head(), head);
}

// The output: a block device is refused before a byte is written; a
// character device (/dev/null) is written as before.
TEST(HostileNames, AnOutputOnABlockDeviceIsRefused) {
  temp_dir d;
  write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
  std::vector<std::string> outputs;
  // A device node of our own needs no device behind it: the refusal comes
  // from the look and the descriptor's type.
  if (::mknod((d / "blk").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) outputs.push_back("blk");
  loop_device loop(d / "disk.img");
  const std::string head = loop.head();
  if (!loop.device.empty()) outputs.push_back(loop.device);
  if (outputs.empty()) GTEST_SKIP() << "neither mknod nor losetup works here";
  for (const std::string& out : outputs) {
    SCOPED_TRACE(out);
    std::filesystem::remove(d / "SYSOP.PTR");
    for (int run = 0; run < 2; ++run) {
      run_result r = run_in(d, "SYSOP", out);
      EXPECT_EQ(r.out, "Error opening output file, " + out + "\n");
      EXPECT_EQ(r.err, "zor2file: " + out + ": is a block device\n");
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(0, 0, 0xFD));
    }
  }
  EXPECT_EQ(loop.head(), head);
  // A link to a block device is followed to it, and refused the same way.
  if (!loop.device.empty()) {
    std::filesystem::create_symlink(loop.device, d / "disk");
    run_result r = run_in(d, "SYSOP", "disk");
    EXPECT_EQ(r.out, "Error opening output file, disk\n");
    EXPECT_EQ(r.err, "zor2file: disk: is a block device\n");
    EXPECT_EQ(loop.head(), head);
  }
  run_result r = run_in(d, "SYSOP", "/dev/null");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(d / "SYSOP.PTR"), ptr_bytes(1, 1, 0xFD));
}

// A control file that is not a regular file is refused at once, and
// nothing is written anywhere: no pointer in /dev, no wait on a FIFO.
TEST(HostileNames, AControlFileThatIsNotAFileIsRefusedAtOnce) {
  temp_dir d;
  write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
  ASSERT_EQ(::mkfifo((d / "x.fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(d / "x.dir");
  const struct {
    std::vector<std::string> args;
    std::string stdin_bytes;
    std::string out;
    std::string err;
  } cases[] = {
      {{"zor2file", "x.fifo"}, "", "\nError opening control file x.fifo\n", "zor2file: x.fifo: not a regular file\n"},
      {{"zor2file", "/dev/null"}, "", "\nError opening control file /dev/null\n",
       "zor2file: /dev/null: not a regular file\n"},
      {{"zor2file", "/dev/stdin"}, "MAIL\nSYSOP\nout.txt\n", "\nError opening control file /dev/stdin\n",
       "zor2file: /dev/stdin: not a regular file\n"},
      {{"zor2file", "x.dir"}, "", "\nError opening control file x.dir\n", "zor2file: x.dir: Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const auto dev_before = dev_names();
    const auto before = listing(d.path);
    run_limits limits;
    limits.seconds = 20;  // a FIFO that waited would end here, as a failure
    run_result r = c.stdin_bytes.empty() ? run_program_limited(ZOR2FILE_BIN, c.args, d.path, limits)
                                         : run_program(ZOR2FILE_BIN, c.args, d.path, c.stdin_bytes);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(listing(d.path), before);
    EXPECT_EQ(dev_names(), dev_before);
  }
}

// Reason lines show every byte of the path; the messages on standard
// output keep their exact bytes.
TEST(HostileNames, ReasonLinesShowInvisibleBytes) {
  temp_dir d;
  write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
  const std::string bom = "\xEF\xBB\xBF";
  std::filesystem::create_directory(d / "SYS\aOP.PTR");
  const struct {
    std::string ctl_name;  // the control file's path
    std::string ctl;       // its bytes (empty: not written)
    std::string out;
    std::string err;
  } cases[] = {
      {"a\nb.ctl", "", "\nError opening control file a\nb.ctl\n", "zor2file: a\\nb.ctl: No such file or directory\n"},
      {"x\x1b[2J.ctl", "", "\nError opening control file x\x1b[2J.ctl\n",
       "zor2file: x\\x1b[2J.ctl: No such file or directory\n"},
      {"bom.ctl", bom + "MAIL\nSYSOP\nout.txt\n", "\nError opening ZOR file " + bom + "MAIL.ZID\n",
       "zor2file: \\xef\\xbb\\xbfMAIL.ZID: No such file or directory\n"},
      {"esc.ctl", "MA\x1bIL\nSYSOP\nout.txt\n", "\nError opening ZOR file MA\x1bIL.ZID\n",
       "zor2file: MA\\x1bIL.ZID: No such file or directory\n"},
      {"bel.ctl", "MAIL\nSYS\aOP\nout.txt\n", "\nError opening PTR file, SYS\aOP.PTR\n",
       "zor2file: SYS\\x07OP.PTR: Is a directory\n"},
      {"out.ctl", "MAIL\nSYSOP\nno\x1b\xff/out.txt\n", "Error opening output file, no\x1b\xff/out.txt\n",
       "zor2file: no\\x1b\\xff/out.txt: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(visible_text(c.ctl_name));
    std::filesystem::remove(d / "SYSOP.PTR");
    if (!c.ctl.empty()) write_file(d / c.ctl_name, c.ctl);
    run_result r = run_program(ZOR2FILE_BIN, {"zor2file", c.ctl_name}, d.path);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_NE(r.status, 0);
  }
  // A newline in the control file's directory reaches the pointer's path.
  std::filesystem::create_directory(d / "a\nb");
  write_file(d / "a\nb/x.ctl", "../MAIL\nSYS\aOP\n../out.txt\n");
  std::filesystem::create_directory(d / "a\nb/SYS\aOP.PTR");
  run_result r = run_program(ZOR2FILE_BIN, {"zor2file", "a\nb/x.ctl"}, d.path);
  EXPECT_EQ(r.out, "\nError opening PTR file, a\nb/SYS\aOP.PTR\n");
  EXPECT_EQ(r.err, "zor2file: a\\nb/SYS\\x07OP.PTR: Is a directory\n");
}

TEST(HostileNames, ZorinfoShowsInvisibleBytesAndRefusesWhatARunRefuses) {
  temp_dir d;
  write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
  std::filesystem::create_symlink("gone/SYSOP.PTR", d / "dangling.PTR");
  std::filesystem::create_symlink("MAIL.ZHD", d / "base.PTR");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"check", "GEN\nERAL"}, "zorinfo: Error opening ZOR file GEN\\nERAL.ZID: No such file or directory\n"},
      {{"check", "\xEF\xBB\xBFMAIL"}, "zorinfo: Error opening ZOR file \\xef\\xbb\\xbfMAIL.ZID: No such file or directory\n"},
      {{"list", "MAIL", "--for", "SYSOP", "--ptr", "dangling.PTR"},
       "zorinfo: cannot read PTR file dangling.PTR: No such file or directory\n"},
      {{"list", "MAIL", "--for", "SYSOP", "--ptr", "nodir/SYSOP.PTR"},
       "zorinfo: cannot read PTR file nodir/SYSOP.PTR: No such file or directory\n"},
      {{"list", "MAIL", "--for", "SYSOP", "--ptr", "base.PTR"},
       "zorinfo: cannot read PTR file base.PTR: is a file of the message base\n"},
      {{"list", "MAIL", "--for", "SYSOP", "--ptr", "/dev/zero"},
       "zorinfo: cannot read PTR file /dev/zero: not a regular file\n"},
      {{"list", "MAIL", "--for", "SYSOP", "--ptr", "a\x1b.PTR/"},
       "zorinfo: cannot read PTR file a\\x1b.PTR/SYSOP.PTR: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(visible_text(c.err));
    run_result r = zorinfo(c.args, d.path);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 2);
  }
  // zor2file refuses the same pointers.
  for (const char* ptr : {"dangling.PTR", "base.PTR"}) {
    std::filesystem::copy_symlink(d / ptr, d / "SYSOP.PTR");
    run_result r = run_in(d);
    EXPECT_EQ(r.out, "\nError opening PTR file, SYSOP.PTR\n") << ptr;
    EXPECT_EQ(r.status, 2);
    std::filesystem::remove(d / "SYSOP.PTR");
  }
}

// Standard output opened on one of the run's own files ("1<>GENERAL.ZID"):
// the messages go to standard error, and the file keeps its bytes.
TEST(HostileNames, StandardOutputOnARunFileTakesNoMessage) {
  for (const char* file : {"MAIL.ZID", "MAIL.ZHD", "MAIL.ZDT", "x.ctl", "SYSOP.PTR", "SYSOP.PTR-journal"}) {
    SCOPED_TRACE(file);
    temp_dir d;
    write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"})}));
    // A first run leaves the pointer and its journal; the second cannot
    // open its output (a directory) and says so.
    ASSERT_EQ(run_in(d, "SYSOP", "first.txt").status, 0);
    ASSERT_TRUE(file_exists(d / "SYSOP.PTR-journal"));
    std::filesystem::create_directory(d / "outdir");
    write_file(d / "x.ctl", "MAIL\nSYSOP\noutdir\n");
    write_base(d / "MAIL", build_base({plain_message(1, "SYSOP", "s", {"b"}), plain_message(2, "SYSOP", "t", {"c"})}));
    const std::string before = read_file(d / file);
    run_result r = run_program("/bin/sh", {"sh", "-c", std::string(ZOR2FILE_BIN) + " x.ctl 1<>" + file}, d.path);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error opening output file, outdir\nzor2file: outdir: Is a directory\n");
    EXPECT_EQ(read_file(d / file), before);
  }
}
