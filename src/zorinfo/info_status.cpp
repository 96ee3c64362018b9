// zorinfo status CTLFILE: what a sysop asks when mail stops. The control
// file is read as zor2file reads it (read_control_file), and each of the
// run's steps is looked at in the run's order: the pointer file, its
// journal, the refusal of the run's own files as the output, recovery, the
// base and the walk over it, the output's open. The first step that would
// stop the run is the verdict, said as the run would say it.
//
// Nothing is changed, locked or created, nothing is opened for writing and
// no FIFO is opened: the base is opened read-only as list opens it, the
// pointer and the journal only when they are regular files and read-only,
// the output (for a journal that counts) read-only and only when regular.
// Whether the pointer's lock is held is read from the system's table of
// locks (file_lock_held), and whether a file may be written is asked of the
// system (file_access_error): a run started meanwhile finds the pointer
// free.
//
// The pending count is honest after a kill: when the journal counts, the
// whole messages the replay of the output past the recorded length finds
// (recovery's own replay_messages) are counted as exported, and the walk
// that counts what is pending starts after them, judging each record with
// the export's own judge_message.
//
// Invariant: a status_report is filled once by look_at_run, then only read
// by the printers; stops is set by the first step that would stop the run
// and not changed after.

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "control.h"
#include "export.h"
#include "fail_reason.h"
#include "info_commands.h"
#include "info_json.h"
#include "platform.h"
#include "visible_text.h"

namespace {

struct status_report {
  std::string ctlfile;
  bool control_read = false;
  control_settings settings;
  // The base.
  bool base_read = false;
  std::string base_names[3];  // the names opened, in the case found
  std::string base_error;     // why it cannot be opened, on one line
  // The pointer file.
  std::string ptr_path;
  bool ptr_read = false;
  bool ptr_missing = false;
  bool ptr_locked = false;
  fail_reason ptr_why;  // why it cannot be read
  ptr_rec ptr;
  // The output.
  bool out_looked = false;  // its directory could be found
  bool out_exists = false;
  bool out_regular = false;
  bool out_fifo = false;
  int64_t out_size = 0;
  bool out_may_append = false;
  int out_error = 0;        // why not (errno), or why it cannot be found
  // The journal, and what recovery would count.
  recovery_forecast journal;
  bool journal_looked = false;
  uint64_t recovered = 0;
  uint32_t recovered_last = 0;
  // What the next run would export.
  bool pending_known = false;
  uint64_t pending = 0;
  uint64_t pending_bytes = 0;
  uint32_t pending_last = 0;
  uint32_t start_after = 0;  // the pointer once recovery has counted
  bool walked_all = false;   // the walk reached the index's end
  uint64_t records = 0;      // index records walked
  uint32_t highest = 0;      // the highest message number among them
  bool walk_failed = false;  // the walk stops at a message
  uint64_t failed_record = 0;
  uint32_t failed_msg = 0;
  // The verdict.
  bool stops = false;
  std::string message;  // the run's message, its own newlines kept
  fail_reason why;
};

void stop(status_report& r, const std::string& message, const fail_reason& why = {}) {
  if (r.stops) return;
  r.stops = true;
  r.message = message;
  r.why = why;
}

void stop(status_report& r, const base_status& st) { stop(r, base_message(st), st.why); }

// Whether every byte is 0x00-0x7F.
bool all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

}  // namespace

std::vector<std::string> setting_notes(std::string_view value, bool is_name) {
  std::vector<std::string> notes;
  if (value.empty()) {
    notes.push_back("empty");
    return notes;
  }
  if (value.front() == ' ' || value.front() == '\t') notes.push_back("begins with a blank");
  if (value.back() == ' ' || value.back() == '\t') notes.push_back("ends in a blank");
  if (is_name && !all_ascii(value) && visible_text(value).find("\\x") == std::string::npos)
    notes.push_back("its bytes are UTF-8; the names in a base are single-byte DOS text, code page 437");
  return notes;
}

namespace {

// The walk over the base from start_after on: what the export would write,
// up to the failure that would stop it.
void count_pending(status_report& r) {
  base_files base;
  base_status st = open_base(r.settings.base_path, base);
  if (!st.ok()) {
    r.base_error = one_line(st) + (st.why.any() ? ": " + reason_text(st.why) : std::string());
    stop(r, st);
    return;
  }
  r.base_read = true;
  // The messages name the upper-case form; the sysop is told which was found.
  const std::string names[3] = {base.index_name, base.header_name, base.data_name};
  for (int i = 0; i < 3; ++i) {
    std::string lower = names[i];
    for (size_t k = lower.size() - 3; k < lower.size(); ++k) lower[k] = static_cast<char>(lower[k] - 'A' + 'a');
    r.base_names[i] = file_stat_name(names[i]).ok || !file_stat_name(lower).ok ? names[i] : lower;
  }
  auto codec = std::unique_ptr<lzhuf_state>(new (std::nothrow) lzhuf_state);
  auto plan = std::unique_ptr<message_plan>(new (std::nothrow) message_plan);
  if (!codec || !plan) {
    close_base(base);
    stop(r, base_fail(base_error::out_of_memory));
    return;
  }
  index_reader ir;
  index_reader_init(ir, base.index_fd);
  body_buffers bufs;
  uint32_t last = r.start_after;
  for (;;) {
    index_next_result next = index_next(ir);
    if (next.stop != index_stop::record) {
      r.walked_all = true;
      break;
    }
    if (r.records++ == 0 || next.rec.msg_number > r.highest) r.highest = next.rec.msg_number;
    record_outcome outcome = record_outcome::passed_over;
    st = judge_message(base, next.rec, r.settings.to_name, last, *codec, bufs, *plan, outcome);
    if (!st.ok()) {
      r.walk_failed = true;
      r.failed_record = r.records - 1;
      r.failed_msg = next.rec.msg_number;
      stop(r, named_message(std::move(st), base, next.rec.msg_number, r.failed_record));
      break;
    }
    if (outcome != record_outcome::selected) continue;
    ++r.pending;
    r.pending_bytes += message_text_length(*plan);
    r.pending_last = next.rec.msg_number;
    last = next.rec.msg_number;
  }
  r.pending_known = true;
  close_base(base);
}

// Recovery's count, for a journal that counts: the output opened read-only
// (only a regular file), the replay past the recorded length.
void count_recovered(status_report& r, const path_target& t) {
  const journal_rec& j = r.journal.journal;
  const std::string& out = r.settings.out_path;
  if (!t.ok) {
    stop(r, base_fail(base_error::open_output, out, reason_errno(out, t.error)));
    return;
  }
  if (!journal_id_is(j.dir_id, t.dir)) {
    const std::string dir = path_dir(t.path);
    stop(r, base_fail(base_error::open_output, out, reason_refused(reason_kind::not_journaled, dir)));
    return;
  }
  if (!t.exists || !t.id.regular || !journal_id_is(j.out_id, t.id) ||
      t.id.size <= static_cast<int64_t>(j.out_length))
    return;  // nothing of that run counts: the record is settled
  file_open_result f = file_open_regular(t.path, file_access::read_only);
  if (f.fd < 0) {
    stop(r, base_fail(base_error::open_output, out,
                      f.not_regular ? reason_refused(reason_kind::not_regular, out) : reason_errno(out, f.error)));
    return;
  }
  const int64_t len = file_length(f.fd);
  replay_result rr;
  base_status st = replay_messages(r.settings.base_path, r.settings.to_name, r.ptr.last_msg, f.fd, j.out_length,
                                   static_cast<uint64_t>(len < 0 ? 0 : len), rr);
  (void)file_close(f.fd);
  if (!st.ok()) {
    stop(r, st);
    return;
  }
  r.recovered = rr.whole;
  if (rr.whole > 0) {
    r.recovered_last = rr.last_whole;
    r.start_after = rr.last_whole;
  }
}

void look_at_run(status_report& r) {
  control_settings& s = r.settings;
  file_identity ctl_id;
  control_status cs = read_control_file(r.ctlfile, s, &ctl_id);
  if (!cs.ok()) {
    stop(r, control_message(cs), cs.why);
    return;
  }
  r.control_read = true;
  const own_files own = take_own_files(s.base_path, ctl_id);
  r.ptr_path = ptr_path_for(r.ctlfile, s.to_name);
  const std::string journal_path = journal_path_for(r.ptr_path);

  // Step 1: the pointer, as read_ptr opens and locks it.
  const pointer_look look = look_at_pointer(r.ptr_path, own, r.ptr);
  auto ptr_open_fails = [&](const fail_reason& why) {
    stop(r, ptr_message(ptr_status{ptr_error::open, r.ptr_path, why}), why);
  };
  if (look.why.any()) {
    r.ptr_why = look.why;
    ptr_open_fails(look.why);
  } else {
    r.ptr_read = true;
    r.ptr_missing = look.missing;
    const std::string dir = path_dir(r.ptr_path);
    if (look.missing) {
      // The run's open that would create it fails at the pointer's name.
      if (const int e = file_access_error(dir, file_use::create_in); e != 0) ptr_open_fails(reason_errno(r.ptr_path, e));
    } else if (const int e = file_access_error(r.ptr_path, file_use::read_write); e != 0) {
      ptr_open_fails(reason_errno(r.ptr_path, e));
    } else if (file_lock_held(r.ptr_path)) {
      r.ptr_locked = true;
      ptr_open_fails(reason_refused(reason_kind::locked, r.ptr_path));
    }
  }
  r.start_after = r.ptr.last_msg;

  // The journal, judged against the pointer as read.
  if (r.ptr_read) {
    forecast_journal(r.ptr_path, r.ptr.last_msg, r.journal);
    r.journal_looked = true;
    if (r.journal.unreadable)
      stop(r, base_fail(base_error::process_ptr, journal_path, reason_errno(journal_path, r.journal.error)));
  }

  // The output: where it leads, whether the run refuses it, whether it may
  // be appended to.
  const path_target t = file_find_target(s.out_path);
  r.out_looked = t.ok;
  if (!t.ok) {
    r.out_error = t.error;
  } else {
    r.out_exists = t.exists;
    r.out_regular = t.exists && t.id.regular;
    r.out_fifo = t.exists && t.id.fifo;
    r.out_size = t.exists ? t.id.size : 0;
    // A directory is writable to its owner, but no file to append to.
    r.out_error = t.exists && t.id.directory ? EISDIR
                  : t.exists                 ? file_access_error(t.path, file_use::write)
                                             : file_access_error(path_dir(t.path), file_use::create_in);
    r.out_may_append = r.out_error == 0;
  }
  {
    file_open_result p = r.ptr_read && !r.ptr_missing ? file_open_regular(r.ptr_path, file_access::read_only)
                                                      : file_open_result{};
    base_status refused = refuse_own_files(own, s.out_path, journal_path, p.fd);
    (void)file_close(p.fd);
    if (!refused.ok()) stop(r, refused);
  }

  // Step 2: recovery, then the walk.
  if (r.journal_looked && r.journal.standing == journal_standing::counts && !r.stops) count_recovered(r, t);
  count_pending(r);

  // The output is opened for the first message, the journal written
  // beside the pointer before it.
  if (r.pending > 0 || (r.journal.standing == journal_standing::counts && r.out_exists)) {
    const std::string& out = s.out_path;
    if (!t.ok) stop(r, base_fail(base_error::open_output, out, reason_errno(out, t.error)));
    else if (!r.out_may_append) stop(r, base_fail(base_error::open_output, out, reason_errno(out, r.out_error)));
  }
  if (r.pending > 0) {
    const std::string dir = path_dir(journal_path);
    if (const int e = file_access_error(dir, file_use::create_in); e != 0)
      stop(r, base_fail(base_error::process_ptr, journal_path, reason_errno(journal_path, e)));
  }
}

std::string one_line_message(const std::string& m) {
  std::string line = m;
  while (!line.empty() && line.front() == '\n') line.erase(0, 1);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

std::string quoted(std::string_view bytes) { return "\"" + visible_text(bytes) + "\""; }

std::string plural(uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string setting_line(const char* head, std::string_view value, bool is_name) {
  std::string line = std::string(head) + quoted(value);
  const std::vector<std::string> notes = setting_notes(value, is_name);
  for (size_t i = 0; i < notes.size(); ++i) line += (i == 0 ? " (" : "; ") + notes[i];
  if (!notes.empty()) line += ")";
  return line + "\n";
}

std::string status_text(const status_report& r) {
  std::string t = "control file " + quoted(r.ctlfile) + "\n";
  if (r.control_read) {
    const control_settings& s = r.settings;
    t += setting_line("  line 1, base:   ", s.base_path, false);
    t += setting_line("  line 2, name:   ", s.to_name, true);
    t += setting_line("  line 3, output: ", s.out_path, false);
    if (r.base_read)
      t += "base: " + visible_text(r.base_names[0]) + ", " + visible_text(r.base_names[1]) + ", " +
           visible_text(r.base_names[2]) + " found and readable\n";
    else if (!r.base_error.empty())
      t += "base: " + r.base_error + "\n";
    t += "pointer " + quoted(r.ptr_path) + ": ";
    if (!r.ptr_read) t += "cannot be read (" + reason_text(r.ptr_why) + ")\n";
    else if (r.ptr_missing) t += "not there yet; the next run makes it (last_msg 0)\n";
    else {
      t += "last_msg " + std::to_string(r.ptr.last_msg);
      if (r.walked_all && r.records > 0 && r.ptr.last_msg > r.highest)
        t += ", ahead of the base (its highest message number is " + std::to_string(r.highest) + ")";
      t += r.ptr_locked ? ", locked by a run now\n" : "\n";
    }
    t += "output " + quoted(s.out_path) + ": ";
    if (!r.out_looked) t += "cannot be reached (" + system_error_text(r.out_error) + ")\n";
    else {
      if (!r.out_exists) t += "not there yet";
      else if (r.out_regular) t += plural(static_cast<uint64_t>(r.out_size), "byte", "bytes");
      else if (r.out_fifo) t += "a FIFO, not opened: a run writes to it only while a program reads it";
      else t += "not a regular file";
      t += r.out_may_append ? "; this user may append to it\n"
                            : "; this user may not append to it (" + system_error_text(r.out_error) + ")\n";
    }
    if (r.journal_looked) t += journal_line(r.ptr_path, r.journal, r.ptr.last_msg);
    if (r.recovered > 0)
      t += "recovery: " + plural(r.recovered, "message", "messages") + " found whole past it, up to message " +
           std::to_string(r.recovered_last) + ", counted as exported\n";
    if (r.pending_known) {
      t += "pending: ";
      if (r.pending == 0) t += "nothing";
      else
        t += plural(r.pending, "message", "messages") + ", " + plural(r.pending_bytes, "byte", "bytes") +
             ", up to message " + std::to_string(r.pending_last);
      t += ", after message " + std::to_string(r.start_after);
      if (r.walk_failed)
        t += "; the export stops at message " + std::to_string(r.failed_msg) + " (record " +
             std::to_string(r.failed_record) + ")";
      t += "\n";
    } else {
      t += "pending: unknown\n";
    }
  }
  if (!r.stops) return t + "a run now: succeeds\n";
  t += "a run now: stops: " + visible_text(one_line_message(r.message)) + "\n";
  if (r.why.any()) t += "  " + reason_line("zor2file", r.why);
  return t;
}

const char* standing_name(const status_report& r) {
  if (!r.journal_looked) return "unknown";
  if (r.journal.unreadable) return "unreadable";
  switch (r.journal.standing) {
    case journal_standing::absent: return "absent";
    case journal_standing::not_a_record: return "not_a_record";
    case journal_standing::pointer_made_now: return "pointer_missing";
    case journal_standing::settled: return "settled";
    case journal_standing::other_pointer: return "other_pointer";
    case journal_standing::other_last_msg: return "other_last_msg";
    case journal_standing::counts: return "counts";
  }
  return "unknown";
}

std::string json_list(const std::vector<std::string>& items) {
  std::string a = "[";
  for (size_t i = 0; i < items.size(); ++i) a += (i ? ", " : "") + json_quote(items[i]);
  return a + "]";
}

// Every field is always there, null where it is not known (a control file
// that cannot be read leaves all of its settings unknown).
std::string status_json(const status_report& r) {
  json_object o;
  const bool c = r.control_read;
  auto bytes_or_null = [&](const char* key, bool known, std::string_view v) {
    if (known) {
      json_bytes(o, key, v);
    } else {
      json_raw(o, key, "null");
      json_raw(o, std::string(key) + "_hex", "null");
    }
  };
  auto number_or_null = [&](const char* key, bool known, uint64_t v) {
    if (known) json_number(o, key, v);
    else json_raw(o, key, "null");
  };
  auto notes = [&](const char* key, std::string_view v, bool is_name) {
    json_raw(o, key, c ? json_list(setting_notes(v, is_name)) : "null");
  };
  const control_settings& s = r.settings;
  json_number(o, "format", JSON_FORMAT);
  json_bytes(o, "control_file", r.ctlfile);
  json_bool(o, "control_read", c);
  bytes_or_null("base", c, s.base_path);
  notes("base_notes", s.base_path, false);
  bytes_or_null("name", c, s.to_name);
  notes("name_notes", s.to_name, true);
  bytes_or_null("output", c, s.out_path);
  notes("output_notes", s.out_path, false);
  json_bool(o, "base_readable", r.base_read);
  std::vector<std::string> files;
  if (r.base_read) files.assign(r.base_names, r.base_names + 3);
  json_raw(o, "base_files", json_list(files));
  bytes_or_null("pointer", c, r.ptr_path);
  json_bool(o, "pointer_readable", r.ptr_read);
  json_bool(o, "pointer_exists", r.ptr_read && !r.ptr_missing);
  json_bool(o, "pointer_locked", r.ptr_locked);
  number_or_null("last_msg", r.ptr_read, r.ptr.last_msg);
  json_bool(o, "pointer_ahead", r.walked_all && r.records > 0 && r.ptr_read && r.ptr.last_msg > r.highest);
  json_bool(o, "output_exists", r.out_exists);
  number_or_null("output_size", r.out_exists && r.out_regular, static_cast<uint64_t>(r.out_size));
  json_bool(o, "output_may_append", r.out_may_append);
  json_text(o, "journal", standing_name(r));
  json_number(o, "recovered_messages", r.recovered);
  json_bool(o, "pending_known", r.pending_known);
  number_or_null("pending_messages", r.pending_known, r.pending);
  number_or_null("pending_bytes", r.pending_known, r.pending_bytes);
  number_or_null("last_exported", r.ptr_read, r.start_after);
  number_or_null("stops_at_message", r.walk_failed, r.failed_msg);
  number_or_null("stops_at_record", r.walk_failed, r.failed_record);
  json_bool(o, "stops", r.stops);
  if (r.stops) json_text(o, "message", one_line_message(r.message));
  else json_raw(o, "message", "null");
  bytes_or_null("reason_path", r.why.any(), r.why.path);
  if (r.why.any()) json_text(o, "reason", reason_text(r.why));
  else json_raw(o, "reason", "null");
  json_number(o, "exit_status", r.stops ? INFO_PROBLEMS : INFO_SOUND);
  return json_end(o) + "\n";
}

// A label value of the text format: UTF-8 (other bytes as U+FFFD), with
// backslash, double quote and newline escaped.
std::string prom_label(std::string_view bytes) {
  std::string q = json_quote(bytes);  // valid UTF-8, control bytes escaped
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); ++i) {
    if (q[i] == '\\' && q[i + 1] == 'u') {  // \u00XX: no such escape in the text format
      out += "\\\\u";
      ++i;
    } else if (q[i] == '\\' && (q[i + 1] == 't' || q[i + 1] == 'r')) {
      out += "\\\\";
      out += q[++i];
    } else {
      out += q[i];
    }
  }
  return out;
}

std::string status_prom(const status_report& r) {
  const std::string labels = "{ctl=\"" + prom_label(r.ctlfile) + "\"}";
  std::string t;
  auto metric = [&](const char* name, const char* help, const std::string& value) {
    t += std::string("# HELP ") + name + " " + help + "\n";
    t += std::string("# TYPE ") + name + " gauge\n";
    t += name + labels + " " + value + "\n";
  };
  const bool known = r.pending_known;
  metric("zor2file_pending_messages", "Messages the next run of zor2file would export (NaN: unknown).",
         known ? std::to_string(r.pending) : "NaN");
  metric("zor2file_pending_bytes", "Bytes the next run of zor2file would append (NaN: unknown).",
         known ? std::to_string(r.pending_bytes) : "NaN");
  metric("zor2file_last_exported", "Number of the last message exported, recovery counted (NaN: unknown).",
         r.ptr_read ? std::to_string(r.start_after) : "NaN");
  metric("zor2file_run_would_stop", "1 when a run of zor2file now would stop, else 0.", r.stops ? "1" : "0");
  return t;
}

}  // namespace

int info_status(const info_options& o, std::FILE* out, std::FILE* err) {
  auto r = std::unique_ptr<status_report>(new (std::nothrow) status_report);
  if (!r) {
    put(err, "zorinfo: " + one_line(base_fail(base_error::out_of_memory)) + "\n");
    return INFO_FAILED;
  }
  r->ctlfile = o.ctl_path;
  look_at_run(*r);
  put(out, o.json ? status_json(*r) : o.prom ? status_prom(*r) : status_text(*r));
  return r->stops ? INFO_PROBLEMS : INFO_SOUND;
}
