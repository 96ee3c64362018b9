// Recovery from a journal left by an earlier run (see recovery.h).
#include "recovery.h"

#include "export.h"

namespace {

// Whether the journal speaks of this pointer file as it stands now.
bool journal_counts(const run_files& rf, const journal_rec& j) {
  // A pointer file this run made cannot be the one the journal names.
  if (rf.pf->created) return false;
  if (j.last_msg != rf.ptr.last_msg) return false;
  return journal_id_names(j.ptr_id, j.ptr_path, file_stat_fd(rf.pf->fd), rf.pf->path);
}

}  // namespace

base_status recover(run_files& rf, const std::string& base_path, std::string_view to_name) {
  journal_rec j;
  const journal_found found = read_journal(rf.journal_path, j);
  if (found == journal_found::none) return base_ok();
  rf.journal_on_disk = true;
  if (found != journal_found::record || !journal_counts(rf, j)) return remove_journal(rf);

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
  if (!file_sync(rf.out.fd) || !file_sync_parent_dir(rf.out.path)) return output_sync_failed(rf);
  if (r.whole > 0) {
    rf.ptr.last_msg = r.last_whole;
    rf.ptr.last_msg_mirror = r.last_whole;
  }
  st = commit_pointer(rf);
  if (st.ok()) st = remove_journal(rf);
  return st;
}
