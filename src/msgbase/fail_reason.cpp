// The words of a failure's reason (see fail_reason.h).
#include "fail_reason.h"

#include <locale.h>

#include <cstdio>
#include <cstring>

#include "visible_text.h"

// Builds the record of why a file operation failed and later turns it into words. The makers only
// store a kind, the path and the numbers that kind needs; no text is made until reason_line is
// called, which takes its wording from reason_text, and that in turn from system_error_text for an
// errno. A kind's numbers must therefore be set before the record is printed.
fail_reason reason_errno(std::string path, int error) {
  // The default record has kind none, so reason_line gives an empty string for it.
  if (error == 0) return {};
  return {reason_kind::system, error, std::move(path)};
}

fail_reason reason_refused(reason_kind kind, std::string path) {
  return {kind, 0, std::move(path)};
}

fail_reason reason_long_line(std::string path, int line, size_t limit) {
  return {reason_kind::long_line, 0, std::move(path), line, limit};
}

fail_reason reason_at_message(reason_kind kind, std::string path, uint32_t msg, uint64_t record) {
  fail_reason r{kind, 0, std::move(path)};
  // Set by name because line and limit come before them in the struct; those two stay 0.
  r.msg = msg;
  r.record = record;
  return r;
}

std::string system_error_text(int error) {
  // The C locale made once: its texts are the same for every user.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  // newlocale gives a null locale on failure, which strerror_l must not be passed; error 13 then
  // reads "error 13".
  if (c_locale != static_cast<locale_t>(nullptr)) return strerror_l(error, c_locale);
  char buf[32];
  std::snprintf(buf, sizeof buf, "error %d", error);
  return buf;
}

std::string reason_text(const fail_reason& r) {
  switch (r.kind) {
    case reason_kind::none:
      return {};
    case reason_kind::system:
      return system_error_text(r.error);
    case reason_kind::not_regular:
      return "not a regular file";
    case reason_kind::locked:
      return "locked by another run";
    case reason_kind::base_file:
      return "is a file of the message base";
    case reason_kind::control_file:
      return "is the control file";
    case reason_kind::ptr_file:
      return "is the pointer file";
    case reason_kind::journal_file:
      return "is the pointer file's journal";
    case reason_kind::replaced:
      return "renamed or replaced while the run held it";
    case reason_kind::changed:
      return "changed while the run read it";
    case reason_kind::appended:
      return "appended to by another program while the run wrote it";
    case reason_kind::not_journaled:
      return "is not the one the journal names";
    case reason_kind::block_device:
      return "is a block device";
    case reason_kind::long_line:
      return "line " + std::to_string(r.line) + " is longer than " + std::to_string(r.limit) + " bytes";
    case reason_kind::at_message:
      return "message " + std::to_string(r.msg) + ", index record " + std::to_string(r.record);
    case reason_kind::stops_at:
      return "the export stops at message " + std::to_string(r.msg) + ", index record " +
             std::to_string(r.record);
    case reason_kind::journal_counts:
      return "holds a record of a killed run that counts: a run recovers it first";
    case reason_kind::nothing_stops:
      return "no message stops the export";
    // No maker above fills before, so the caller sets it, and msg too after reason_refused.
    case reason_kind::exported_first:
      return "a run exports message " + std::to_string(r.before) + " before message " +
             std::to_string(r.msg) + " stops it";
  }
  // Reached only by a kind value outside the enumerators.
  return {};
}

std::string reason_line(std::string_view program, const fail_reason& r) {
  if (!r.any()) return {};
  std::string line(program);
  line += ": ";
  // Only the path is escaped; program goes in as given.
  line += visible_text(r.path);
  line += ": ";
  line += reason_text(r);
  line += '\n';
  return line;
}
