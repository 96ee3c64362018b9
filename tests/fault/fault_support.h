// Support for the fault tests: runs of zor2file (the real binary or the one
// built over the fault seam) that can be stopped, resumed and traced; a
// small base of selected and other messages; and the checks every fault
// test makes of what a run left behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base_writer.h"
#include "fs_helpers.h"

namespace testing_support {

// A zor2file process started in dir with "x.ctl" as its argument; its
// standard output goes to a file in dir.
struct zor_process {
  pid_t pid = -1;
  std::string out_file;
  bool reaped = false;  // wait_stopped saw it end
  int wait_status = 0;
};

// Starts program in dir with ZOR_FAULT_PLAN, ZOR_FAULT_TRACE and
// ZOR_FAULT_RECORD set when given (the real binary ignores them), and ctl
// as its argument. Safe to call from several threads at once.
zor_process start_zor(const std::string& program, const std::string& dir, const std::string& plan = {},
                      const std::string& trace = {}, const std::string& ctl = "x.ctl",
                      const std::string& record = {});
// Waits until the process has stopped itself (a "stop" rule); false when it
// ended instead.
bool wait_stopped(zor_process& p);
void resume(const zor_process& p);
// Waits for the end; r.status is the exit status or 128 + the signal.
run_result finish(const zor_process& p);

run_result run_zor(const std::string& program, const std::string& dir, const std::string& plan = {},
                   const std::string& trace = {}, const std::string& ctl = "x.ctl",
                   const std::string& record = {});

// The lines of a trace file.
std::vector<std::string> trace_lines(const std::string& path);

// The messages of a base, and what they export as.
struct sample_message {
  test_message message;
  bool selected = false;  // addressed to SYSOP
  std::string text;       // its bytes in the output when selected
};

// Five messages: four to SYSOP (plain, compressed, mixed, empty subject)
// and one to someone else in between.
std::vector<sample_message> sample_messages();
base_image sample_base(const std::vector<sample_message>& msgs);
// The sample with a plain message of 9,500 bytes to SYSOP before its last
// one, so that the gathered write spans several pages.
std::vector<sample_message> sample_messages_paged();

// The selected messages' numbers and texts, in base order.
struct selection {
  std::vector<uint32_t> numbers;
  std::vector<std::string> texts;
};
selection selected(const std::vector<sample_message>& msgs);

// The exported bytes of selected messages from to to - 1, joined.
std::string texts(const selection& sel, size_t from, size_t to);

// The number j of whole selected messages the output holds when it is
// exactly the first j of them in order, else -1.
int whole_prefix(const std::string& out, const selection& sel);

// The index in sel of the message a pointer names (0: before the first,
// i: after sel.numbers[i - 1]), or -1 when it names none of them.
int pointer_position(uint32_t last_msg, const selection& sel);

std::string ptr_record(uint32_t last, uint32_t mirror, uint16_t flags);
uint32_t ptr_last(const std::string& ptr);

// The control file "x.ctl": base MAIL, name SYSOP, the given output path.
void write_control(const std::string& dir, const std::string& out_path = "out.txt");
// A control file of the three lines base, name and out_path at path.
void write_control_file(const std::string& path, const std::string& base, const std::string& name,
                        const std::string& out_path);

// count messages numbered 1 to count, message i + 1 addressed to
// names[i % names.size()], the ones to `name` selected. Their texts reach
// from a few bytes to about 180 KiB (3 KiB on average), so that they
// straddle 4 KiB pages in the output; about one in four is compressed, one
// in a hundred has three large bodies, and every line names its message,
// so no piece of one message's text reads as another's.
std::vector<sample_message> paged_messages(size_t count, const std::vector<std::string>& names,
                                           const std::string& name);

// What an output holds, read against the selection: how many whole copies
// of selected messages, how many messages twice or more, how many pieces of
// a message that stop before its end (with where each ends), and where the
// output first leaves "every message once, in order". "" when it is
// exactly that.
std::string describe_output(const std::string& out, const selection& sel);

// "" when got equals want, else their lengths, the first offset where they
// differ and a few bytes of each from there: for outputs too long to show.
std::string byte_difference(const std::string& got, const std::string& want);

// A rotation of d/out.txt as a rotator does it: renamed to old.txt, or
// copied to old.txt and cut to 0 (copy-and-truncate).
enum class rotation { rename, copy_truncate };
void rotate(const temp_dir& d, rotation how);

}  // namespace testing_support
