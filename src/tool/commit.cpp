// The steps of a run that keep the output, the pointer and the journal in
// agreement (the protocol is described in commit.h).
#include "commit.h"

#include <cerrno>

namespace {

// The pointer file or its journal could not be written or synced: error is
// the failed call's, path the file concerned.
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

base_status abandon_run(run_files& rf, base_status st) {
  // After this, pointer and journal stay as they are, and the next run's
  // recovery sorts out what the output holds.
  rf.abandoned = true;
  return st;
}

bool take_back_span(run_files& rf, const output_span& span) {
  if (!output_take_back(rf.out, span)) return false;
  output_span& since = rf.since_pending;
  if (since.any && since.end == span.end && span.start >= since.start) {
    since.end = span.start;
    since.any = since.end > since.start;
  }
  return true;
}

base_status commit_pointer(run_files& rf) {
  ptr_status ps = write_ptr(*rf.pf, PTR_SLOT, rf.ptr);
  if (!ps.ok()) return abandon_run(rf, base_fail(base_error::process_ptr, ps.path, ps.why));
  rf.ptr_durable = true;
  rf.ptr_synced_msg = rf.ptr.last_msg;
  return base_ok();
}

base_status write_record(run_files& rf, const journal_rec& r) {
  file_identity dir;
  std::string failed;
  if (!write_journal_record(rf.jf, r, dir, failed)) return abandon_run(rf, ptr_failure(failed, errno));
  if (dir.ok) {
    // The journal made new: its directory's sync made the names beside it
    // durable too.
    rf.pf->dir_synced = true;
    output_dir_synced_as(rf.out, dir);
  }
  rf.rec = r;
  rf.has_record = true;
  return base_ok();
}

base_status settle_record(run_files& rf) {
  if (!rf.has_record || rf.rec.state != journal_state::pending) return base_ok();
  journal_rec r = rf.rec;
  r.state = journal_state::settled;
  r.last_msg = rf.ptr_synced_msg;
  // The output is named only once its name is durable (I4).
  if (rf.out.id.ok && output_regular(rf.out) && rf.out.dir_synced) {
    r.out_id = journal_id_of(rf.out.id);
    r.dir_id = journal_id_of(rf.out.dir_id);
    r.out_length = rf.out.end;
  }
  base_status st = write_record(rf, r);
  rf.pending_ours = false;
  return st;
}

namespace {

// This run's bytes past the pending record's length, taken back by the
// take-back's rule; the cut is synced as far as the device lets it.
void take_back_to_record(run_files& rf) {
  const output_span& since = rf.since_pending;
  if (rf.out.fd < 0 || !output_regular(rf.out) || !since.any || !since.contiguous ||
      since.start != rf.rec.out_length)
    return;
  if (take_back_span(rf, since)) (void)file_sync(rf.out.fd);
}

}  // namespace

base_status output_sync_failed(run_files& rf) {
  const int error = errno;  // the failed sync's, before the take-back's calls
  if (rf.pending_ours) {
    take_back_to_record(rf);
    // The pointer stays where it is on the disk: nobody may count those bytes.
    rf.ptr.last_msg = rf.ptr_synced_msg;
    rf.ptr.last_msg_mirror = rf.ptr_synced_msg;
    if (rf.ptr_durable) (void)settle_record(rf);
  }
  return abandon_run(rf, output_failure(rf, error));
}

base_status open_output_locked(run_files& rf, bool create, const journal_rec* named, bool& missing) {
  missing = false;
  for (int tries = 1;; ++tries) {
    if (rf.out.fd < 0) {
      base_status st = refuse_own_files(rf.own, rf.out.path, rf.jf.path, rf.pf->fd);
      if (!st.ok()) return st;
      switch (output_open(rf.out, create)) {
        case output_open_outcome::opened: break;
        case output_open_outcome::missing: missing = true; return base_ok();
        default: return open_failure(rf, reason_errno(rf.out.path, errno));
      }
      // A link swapped in between the look and the open leads the
      // descriptor elsewhere: it is compared itself.
      st = refuse_own_descriptor(rf.own, rf.out.path, rf.out.id, rf.pf->fd, rf.jf.fd);
      if (!st.ok()) {
        output_close(rf.out);
        return st;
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
    if (output_named(rf.out) || (named && journal_id_is(named->out_id, rf.out.id))) {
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

// Step 3, b to d: the pending record for the output as it is now, before its
// first append.
base_status write_pending(run_files& rf) {
  // In place: no directory sync comes with the record.
  const bool in_place = rf.jf.fd >= 0 && !rf.jf.read_only && rf.jf.name_durable;
  ptr_file& pf = *rf.pf;
  // b. The record will name the pointer's value: it must be on the disk.
  if (pf.created) {
    if (in_place && !pf.dir_synced) {
      if (!file_sync_parent_dir(pf.path)) return abandon_run(rf, ptr_failure(path_dir(pf.path), errno));
      pf.dir_synced = true;
    }
  } else if (!rf.ptr_durable) {
    ptr_status ps = sync_ptr(pf);
    if (!ps.ok()) return abandon_run(rf, base_fail(base_error::process_ptr, ps.path, ps.why));
  }
  rf.ptr_durable = true;
  rf.ptr_synced_msg = rf.ptr.last_msg;
  // c. The output's name, unless a record already names this file (its
  // name was durable then), or the journal made new beside it covers it.
  const bool named = rf.has_record && journal_id_is(rf.rec.out_id, rf.out.id) &&
                     journal_id_is(rf.rec.dir_id, rf.out.dir_id);
  if (named) rf.out.dir_synced = true;
  const bool beside = !in_place && same_file(rf.out.dir_id, file_stat_path(path_dir(rf.jf.path)));
  if (!named && !beside && !output_sync_dir(rf.out)) return abandon_run(rf, output_failure(rf, errno));
  // d.
  const file_identity now = file_stat_fd(rf.out.fd);
  if (!now.ok) return output_failure(rf, now.error);
  journal_rec r;
  r.state = journal_state::pending;
  r.ptr_id = journal_id_of(file_stat_fd(pf.fd));
  r.last_msg = rf.ptr.last_msg;
  r.out_id = journal_id_of(now);
  r.dir_id = journal_id_of(rf.out.dir_id);
  r.out_length = static_cast<uint64_t>(now.size);
  rf.out.end = r.out_length;
  rf.since_pending = {};
  base_status st = write_record(rf, r);
  if (!st.ok()) return st;
  rf.pending_ours = true;
  return base_ok();
}

// Whether the write went where step 4 says.
bool judge_write(const run_files& rf, const append_result& a, uint64_t expected_start, size_t n) {
  if (!a.ok || a.written != n) return false;
  if (!output_regular(rf.out)) return true;
  return a.positioned && a.contiguous && a.first_start == expected_start;
}

}  // namespace

base_status journal_append(run_files& rf, const void* data, size_t n, append_verdict& v) {
  v = {};
  if (rf.out.fd < 0) {
    bool missing = false;
    base_status st = open_output_locked(rf, true, nullptr, missing);
    if (!st.ok()) return st;
  } else if (rf.out.wrote && output_check(rf.out) != output_look::same) {
    v.changed = true;
    rf.start_over = true;
    return base_ok();
  }
  if (output_regular(rf.out) && !rf.pending_ours) {
    base_status st = write_pending(rf);
    if (!st.ok()) return st;
  }
  rf.touched = true;
  const uint64_t expected = rf.out.end;
  v.wrote = output_append(rf.out, data, n);
  output_span_add(rf.since_pending, v.wrote);
  v.in_place = judge_write(rf, v.wrote, expected, n);
  if (!output_regular(rf.out)) v.placed = v.wrote.ok ? v.wrote.written : 0;
  else if (v.wrote.positioned && v.wrote.first_start == expected) v.placed = v.wrote.in_order;
  if (!v.wrote.ok) return output_failure(rf, errno);
  if (!v.in_place) {
    return base_fail(base_error::write_output, rf.out.path, reason_refused(reason_kind::appended, rf.out.path));
  }
  return base_ok();
}

base_status finish_run(run_files& rf) {
  base_status st = base_ok();
  if (!rf.abandoned && rf.touched) {
    // A close that reports an error after the sync counts as a failed
    // sync: the kernel knows of bytes that did not reach the disk (they
    // can no longer be taken back then).
    bool synced = output_sync(rf.out);
    const file_identity now = file_stat_fd(rf.out.fd);
    if (synced && output_regular(rf.out) && now.ok && now.nlink == 0) {
      // Removed, or replaced by a rename: nothing written to it counts.
      rf.ptr.last_msg = rf.ptr_synced_msg;
      rf.ptr.last_msg_mirror = rf.ptr_synced_msg;
      rf.start_over = true;
    }
    if (synced) {
      synced = file_close(rf.out.fd);
      rf.out.fd = -1;
    }
    if (!synced) {
      st = output_sync_failed(rf);
    } else {
      if (rf.ptr.last_msg != rf.ptr_synced_msg || !rf.ptr_durable) st = commit_pointer(rf);
      if (st.ok()) st = settle_record(rf);
    }
  }
  output_close(rf.out);
  close_journal(rf.jf);
  close_ptr_file(*rf.pf);
  return st;
}
