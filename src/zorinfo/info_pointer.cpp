// The pointer record of a PTR file as zorinfo reads it: without creating,
// extending or locking it, opened read-only and only when it is a regular
// file. A missing file (in a directory that exists), or the bytes missing
// from a short one, read as zeros, as the run's first read makes them. A
// pointer zor2file would refuse is refused here with the same reason: one
// that is not a regular file, a link whose target is missing, a missing
// directory, a file of the base or the control file.
#include <cerrno>

#include "fail_reason.h"
#include "info_commands.h"
#include "platform.h"
#include "visible_text.h"

pointer_look look_at_pointer(const std::string& path, const own_files& own, ptr_rec& rec) {
  pointer_look look;
  uint8_t bytes[PTR_REC_SIZE] = {};
  file_open_result f = file_open_regular(path, file_access::read_only);
  if (f.fd < 0 && f.error == ENOENT && !file_stat_name(path).link && file_stat_path(path_dir(path)).directory) {
    rec = decode_ptr_rec(bytes);
    look.missing = true;
    return look;
  }
  if (f.not_regular) {
    look.why = reason_refused(reason_kind::not_regular, path);
    return look;
  }
  if (f.fd < 0) {
    look.why = reason_errno(path, f.error);
    return look;
  }
  const file_identity id = file_stat_fd(f.fd);
  if (is_own_file(own, id)) {
    (void)file_close(f.fd);
    look.why = reason_refused(
        own.control.ok && same_file(own.control, id) ? reason_kind::control_file : reason_kind::base_file, path);
    return look;
  }
  ssize_t n = file_read(f.fd, bytes, sizeof bytes);
  const int error = errno;
  (void)file_close(f.fd);
  if (n < 0) {
    look.why = reason_errno(path, error);
    return look;
  }
  rec = decode_ptr_rec(bytes);
  return look;
}

bool read_pointer(const std::string& path, const own_files& own, ptr_rec& rec, std::FILE* err) {
  const pointer_look look = look_at_pointer(path, own, rec);
  if (!look.why.any()) return true;
  put(err, "zorinfo: cannot read PTR file " + visible_text(path) + ": " + reason_text(look.why) + "\n");
  return false;
}
