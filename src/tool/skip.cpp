// zor2file --skip (see skip.h): the pointer opened and locked as a run opens
// it, the journal judged as a run judges it, the stop found by the export's
// walk, and the new value written by write_ptr.
#include "skip.h"

#include <cerrno>
#include <cstring>

#include "export.h"
#include "journal.h"
#include "msgbase.h"
#include "ptr_file.h"
#include "recovery.h"

const char SKIP_SYNTAX[] = "\nSyntax:  ZOR2FILE --skip NUMBER [--force] ctlfile\n";

namespace {

// A message number: decimal digits only, at most 4294967295.
bool parse_number(const char* text, uint32_t& out) {
  if (!*text) return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

skip_status from_ptr(const ptr_status& s) {
  return {ptr_message(s), s.why};
}
skip_status from_base(const base_status& s) {
  return {base_message(s), s.why};
}

skip_status journal_failure(const std::string& path, int error) {
  return from_base(base_fail(base_error::process_ptr, path, reason_errno(path, error)));
}

// The pointer is left as it is, for the reason given.
skip_status not_moved(const ptr_file& pf, fail_reason why) {
  return {"\nPointer not moved, " + pf.path + "\n", std::move(why)};
}

// Whether the run stops at req.number now; the refusal when it does not.
skip_status check_stop(const control_settings& settings, const skip_request& req, const ptr_file& pf,
                       uint32_t last_msg) {
  stop_point stop;
  base_status st = find_stop(settings.base_path, settings.to_name, last_msg, stop);
  if (!st.ok()) return from_base(st);
  if (!stop.stops)
    return not_moved(pf, reason_refused(reason_kind::nothing_stops, settings.base_path + ".ZID"));
  const fail_reason& at = stop.at.why;
  if (stop.selected > 0) {
    // Passing the stop would pass these too, never written.
    fail_reason why = reason_refused(reason_kind::exported_first, settings.base_path + ".ZID");
    why.msg = at.msg;
    why.before = stop.first_selected;
    return not_moved(pf, why);
  }
  if (at.msg != req.number)
    return not_moved(pf, reason_at_message(reason_kind::stops_at, at.path, at.msg, at.record));
  return {};
}

// A pending record that does not count now but would once the pointer
// holds number: settled first (see skip.h).
skip_status settle_if_revived(ptr_file& pf, journal_file& jf, const journal_rec& rec,
                              const file_identity& ptr_id, const ptr_rec& now, uint32_t number) {
  if (rec.state != journal_state::pending) return {};
  if (!pf.created && !(journal_id_is(rec.ptr_id, ptr_id) && rec.last_msg == number)) return {};
  journal_rec r = rec;
  r.state = journal_state::settled;
  if (pf.created) {
    // As a run settles it: a pointer made anew names no file yet.
    r.ptr_id = {};
  } else {
    // A settled record names a value on the disk (commit.h, I3).
    ptr_status ps = sync_ptr(pf);
    if (!ps.ok()) return from_ptr(ps);
    r.last_msg = now.last_msg;
  }
  file_identity dir;
  std::string failed;
  if (!write_journal_record(jf, r, dir, failed)) return journal_failure(failed, errno);
  if (dir.ok) pf.dir_synced = true;  // the journal made new: the names beside it are durable
  return {};
}

skip_status skip_locked(const control_settings& settings, const skip_request& req, const own_files& own,
                        ptr_file& pf, ptr_rec rec, journal_file& jf) {
  journal_rec jrec;
  int error = 0;
  journal_found found = open_journal(jf, jrec, error);
  if (found == journal_found::unreadable) return journal_failure(jf.path, error);
  const file_identity ptr_id = file_stat_fd(pf.fd);
  if (!ptr_id.ok) return journal_failure(pf.path, ptr_id.error);
  if (jf.fd >= 0 && (is_own_file(own, jf.id) || same_file(jf.id, ptr_id))) {
    // Another file's name (a hard link) is no journal: it is never written.
    close_journal(jf);
    found = journal_found::not_a_file;
  }
  if (judge_journal(found, jrec, ptr_id, pf.created, rec.last_msg) == journal_standing::counts)
    return not_moved(pf, reason_refused(reason_kind::journal_counts, jf.path));
  if (!req.force) {
    skip_status s = check_stop(settings, req, pf, rec.last_msg);
    if (!s.ok()) return s;
  }
  if (found == journal_found::record) {
    skip_status s = settle_if_revived(pf, jf, jrec, ptr_id, rec, req.number);
    if (!s.ok()) return s;
  }
  rec.last_msg = req.number;
  rec.last_msg_mirror = req.number;
  ptr_status ps = write_ptr(pf, PTR_SLOT, rec);
  if (!ps.ok()) return from_ptr(ps);
  return {};
}

}  // namespace

bool parse_skip(int argc, char** argv, skip_request& out) {
  if (argc < 4 || std::strcmp(argv[1], "--skip") != 0 || !parse_number(argv[2], out.number)) return false;
  int next = 3;
  if (std::strcmp(argv[next], "--force") == 0) {
    out.force = true;
    ++next;
  }
  if (argc != next + 1) return false;
  out.ctlfile = argv[next];
  return true;
}

skip_status skip_message(const control_settings& settings, const skip_request& req,
                         const file_identity& ctl_id, const own_files& own) {
  ptr_file pf;
  pf.path = ptr_path_for(req.ctlfile, settings.to_name);
  pf.not_ours = own.files;
  pf.control = ctl_id;
  ptr_rec rec;
  ptr_status ps = read_ptr(pf, PTR_SLOT, rec);
  if (!ps.ok()) return from_ptr(ps);
  journal_file jf;
  jf.path = journal_path_for(pf.path);
  skip_status s = skip_locked(settings, req, own, pf, rec, jf);
  close_journal(jf);
  close_ptr_file(pf);
  return s;
}
