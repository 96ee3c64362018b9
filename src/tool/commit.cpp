// The steps of a run that keep the output, the pointer and the journal in
// agreement (the protocol is described in commit.h).
#include "commit.h"

#include <algorithm>
#include <cerrno>

namespace {

// The pointer file or its journal could not be written, synced or removed:
// error is the failed call's, path the file concerned.
base_status ptr_failure(const std::string& path, int error) {
  return base_fail(base_error::process_ptr, path, reason_errno(path, error));
}

// The output could not be written or synced: errno at the failed call.
base_status output_failure(const run_files& rf, int error) {
  return base_fail(base_error::write_output, rf.out.path, reason_errno(rf.out.path, error));
}

base_status open_failure(const run_files& rf, fail_reason why) {
  return base_fail(base_error::open_output, rf.out.path, std::move(why));
}

}  // namespace

bool ptr_still_ours(const run_files& rf) {
  return same_file(file_stat_path(rf.pf->path), file_stat_fd(rf.pf->fd));
}

base_status abandon_run(run_files& rf, base_status st) {
  // After this, pointer and journal stay as they are, and the next run's
  // recovery sorts out what the output holds.
  rf.abandoned = true;
  return st;
}

bool take_back_span(run_files& rf, const output_span& span) {
  if (!output_take_back(rf.out, span)) return false;
  output_span& since = rf.since_journal;
  if (since.any && since.end == span.end && span.start >= since.start) {
    since.end = span.start;
    since.any = since.end > since.start;
  }
  return true;
}

namespace {

// This run's bytes past the journal's recorded length, taken back by the
// take-back's rule; the cut is synced as far as the device lets it.
void take_back_to_journal(run_files& rf) {
  const output_span& since = rf.since_journal;
  if (rf.out.fd < 0 || !output_regular(rf.out) || !since.any || !since.contiguous ||
      since.start != rf.journal_length)
    return;
  if (take_back_span(rf, since)) (void)file_sync(rf.out.fd);
}

}  // namespace

base_status output_sync_failed(run_files& rf) {
  const int error = errno;  // the failed sync's, before the take-back's calls
  if (rf.journal_on_disk) take_back_to_journal(rf);
  if (rf.journal_on_disk && ptr_still_ours(rf) && remove_journal_file(rf.journal_path) != journal_removal::not_removed)
    rf.journal_on_disk = false;
  return abandon_run(rf, output_failure(rf, error));
}

base_status remove_journal(run_files& rf) {
  if (!ptr_still_ours(rf)) {
    const std::string& p = rf.pf->path;
    return abandon_run(rf, base_fail(base_error::process_ptr, p, reason_refused(reason_kind::replaced, p)));
  }
  switch (remove_journal_file(rf.journal_path)) {
    case journal_removal::not_removed: return abandon_run(rf, ptr_failure(rf.journal_path, errno));
    case journal_removal::dir_not_synced: return abandon_run(rf, ptr_failure(path_dir(rf.journal_path), errno));
    case journal_removal::done: break;
  }
  rf.journal_on_disk = false;
  return base_ok();
}

base_status commit_pointer(run_files& rf) {
  ptr_status ps = write_ptr(*rf.pf, PTR_SLOT, rf.ptr);
  if (!ps.ok()) return abandon_run(rf, base_fail(base_error::process_ptr, ps.path, ps.why));
  rf.ptr_durable = true;
  return base_ok();
}

namespace {

// Step 3: the journal for the output as it is now, before its first append.
base_status write_journal(run_files& rf) {
  if (rf.pf->created && !rf.ptr_durable) {
    // The journal names the pointer file: that must outlive a power cut first.
    base_status st = commit_pointer(rf);
    if (!st.ok()) return st;
  }
  const file_identity now = file_stat_fd(rf.out.fd);
  if (!now.ok) return output_failure(rf, now.error);
  journal_rec r;
  r.out_id = journal_id_of(now);
  r.out_path = rf.out.path;
  r.out_length = static_cast<uint64_t>(now.size);
  r.ptr_id = journal_id_of(file_stat_fd(rf.pf->fd));
  r.ptr_path = rf.pf->path;
  r.last_msg = rf.ptr.last_msg;
  const std::string bytes = encode_journal(r);
  rf.journal_length = r.out_length;
  rf.since_journal = {};

  file_identity journal_dir;
  const journal_create_result made = create_journal(rf.journal_path, bytes, journal_dir);
  if (made.outcome == journal_create::refused) return ptr_failure(rf.journal_path, made.error);
  rf.journal_on_disk = true;  // from here on a failure leaves a file to remove
  if (made.outcome == journal_create::file_failed) return ptr_failure(rf.journal_path, made.error);
  if (made.outcome == journal_create::dir_failed) return ptr_failure(path_dir(rf.journal_path), made.error);
  // The output open in the same directory: its name is on the disk now.
  output_dir_synced_as(rf.out, journal_dir);
  return base_ok();
}

// Commits what the old or cut file holds: the pointer, then the journal's
// removal.
base_status commit_and_drop_journal(run_files& rf) {
  base_status st = commit_pointer(rf);
  if (st.ok() && rf.journal_on_disk) st = remove_journal(rf);
  return st;
}

}  // namespace

base_status open_output_locked(run_files& rf, bool create, const journal_rec* named, bool& missing) {
  missing = false;
  for (int tries = 1;; ++tries) {
    if (rf.out.fd < 0) {
      base_status st = refuse_own_files(rf.own, rf.out.path, rf.journal_path, rf.pf->fd);
      if (!st.ok()) return st;
      switch (output_open(rf.out, create)) {
        case output_open_outcome::opened: break;
        case output_open_outcome::missing: missing = true; return base_ok();
        default: return open_failure(rf, reason_errno(rf.out.path, errno));
      }
    }
    if (!output_lock(rf.out)) {
      const int error = errno;
      output_close(rf.out);
      return output_failure(rf, error);
    }
    // While the run waited, a rotator holding the lock may have renamed the
    // file away (and may compress and remove it next): appending to it then
    // would lose the messages.
    if (output_named(rf.out) ||
        (named && journal_id_names(named->out_id, named->out_path, rf.out.id, rf.out.path))) {
      // With the directory that holds it, whose sync makes its name durable.
      if (output_open_dir(rf.out)) return base_ok();
      const int error = errno;
      output_close(rf.out);
      return open_failure(rf, reason_errno(rf.out.dir_path, error));
    }
    output_close(rf.out);
    if (tries == OUTPUT_OPEN_TRIES) return open_failure(rf, reason_refused(reason_kind::replaced, rf.out.path));
  }
}

namespace {

// Step 4 at a renamed, removed or replaced output.
base_status switch_output(run_files& rf) {
  if (!file_sync(rf.out.fd)) return output_sync_failed(rf);
  base_status st = refuse_own_files(rf.own, rf.out.path, rf.journal_path, rf.pf->fd);
  if (!st.ok()) return abandon_run(rf, st);
  path_target target;
  file_open_result f = file_open_append(rf.out.path, true, target);
  if (f.fd < 0) return abandon_run(rf, open_failure(rf, reason_errno(rf.out.path, f.error)));
  // The old file's name, unless already durable, is made so only now: with
  // a directory that is gone, the open above has already failed.
  if (!output_sync_dir(rf.out)) {
    (void)file_close(f.fd);
    return output_sync_failed(rf);
  }
  output_close(rf.out);
  output_file next;
  next.path = rf.out.path;
  next.target = target.path;
  next.fd = f.fd;
  next.created = f.created;
  next.id = file_stat_fd(f.fd);
  rf.out = next;
  st = commit_and_drop_journal(rf);
  if (!st.ok()) return st;
  bool missing = false;
  st = open_output_locked(rf, true, nullptr, missing);
  return st.ok() ? st : abandon_run(rf, st);
}

// Step 4 at an output cut short (or one whose message in pieces failed its
// check in the same file): what it holds is committed, and the journal
// renewed at the next append with its present length.
base_status commit_in_place(run_files& rf) {
  rf.touched = true;
  if (!output_sync(rf.out)) return output_sync_failed(rf);
  base_status st = commit_and_drop_journal(rf);
  rf.out.end = static_cast<uint64_t>(std::max<int64_t>(file_length(rf.out.fd), 0));
  return st;
}

}  // namespace

base_status commit_at_change(run_files& rf) {
  if (rf.out.fd < 0) return base_ok();
  return output_check(rf.out) == output_look::replaced ? switch_output(rf) : commit_in_place(rf);
}

base_status journal_append(run_files& rf, const void* data, size_t n, bool continues, append_result& wrote,
                           bool& broke) {
  wrote = {};
  broke = false;
  base_status st = base_ok();
  if (rf.out.fd < 0) {
    bool missing = false;
    st = open_output_locked(rf, true, nullptr, missing);
  } else {
    const output_look look = output_check(rf.out);
    if (look != output_look::same && continues) {
      // No further piece of a message goes to a file rotated in its middle.
      broke = true;
      return base_ok();
    }
    if (look == output_look::replaced) st = switch_output(rf);
    else if (look == output_look::cut) st = commit_in_place(rf);
  }
  if (!st.ok()) return st;
  if (output_regular(rf.out) && !rf.journal_on_disk) {
    st = write_journal(rf);
    if (!st.ok()) return st;
  }
  rf.touched = true;
  wrote = output_append(rf.out, data, n);
  output_span_add(rf.since_journal, wrote);
  return wrote.ok ? base_ok() : output_failure(rf, errno);
}

base_status finish_run(run_files& rf) {
  base_status st = base_ok();
  if (!rf.abandoned) {
    bool synced = true;
    if (rf.touched) {
      // A close that reports an error after the sync counts as a failed
      // sync: the kernel knows of bytes that did not reach the disk (they
      // can no longer be taken back then).
      synced = output_sync(rf.out);
      if (synced) {
        synced = file_close(rf.out.fd);
        rf.out.fd = -1;
      }
    }
    if (!synced) {
      st = output_sync_failed(rf);
    } else {
      st = commit_pointer(rf);
      if (st.ok() && rf.journal_on_disk) st = remove_journal(rf);
    }
  }
  output_close(rf.out);
  close_ptr_file(*rf.pf);
  return st;
}
