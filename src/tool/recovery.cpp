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
  if (fd.fd < 0) return base_fail(base_error::open_output, 0, j.out_path);
  base_status st = replay_messages(base_path, to_name, last_msg, fd.fd, j.out_length, f.output_length, f.replay);
  (void)file_close(fd.fd);
  if (st.ok() && f.replay.cut) f.cut_bytes = f.output_length - f.replay.whole_end;
  return st;
}

base_status recover(run_files& rf, const std::string& base_path, std::string_view to_name) {
  journal_rec j;
  const journal_standing standing =
      judge_journal(rf.journal_path, rf.pf->path, file_stat_fd(rf.pf->fd), rf.pf->created, rf.ptr.last_msg, j);
  if (standing == journal_standing::absent) return base_ok();
  rf.journal_on_disk = true;
  if (standing != journal_standing::counts) return remove_journal(rf);

  base_status st = refuse_own_files(rf);
  if (!st.ok()) return abandon_run(rf, st);
  switch (output_open(rf.out, false)) {
    case output_open_outcome::opened: break;
    case output_open_outcome::missing: return remove_journal(rf);
    case output_open_outcome::failed:
      return abandon_run(rf, base_fail(base_error::open_output, 0, rf.out.path));
    case output_open_outcome::lock_failed: return abandon_run(rf, base_fail(base_error::write_output));
  }
  const file_identity now = rf.out.id;
  const bool names = journal_id_names(j.out_id, j.out_path, now, rf.out.path);
  if (!names || !now.regular || now.size <= static_cast<int64_t>(j.out_length)) {
    // Nothing past the recorded length: no append of that run landed, or
    // the output is another file now.
    if (names && !file_sync(rf.out.fd)) return output_sync_failed(rf);
    return remove_journal(rf);
  }

  replay_result r;
  st = replay_messages(base_path, to_name, rf.ptr.last_msg, rf.out.fd, j.out_length,
                       static_cast<uint64_t>(now.size), r);
  if (!st.ok()) return abandon_run(rf, st);
  // A file system that refuses the cut (an append-only file) keeps the
  // fragment; the messages then follow it.
  if (r.cut && r.whole_end < static_cast<uint64_t>(now.size)) (void)file_truncate(rf.out.fd, r.whole_end);
  if (!file_sync(rf.out.fd) || !file_sync_parent_dir(rf.out.target)) return output_sync_failed(rf);
  if (r.whole > 0) {
    rf.ptr.last_msg = r.last_whole;
    rf.ptr.last_msg_mirror = r.last_whole;
  }
  st = commit_pointer(rf);
  if (st.ok()) st = remove_journal(rf);
  return st;
}
