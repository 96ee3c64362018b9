// The output file of one run (see output.h).
#include "output.h"

#include <cerrno>

output_open_outcome output_open(output_file& out, bool create) {
  path_target target;
  file_open_result f = file_open_append(out.path, create, target);
  if (f.fd < 0) return !create && f.error == ENOENT ? output_open_outcome::missing : output_open_outcome::failed;
  if (!file_lock_exclusive_wait(f.fd)) {
    (void)file_close(f.fd);
    return output_open_outcome::lock_failed;
  }
  out.fd = f.fd;
  out.target = target.path;
  out.created = out.created || f.created;
  out.id = file_stat_fd(f.fd);
  out.end = 0;
  return output_open_outcome::opened;
}

output_look output_check(const output_file& out) {
  const file_identity now = file_stat_path(out.path);
  if (!same_file(now, out.id)) return output_look::replaced;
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

bool output_take_back(output_file& out, const output_span& span) {
  if (!span.any || !span.contiguous || !out.id.regular) return false;
  const int64_t end = file_end(out.fd);
  if (end < 0 || static_cast<uint64_t>(end) != span.end) return false;
  if (!file_truncate(out.fd, span.start)) return false;
  out.end = span.start;
  return true;
}

bool output_sync(const output_file& out) {
  if (!file_sync(out.fd)) return false;
  return !out.created || file_sync_parent_dir(out.target);
}

void output_close(output_file& out) {
  (void)file_close(out.fd);
  out.fd = -1;
}
