#include "control.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform.h"

namespace {

constexpr int CTRL_Z = 0x1A;

// Byte source for DOS text: CR dropped, Ctrl-Z or the file's end ends it.
// A refill asks for no more than want bytes, which the line at hand sets to
// the most it may still take plus one, so a line with no LF is read only as
// far as it takes to find it too long (its CRs, dropped, add to that). The
// bytes a refill brings past the third LF are never looked at. Invariant:
// pos <= len <= sizeof buf; once ended, nothing more is read.
struct text_reader {
  int fd = -1;
  uint8_t buf[4096];
  size_t pos = 0;
  size_t len = 0;
  size_t want = sizeof buf;  // the most bytes the next refill reads
  bool ended = false;
  bool failed = false;
  int error = 0;      // errno of the read that failed
  int line = 0;       // the lines begun, counted from 1
  int long_line = 0;  // the line found longer than CTL_LINE_MAX, which ended the reading
};

int text_getc(text_reader& r) {
  for (;;) {
    if (r.ended) return -1;
    if (r.pos == r.len) {
      const size_t ask = r.want < sizeof r.buf ? r.want : sizeof r.buf;
      ssize_t n = file_read(r.fd, r.buf, ask);
      if (n <= 0) {
        r.ended = true;
        r.failed = n < 0;
        if (r.failed) r.error = errno;
        return -1;
      }
      r.pos = 0;
      r.len = static_cast<size_t>(n);
    }
    int c = r.buf[r.pos++];
    if (c == '\r') continue;
    if (c == CTRL_Z) {
      r.ended = true;
      return -1;
    }
    return c;
  }
}

// One line, up to its LF or the end of the text; the setting is the text
// before any NUL. A line of more than CTL_LINE_MAX bytes ends the reading
// and gives nothing.
std::string read_setting(text_reader& r) {
  ++r.line;
  std::string taken;
  for (;;) {
    r.want = CTL_LINE_MAX + 1 - taken.size();
    int c = text_getc(r);
    if (c < 0 || c == '\n') break;
    if (taken.size() == CTL_LINE_MAX) {
      r.long_line = r.line;
      r.ended = true;
      return {};
    }
    taken.push_back(static_cast<char>(c));
  }
  size_t nul = taken.find('\0');
  if (nul != std::string::npos) taken.resize(nul);
  return taken;
}

size_t last_separator(std::string_view path) { return path.find_last_of("\\/"); }

}  // namespace

std::string control_message(const control_status& s) {
  if (s.ok()) return {};
  return "\nError opening control file " + s.path + "\n";
}

control_status read_control_file(const std::string& path, control_settings& out, file_identity* file) {
  // Only a regular file: a FIFO would hold the run in its open, and a
  // device or standard input would put the pointer file in /dev.
  file_open_result f = file_open(path, file_access::read_only, false);
  if (f.fd < 0)
    return {control_error::open, path,
            f.not_regular ? reason_refused(reason_kind::not_regular, path) : reason_errno(path, f.error)};
  text_reader r;
  r.fd = f.fd;
  control_settings s;
  s.base_path = read_setting(r);
  strip_extension(s.base_path);
  s.to_name = read_setting(r);
  s.out_path = read_setting(r);
  if (file) *file = file_stat_fd(f.fd);
  (void)file_close(f.fd);
  // A read that failed leaves settings that cannot be trusted.
  if (r.failed) return {control_error::open, path, reason_errno(path, r.error)};
  if (r.long_line) return {control_error::open, path, reason_long_line(path, r.long_line, CTL_LINE_MAX)};
  out = std::move(s);
  return {};
}

std::string dir_part(std::string_view path) {
  size_t k = last_separator(path);
  if (k == std::string_view::npos) return {};
  return std::string(path.substr(0, k + 1));
}

void strip_extension(std::string& path) {
  size_t sep = last_separator(path);
  size_t name_start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = path.find_last_of('.');
  if (dot != std::string::npos && dot >= name_start) path.resize(dot);
}

std::string ptr_file_name(std::string_view to_name) {
  std::string name;
  if (to_name.find('/') == std::string_view::npos) {
    name = to_name;
  } else {
    for (char c : to_name) {
      if (c == '/') name += "%2F";
      else if (c == '%') name += "%25";
      else name += c;
    }
  }
  if (name.size() > PTR_NAME_MAX) {
    // FNV-1a over the whole name: the same on every machine.
    uint64_t h = 0xcbf29ce484222325u;
    for (char c : to_name) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3u;
    char tail[18];
    std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
    size_t keep = PTR_NAME_MAX - (sizeof tail - 1);
    // An escape is kept whole or not at all.
    const bool escaped = to_name.find('/') != std::string_view::npos;
    for (size_t k = keep - 2; escaped && k < keep; ++k)
      if (name[k] == '%') keep = k;
    name.resize(keep);
    name += tail;
  }
  name += ".PTR";
  return name;
}

std::string ptr_path_for(std::string_view ctlfile, std::string_view to_name) {
  return dir_part(ctlfile) + ptr_file_name(to_name);
}
