// The output file of one run (see output.h).
#include "output.h"

#include <cerrno>

// Carries one output file through open, lock, append, cut and close, with the state of all these
// steps kept in output_file. output_open comes first and its identity is provisional; output_lock
// replaces it once the lock is granted, and output_open_dir then works from that identity and the
// target. Appends move end forward, and a message's output_span gathers their results so that
// output_take_back can undo them through output_cut_if_ends_at.
output_open_outcome output_open(output_file& out, bool create) {
  path_target target;
  file_open_result f = file_open_append(out.path, create, target);
  if (f.fd < 0) {
    errno = f.error;  // for the reason the caller gives
    // With create set, ENOENT counts as failed: a directory on the way is missing, for example.
    return !create && f.error == ENOENT ? output_open_outcome::missing : output_open_outcome::failed;
  }
  out.fd = f.fd;
  out.target = target.path;
  // Stays true across a reopen, so a file made earlier in the run is still remembered.
  out.created = out.created || f.created;
  out.id = file_stat_fd(f.fd);
  out.end = 0;
  out.wrote = false;
  return output_open_outcome::opened;
}

bool output_lock(output_file& out) {
  if (!file_lock_exclusive_wait(out.fd)) return false;
  out.id = file_stat_fd(out.fd);
  return true;
}

bool output_named(const output_file& out) { return same_file(file_stat_path(out.path), out.id); }

bool output_open_dir(output_file& out) {
  (void)file_close(out.dir_fd);
  out.dir_fd = -1;
  out.dir_synced = false;
  if (!out.id.regular) return true;
  out.dir_path = path_dir(out.target);
  file_open_result d = file_open_directory(out.dir_path);
  if (d.fd < 0) return false;
  out.dir_fd = d.fd;
  out.dir_id = file_stat_fd(d.fd);
  return true;
}

bool output_sync_dir(output_file& out) {
  if (!out.id.regular || out.dir_synced) return true;
  if (out.dir_fd < 0 || !file_sync(out.dir_fd)) return false;
  // A directory removed meanwhile syncs through its descriptor, and the
  // file's name is lost all the same.
  if (!same_file(file_stat_path(out.dir_path), out.dir_id)) {
    errno = 0;  // no call failed
    return false;
  }
  out.dir_synced = true;
  return true;
}

void output_dir_synced_as(output_file& out, const file_identity& dir) {
  // The fd test matters because output_close leaves id and dir_id behind, and a stale dir_id could
  // match.
  if (out.fd >= 0 && out.id.regular && same_file(out.dir_id, dir)) out.dir_synced = true;
}

output_look output_check(const output_file& out) {
  const file_identity now = file_stat_path(out.path);
  if (!same_file(now, out.id)) return output_look::replaced;
  // With end at 500, a size of 480 is cut, while 520 is still same.
  if (out.id.regular && out.wrote && now.size < static_cast<int64_t>(out.end)) return output_look::cut;
  return output_look::same;
}

append_result output_append(output_file& out, const void* data, size_t n) {
  append_result a = file_append(out.fd, data, n);
  if (a.written > 0) {
    out.wrote = true;
    if (a.positioned) out.end = a.last_end;
  }
  return a;
}

// Appends of 100 to 150 and 150 to 180 give a span of 100 to 180. Had the second begun at 160,
// contiguous would turn false and stay so, since only the first append can set it from its result.
void output_span_add(output_span& span, const append_result& a) {
  if (a.written == 0) return;
  if (!a.positioned) {
    span.contiguous = false;
  } else if (!span.any) {
    span.start = a.first_start;
    span.contiguous = a.contiguous;
  } else if (!a.contiguous || a.first_start != span.end) {
    span.contiguous = false;
  }
  span.end = a.last_end;
  span.any = true;
}

cut_result output_cut_if_ends_at(output_file& out, uint64_t expected_end, uint64_t length) {
  cut_result r;
  const int64_t end = file_end(out.fd);
  if (end < 0) return r;
  const auto now = static_cast<uint64_t>(end);
  r.look = now == expected_end  ? end_look::as_expected
           : now > expected_end ? end_look::longer
                                : end_look::shorter;
  // A length at or past the end leaves nothing to remove, and truncating to it could lengthen the
  // file.
  if (r.look != end_look::as_expected || length >= expected_end) return r;
  r.cut = file_truncate(out.fd, length);
  if (r.cut && out.end > length) out.end = length;
  return r;
}

bool output_take_back(output_file& out, const output_span& span) {
  if (!span.any || !span.contiguous || !out.id.regular) return false;
  const cut_result c = output_cut_if_ends_at(out, span.end, span.start);
  if (!c.cut) return false;
  out.end = span.start;
  return true;
}

bool output_sync(output_file& out) {
  if (!file_sync(out.fd)) return false;
  return output_sync_dir(out);
}

// Resetting both descriptors to -1 marks the file as closed for later checks of fd.
void output_close(output_file& out) {
  (void)file_close(out.fd);
  out.fd = -1;
  (void)file_close(out.dir_fd);
  out.dir_fd = -1;
}
