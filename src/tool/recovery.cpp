// Recovery from a journal left by an earlier run (see recovery.h).
#include "recovery.h"


journal_standing judge_journal(const std::string& journal_path, const std::string& ptr_path,
                               const file_identity& ptr_now, bool ptr_created, uint32_t last_msg, journal_rec& j) {
  const journal_found found = read_journal(journal_path, j);
  if (found == journal_found::none) return journal_standing::absent;
  if (found != journal_found::record) return journal_standing::not_a_record;
  // A pointer file this run made cannot be the one the journal names.
  if (ptr_created) return journal_standing::pointer_made_now;
  if (!journal_id_names(j.ptr_id, j.ptr_path, ptr_now, ptr_path)) return journal_standing::other_pointer;
  if (j.last_msg != last_msg) return journal_standing::other_last_msg;
  return journal_standing::counts;
}

base_status forecast_recovery(const std::string& ptr_path, uint32_t last_msg, const std::string& base_path,
                              std::string_view to_name, recovery_forecast& f) {
  f = {};
  const file_identity ptr_now = file_stat_path(ptr_path);
  f.standing = judge_journal(journal_path_for(ptr_path), ptr_path, ptr_now, !ptr_now.ok, last_msg, f.journal);
  if (f.standing != journal_standing::counts) return base_ok();
  const journal_rec& j = f.journal;
  const file_identity out = file_stat_path(j.out_path);
  if (!out.ok) return base_ok();
  f.output_length = static_cast<uint64_t>(out.size);
  f.output = journal_output::other_file;
  if (!journal_id_names(j.out_id, j.out_path, out, j.out_path) || !out.regular) return base_ok();
  f.output = journal_output::not_longer;
  if (f.output_length <= j.out_length) return base_ok();
  f.output = journal_output::replayed;
  file_open_result fd = file_open(j.out_path, file_access::read_only, false);
  if (fd.fd < 0) return base_fail(base_error::open_output, j.out_path, reason_errno(j.out_path, fd.error));
  base_status st = replay_messages(base_path, to_name, last_msg, fd.fd, j.out_length, f.output_length, f.replay);
  (void)file_close(fd.fd);
  if (st.why.any() && st.why.path.empty()) st.why.path = j.out_path;
  // The file shrank under the replay: as the export would meet a read that fails.
  if (st.ok() && f.replay.short_read)
    st = base_fail(base_error::write_output, j.out_path, reason_refused(reason_kind::changed, j.out_path));
  if (st.ok() && f.replay.cut) f.cut_bytes = f.output_length - f.replay.whole_end;
  return st;
}

namespace {

// How many times recovery starts over from its open when the output
// changes under it.
constexpr int RECOVERY_TRIES = 3;

enum class recovery_step : uint8_t { done, start_over };

// One try of recovery with the journal j that counts: lock, then look; the
// replay; the cut, with the output's length taken again just before it.
base_status recover_once(run_files& rf, const journal_rec& j, const std::string& base_path,
                         std::string_view to_name, recovery_step& step) {
  step = recovery_step::done;
  bool missing = false;
  base_status st = open_output_locked(rf, false, &j, missing);
  if (!st.ok()) return abandon_run(rf, st);
  if (missing) return remove_journal(rf);
  const file_identity now = rf.out.id;
  const bool names = journal_id_names(j.out_id, j.out_path, now, rf.out.path);
  if (!names || !now.regular || now.size <= static_cast<int64_t>(j.out_length)) {
    // Nothing past the recorded length: no append of that run landed, or
    // the output is another file now.
    if (names && !file_sync(rf.out.fd)) return output_sync_failed(rf);
    return remove_journal(rf);
  }

  const auto seen = static_cast<uint64_t>(now.size);
  replay_result r;
  st = replay_messages(base_path, to_name, rf.ptr.last_msg, rf.out.fd, j.out_length, seen, r);
  if (st.why.any() && st.why.path.empty()) st.why.path = rf.out.path;
  if (!st.ok()) return abandon_run(rf, st);
  if (r.short_read) {
    step = recovery_step::start_over;
    return base_ok();
  }
  uint64_t kept = seen;  // where the bytes the replay accounted for end
  if (r.cut && r.whole_end < seen) {
    // Just before the cut the length is taken again: someone who appended
    // since keeps the fragment before their bytes (and nothing of theirs is
    // cut); a file cut short meanwhile, or renamed away, is not cut at all
    // (the cut would lengthen it, or land in a file out_path no longer names).
    if (!output_named(rf.out)) {
      step = recovery_step::start_over;
      return base_ok();
    }
    const cut_result c = output_cut_if_ends_at(rf.out, seen, r.whole_end);
    if (c.look == end_look::shorter || c.look == end_look::unknown) {
      step = recovery_step::start_over;
      return base_ok();
    }
    // A file system that refuses the cut (an append-only file) keeps the
    // fragment; the messages then follow it.
    kept = c.cut ? r.whole_end : 0;
  } else if (r.cut || r.whole_end < seen) {
    kept = 0;  // bytes after the whole messages stay: not all ours to take back
  }
  // What a failed sync takes back: the bytes the replay accounted for.
  rf.journal_length = j.out_length;
  rf.since_journal = {};
  if (kept > j.out_length) {
    rf.since_journal.any = true;
    rf.since_journal.start = j.out_length;
    rf.since_journal.end = kept;
  }
  if (!file_sync(rf.out.fd) || !output_sync_dir(rf.out)) return output_sync_failed(rf);
  rf.since_journal = {};
  if (r.whole > 0) {
    rf.ptr.last_msg = r.last_whole;
    rf.ptr.last_msg_mirror = r.last_whole;
  }
  st = commit_pointer(rf);
  if (st.ok()) st = remove_journal(rf);
  return st;
}

}  // namespace

base_status recover(run_files& rf, const std::string& base_path, std::string_view to_name) {
  journal_rec j;
  const journal_standing standing =
      judge_journal(rf.journal_path, rf.pf->path, file_stat_fd(rf.pf->fd), rf.pf->created, rf.ptr.last_msg, j);
  if (standing == journal_standing::absent) return base_ok();
  rf.journal_on_disk = true;
  if (standing != journal_standing::counts) return remove_journal(rf);

  for (int tries = 1; tries <= RECOVERY_TRIES; ++tries) {
    recovery_step step = recovery_step::done;
    base_status st = recover_once(rf, j, base_path, to_name, step);
    if (step == recovery_step::done) return st;
    output_close(rf.out);
  }
  // The output kept changing under the replay: pointer and journal stay as
  // they are for the next run.
  return abandon_run(rf, base_fail(base_error::write_output, rf.out.path,
                                   reason_refused(reason_kind::changed, rf.out.path)));
}
