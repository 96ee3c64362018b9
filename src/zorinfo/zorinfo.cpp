// The command line of zorinfo, and the helpers its commands share.
#include "zorinfo.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "control.h"
#include "fail_reason.h"
#include "info_commands.h"
#include "info_json.h"
#include "visible_text.h"
#include "zor_version.h"

namespace {

// Turns the arguments into one info_options value, runs the command they name and makes its result
// the exit status. zorinfo_run settles help and version first, then whether errors must be JSON,
// then the command, its options and its operands. Commands other than help and version go through
// run_command, which decides where their failure text ends up. Text leaves through put, which
// reports nothing itself, so the run ends with output_written, and a failed write overrides the
// command's own status.
const char USAGE[] =
    "usage: zorinfo status CTLFILE [--json | --prom]\n"
    "       zorinfo list BASE [--for NAME [--ptr FILE]] [--utf8] [--json]\n"
    "       zorinfo list --ctl CTLFILE [--utf8] [--json]\n"
    "       zorinfo show BASE NUMBER [--utf8]\n"
    "       zorinfo check BASE [--json]\n"
    "       zorinfo -h | --help\n"
    "       zorinfo --version\n";

// Printed straight after USAGE, so the leading newline makes the blank line between the two.
const char HELP[] =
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

// Where a usage error goes: with --json among the arguments the reason is
// a JSON document on standard output, and the usage follows on err.
struct usage_sink {
  std::FILE* out;
  std::FILE* err;
  // Set by a scan of the arguments before they are parsed, so that even the first usage error
  // takes the right form.
  bool json;
};

// Returns the exit status so that a caller can report and leave in one statement.
int usage_error(const usage_sink& to, const std::string& why) {
  if (to.json) put(to.out, json_error_document(why));
  else put(to.err, "zorinfo: " + why + "\n");
  put(to.err, USAGE);
  return INFO_FAILED;
}

// Runs a command whose failures are said on err; with --json what it would
// say there becomes one JSON document on out instead ({"format": 1,
// "error": ...}), so standard output holds valid JSON on every exit status.
int run_command(int (*command)(const info_options&, std::FILE*, std::FILE*), const info_options& o,
                std::FILE* out, std::FILE* err) {
  // Without --json the command writes to err directly, and nothing is held back.
  if (!o.json) return command(o, out, err);
  char* said = nullptr;
  size_t said_len = 0;
  std::FILE* held = open_memstream(&said, &said_len);
  // With no memory stream to collect the text, the command still runs and its failures go to err
  // as plain lines.
  if (!held) return command(o, out, err);
  const int status = command(o, out, held);
  // The stream must be closed before said and said_len are read: open_memstream brings them up to
  // date only on a flush or close. The buffer then belongs to this function, which copies and
  // frees it.
  std::fclose(held);
  std::string text(said, said_len);
  std::free(said);
  if (!text.empty()) {
    // Only the prefix at the very start goes, 9 characters with its space; the lines after the
    // first stay as they were written.
    if (text.rfind("zorinfo: ", 0) == 0) text.erase(0, 9);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    put(out, json_error_document(text));
  }
  return status;
}

// A message number: decimal digits, at most 4294967295, leading zeros
// allowed however many.
bool parse_number(const std::string& s, uint32_t& out) {
  // Without this test an empty string would pass the loop and read as message 0.
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so v is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits. "4294967296" reaches 429496729, then 4294967296, and is refused;
    // "0007" stays at 0 until the 7. On false, out is left untouched.
    if (v > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// Flushes out; false, said on err, when any of it could not be written.
bool output_written(std::FILE* out, std::FILE* err) {
  // The flush finds errors in what was still buffered; ferror finds those of earlier writes, whose
  // results put ignores.
  if (std::fflush(out) == 0 && !std::ferror(out)) return true;
  put(err, std::string("zorinfo: error writing standard output: ") + system_error_text(errno) + "\n");
  return false;
}

}  // namespace

void put(std::FILE* f, std::string_view text) {
  if (!text.empty()) std::fwrite(text.data(), 1, text.size(), f);
}

std::string one_line(const base_status& s) {
  // The path shown with its invisible bytes escaped, the message's own
  // newlines dropped.
  base_status shown = s;
  // Works on a copy, so the caller's status keeps the real path.
  shown.path = visible_text(s.path);
  std::string m = base_message(shown);
  // At most one newline is taken from each end.
  if (!m.empty() && m.front() == '\n') m.erase(0, 1);
  if (!m.empty() && m.back() == '\n') m.pop_back();
  return m;
}

// The value up to its first NUL, or all of it when there is none: "AB", NUL, "CD" gives "AB". The
// result points into value, so it must not outlive that string or be used after it changes.
std::string_view value_text(const std::string& value) {
  const size_t zero = value.find('\0');
  return std::string_view(value).substr(0, zero);
}

// "zorinfo: Error opening ZOR file PATH: REASON", the reason as zor2file's
// line gives it ("No such file or directory", "not a regular file").
void info_open_failed(const base_status& st, std::FILE* err) {
  const std::string why = st.why.any() ? ": " + reason_text(st.why) : std::string();
  put(err, "zorinfo: " + one_line(st) + why + "\n");
}

// On true the base is open and codec is set. On false the reason has already been written to err,
// so the caller has only to return.
bool info_open_base(const std::string& stem, base_files& base, std::unique_ptr<lzhuf_state>& codec,
                    std::FILE* err) {
  base_status st = open_base(stem, base);
  if (st.ok()) {
    // The nothrow form gives null instead of throwing, so running out of memory is reported like
    // any other failure to open.
    codec.reset(new (std::nothrow) lzhuf_state);
    if (codec) return true;
    // The base did open here, and a caller told false would not know to close it.
    close_base(base);
    st = base_fail(base_error::out_of_memory);
  }
  info_open_failed(st, err);
  return false;
}

int zorinfo_run(int argc, char** argv, std::FILE* out, std::FILE* err) {
  // With argc 0 or 1 both ends are argv + 1, which makes an empty list.
  std::vector<std::string> args(argv + 1, argv + (argc > 1 ? argc : 1));
  for (const std::string& a : args) {
    // What follows "--" is an operand, even when it is spelled like an option.
    if (a == "--") break;
    if (a == "--help" || a == "-h") {
      put(out, USAGE);
      put(out, HELP);
      return output_written(out, err) ? INFO_SOUND : INFO_FAILED;
    }
    if (a == "--version") {
      put(out, std::string("zorinfo ") + ZOR_VERSION + "\nLicense: MIT\n");
      return output_written(out, err) ? INFO_SOUND : INFO_FAILED;
    }
  }
  usage_sink err_to{out, err, false};
  for (const std::string& a : args) {
    if (a == "--") break;
    if (a == "--json") err_to.json = true;
  }
  if (args.empty()) return usage_error(err_to, "no command given");
  const std::string command = args[0];
  // The command has to come first: "--json list BASE" is refused with unknown command '--json'.
  if (command != "list" && command != "show" && command != "check" && command != "status")
    return usage_error(err_to, "unknown command '" + visible_text(command) + "'");

  info_options o;
  bool has_ctl = false;
  std::vector<std::string> operands;
  bool options_done = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as operands, as does everything after "--".
    if (options_done || a.size() < 2 || a[0] != '-') {
      operands.push_back(a);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--utf8" && (command == "list" || command == "show")) {
      // Options are tied to their commands here; one that belongs to another command falls through
      // to the unknown option error.
      o.utf8 = true;
    } else if (a == "--json" && command != "show") {
      o.json = true;
    } else if (a == "--prom" && command == "status") {
      o.prom = true;
    } else if (a == "--ctl" && command == "list") {
      if (i + 1 >= args.size()) return usage_error(err_to, "option " + a + " needs a value");
      // has_ctl records that the option was given even when its value is empty.
      if (!o.ctl_path.empty() || has_ctl) return usage_error(err_to, "option " + a + " given twice");
      has_ctl = true;
      // Taking the value moves i past it, so a value that begins with '-' is not read as an
      // option.
      o.ctl_path = args[++i];
    } else if ((a == "--for" || a == "--ptr") && command == "list") {
      if (i + 1 >= args.size()) return usage_error(err_to, "option " + a + " needs a value");
      // One reference serves both options: it picks the flag that detects a repeat and is then
      // set.
      bool& given = a == "--for" ? o.replay : o.has_ptr;
      if (given) return usage_error(err_to, "option " + a + " given twice");
      given = true;
      (a == "--for" ? o.for_name : o.ptr_path) = args[++i];
    } else {
      return usage_error(err_to, "unknown option '" + visible_text(a) + "' for " + command);
    }
  }
  if (o.has_ptr && !o.replay) return usage_error(err_to, "option --ptr needs --for");
  if (o.json && o.prom) return usage_error(err_to, "options --json and --prom exclude each other");
  if (command == "status") {
    if (operands.size() != 1) return usage_error(err_to, "status takes one CTLFILE");
    o.ctl_path = operands[0];
    const int status = run_command(info_status, o, out, err);
    return output_written(out, err) ? status : INFO_FAILED;
  }
  if (has_ctl) {
    if (o.replay || o.has_ptr || !operands.empty())
      return usage_error(err_to, "option --ctl takes the place of BASE, --for and --ptr");
    control_settings s;
    control_status cs = read_control_file(o.ctl_path, s);
    if (!cs.ok()) {
      const std::string why = cs.why.any() ? ": " + reason_text(cs.why) : std::string();
      const std::string text = "Error opening control file " + visible_text(o.ctl_path) + why;
      // This failure happens outside run_command, so it chooses between JSON and plain text
      // itself.
      put(o.json ? out : err, o.json ? json_error_document(text) : "zorinfo: " + text + "\n");
      return INFO_FAILED;
    }
    // From here on the run looks as if --for, --ptr and BASE had been given, and the checks below
    // apply unchanged.
    o.replay = o.has_ptr = true;
    o.for_name = s.to_name;
    o.ptr_path = ptr_path_for(o.ctl_path, s.to_name);
    operands.push_back(s.base_path);
  }
  // A directory (named with its slash): the pointer file zor2file keeps
  // there for the name.
  if (o.has_ptr && !o.ptr_path.empty() && o.ptr_path.back() == '/') o.ptr_path += ptr_file_name(o.for_name);
  const size_t wanted = command == "show" ? 2 : 1;
  if (operands.size() != wanted)
    return usage_error(err_to, command == "show" ? "show takes BASE and NUMBER" : command + " takes one BASE");
  o.base = operands[0];
  if (!has_ctl) strip_extension(o.base);  // the control file's line 1 has lost its extension already
  // operands[1] exists here because the count check above demanded two operands for show.
  if (command == "show" && !parse_number(operands[1], o.number))
    return usage_error(err_to, "NUMBER must be a message number from 0 to 4294967295, not '" +
                                visible_text(operands[1]) + "'");

  int status = run_command(command == "list" ? info_list : command == "show" ? info_show : info_check, o, out, err);
  return output_written(out, err) ? status : INFO_FAILED;
}
