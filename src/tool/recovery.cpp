// Recovery from a pending record left by an earlier run (see recovery.h).
#include "recovery.h"

journal_standing judge_journal(journal_found found, const journal_rec& j, const file_identity& ptr_now,
                               bool ptr_created, uint32_t last_msg) {
  if (found == journal_found::none) return journal_standing::absent;
  if (found != journal_found::record) return journal_standing::not_a_record;
  if (ptr_created) return journal_standing::pointer_made_now;
  if (j.state == journal_state::settled) return journal_standing::settled;
  if (!journal_id_is(j.ptr_id, ptr_now)) return journal_standing::other_pointer;
  if (j.last_msg != last_msg) return journal_standing::other_last_msg;
  return journal_standing::counts;
}

void forecast_recovery(const std::string& ptr_path, uint32_t last_msg, recovery_forecast& f) {
  f = {};
  const file_identity ptr_now = file_stat_path(ptr_path);
  journal_file jf;
  jf.path = journal_path_for(ptr_path);
  const journal_found found = open_journal(jf, f.journal, f.error);
  close_journal(jf);
  f.unreadable = found == journal_found::unreadable;
  f.standing = judge_journal(found, f.journal, ptr_now, !ptr_now.ok, last_msg);
}

namespace {

// How many times recovery starts over from its open when the output
// changes under it.
constexpr int RECOVERY_TRIES = 3;

enum class recovery_step : uint8_t { done, start_over };

// The output's directory is not the one the record names: a disk not
// mounted, or the output moved. Nothing may be judged until it is back.
base_status not_journaled(run_files& rf, const std::string& path) {
  output_close(rf.out);
  return abandon_run(rf, base_fail(base_error::open_output, rf.out.path,
                                   reason_refused(reason_kind::not_journaled, path)));
}

// One try of recovery with the record j that counts: lock, then look; the
// replay; the cut, with the output's length taken again just before it.
base_status recover_once(run_files& rf, const journal_rec& j, const std::string& base_path,
                         std::string_view to_name, recovery_step& step) {
  step = recovery_step::done;
  bool missing = false;
  base_status st = open_output_locked(rf, false, &j, missing);
  if (!st.ok()) return abandon_run(rf, st);
  if (missing) {
    const path_target t = file_find_target(rf.out.path);
    if (!t.ok || !journal_id_is(j.dir_id, t.dir)) return not_journaled(rf, t.ok ? path_dir(t.path) : rf.out.path);
    return settle_record(rf);  // the output removed: nothing of that run counts
  }
  if (output_regular(rf.out) && !journal_id_is(j.dir_id, rf.out.dir_id)) return not_journaled(rf, rf.out.dir_path);
  const file_identity now = rf.out.id;
  const bool names = journal_id_is(j.out_id, now) && now.regular;
  if (!names || now.nlink == 0 || now.size <= static_cast<int64_t>(j.out_length)) {
    // Nothing past the recorded length: no append of that run landed, or
    // the output is another file now.
    if (names && !file_sync(rf.out.fd)) return abandon_run(rf, base_fail(base_error::write_output, rf.out.path,
                                                                         reason_errno(rf.out.path, errno)));
    return settle_record(rf);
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
  }
  // The record names the file: its name is durable (commit.h, I4).
  rf.out.dir_synced = true;
  rf.out.end = static_cast<uint64_t>(std::max<int64_t>(file_length(rf.out.fd), 0));
  if (!file_sync(rf.out.fd))
    return abandon_run(rf, base_fail(base_error::write_output, rf.out.path, reason_errno(rf.out.path, errno)));
  if (r.whole > 0) {
    rf.ptr.last_msg = r.last_whole;
    rf.ptr.last_msg_mirror = r.last_whole;
    st = commit_pointer(rf);
  }
  if (st.ok()) st = settle_record(rf);
  return st;
}

}  // namespace

base_status recover(run_files& rf, const std::string& base_path, std::string_view to_name) {
  const journal_standing standing =
      judge_journal(rf.has_record ? journal_found::record : journal_found::none, rf.rec, file_stat_fd(rf.pf->fd),
                    rf.pf->created, rf.ptr.last_msg);
  if (standing != journal_standing::counts) return base_ok();
  // The record was written once the value it names was on the disk (I2),
  // but a run killed before the journal's directory sync may have left the
  // names of the journal, and of a pointer and an output it made beside it,
  // in the page cache only: that sync comes first.
  if (!file_sync_parent_dir(rf.jf.path))
    return abandon_run(rf, base_fail(base_error::process_ptr, path_dir(rf.jf.path),
                                     reason_errno(path_dir(rf.jf.path), errno)));
  rf.pf->dir_synced = true;
  rf.ptr_durable = true;
  rf.ptr_synced_msg = rf.ptr.last_msg;
  const journal_rec j = rf.rec;
  for (int tries = 1; tries <= RECOVERY_TRIES; ++tries) {
    recovery_step step = recovery_step::done;
    base_status st = recover_once(rf, j, base_path, to_name, step);
    if (step == recovery_step::done) {
      // The file replayed, renamed away since: the export opens out_path anew.
      if (st.ok() && rf.out.fd >= 0 && !output_named(rf.out)) output_close(rf.out);
      return st;
    }
    output_close(rf.out);
  }
  // The output kept changing under the replay: pointer and journal stay as
  // they are for the next run.
  return abandon_run(rf, base_fail(base_error::write_output, rf.out.path,
                                   reason_refused(reason_kind::changed, rf.out.path)));
}
