#include "ptr_file.h"

#include <cerrno>

#include "msgbase.h"
#include "platform.h"

// The fields are placed byte by byte, little-endian, at offsets 0, 4 and 8, so the record on disk
// does not depend on the padding of ptr_rec; out needs room for PTR_REC_SIZE bytes. Default flags
// 0x00FD are stored as FD 00.
void encode_ptr_rec(const ptr_rec& r, uint8_t* out) {
  put_le32(out, r.last_msg);
  put_le32(out + 4, r.last_msg_mirror);
  put_le16(out + 8, r.ptr_flags);
}

ptr_rec decode_ptr_rec(const uint8_t* p) {
  ptr_rec r;
  r.last_msg = get_le32(p);
  r.last_msg_mirror = get_le32(p + 4);
  r.ptr_flags = get_le16(p + 8);
  return r;
}

std::string ptr_message(const ptr_status& s) {
  switch (s.error) {
    case ptr_error::none: return {};
    case ptr_error::open: return "\nError opening PTR file, " + s.path + "\n";
    case ptr_error::process: return "\nError processing PTR file\n";
  }
  return {};
}

void close_ptr_file(ptr_file& pf) {
  (void)file_close(pf.fd);
  pf.fd = -1;
}

namespace {

// errno still holds the failed call's error; path is the file concerned
// (the pointer file unless said).
ptr_status process_failure(ptr_file& pf, int error, std::string path = {}) {
  close_ptr_file(pf);
  if (path.empty()) path = pf.path;
  // The status keeps the pointer file's path even when the reason names another, such as the
  // directory that failed to sync.
  return {ptr_error::process, pf.path, reason_errno(std::move(path), error)};
}

ptr_status open_failure(ptr_file& pf, fail_reason why) {
  close_ptr_file(pf);
  return {ptr_error::open, pf.path, std::move(why)};
}

// The refusal when id is a base file or the control file; none otherwise.
fail_reason not_ours_reason(const ptr_file& pf, const file_identity& id) {
  for (const file_identity& other : pf.not_ours) {
    if (same_file(id, other))
      return reason_refused(same_file(id, pf.control) ? reason_kind::control_file : reason_kind::base_file, pf.path);
  }
  return {};
}

}  // namespace

ptr_status open_ptr_file(ptr_file& pf, uint32_t needed) {
  // Looked at before the open for writing, so that a base file the user may
  // not write is named for what it is, not "Permission denied"; and the
  // descriptor again after it, since the name may change in between.
  if (fail_reason why = not_ours_reason(pf, file_stat_path(pf.path)); why.any())
    return {ptr_error::open, pf.path, std::move(why)};
  file_open_result f = file_open(pf.path, file_access::read_write, true);
  if (f.fd < 0)
    return {ptr_error::open, pf.path,
            f.not_regular ? reason_refused(reason_kind::not_regular, pf.path) : reason_errno(pf.path, f.error)};
  pf.fd = f.fd;
  pf.created = f.created;
  if (fail_reason why = not_ours_reason(pf, file_stat_fd(pf.fd)); why.any()) return open_failure(pf, std::move(why));
  // The lock comes before any byte is appended: a run that holds it may be
  // reading the file.
  if (!file_lock_exclusive(pf.fd)) {
    const int error = errno;
    return open_failure(pf, error == EWOULDBLOCK ? reason_refused(reason_kind::locked, pf.path)
                                                 : reason_errno(pf.path, error));
  }
  int64_t length = file_length(pf.fd);
  if (length < 0) return process_failure(pf, errno);
  if (length >= static_cast<int64_t>(needed)) return {};
  uint8_t def[PTR_REC_SIZE];
  encode_ptr_rec({0, 0, PTR_FLAGS_DEFAULT}, def);
  // The default records go after the file's last byte, whatever its length.
  while (length < static_cast<int64_t>(needed)) {
    if (!file_write_at(pf.fd, def, sizeof def, static_cast<uint64_t>(length))) return process_failure(pf, errno);
    length += static_cast<int64_t>(PTR_REC_SIZE);
  }
  return {};
}

ptr_status read_ptr(ptr_file& pf, uint16_t slot, ptr_rec& rec) {
  // Slot 2 begins at byte 20 and needs a file of 30 bytes; even slot 65535 fits easily in 32 bits.
  const uint32_t at = uint32_t{slot} * PTR_REC_SIZE;
  ptr_status s = open_ptr_file(pf, at + PTR_REC_SIZE);
  if (!s.ok()) return s;
  uint8_t b[PTR_REC_SIZE];
  const ssize_t got = file_read_at(pf.fd, b, sizeof b, at);
  // A read that came up short (the file cut meanwhile) failed no call.
  if (got != static_cast<ssize_t>(sizeof b)) return process_failure(pf, got < 0 ? errno : 0);
  rec = decode_ptr_rec(b);
  return {};
}

ptr_status sync_ptr(ptr_file& pf) {
  if (!file_sync(pf.fd)) return process_failure(pf, errno);
  return {};
}

ptr_status write_ptr(ptr_file& pf, uint16_t slot, const ptr_rec& rec) {
  const uint32_t at = uint32_t{slot} * PTR_REC_SIZE;
  if (pf.fd < 0) {
    ptr_status s = open_ptr_file(pf, at + PTR_REC_SIZE);
    if (!s.ok()) return s;
  }
  uint8_t b[PTR_REC_SIZE];
  encode_ptr_rec(rec, b);
  if (!file_write_at(pf.fd, b, sizeof b, at)) return process_failure(pf, errno);
  if (!file_sync(pf.fd)) return process_failure(pf, errno);
  if (pf.created && !pf.dir_synced) {
    if (!file_sync_parent_dir(pf.path)) return process_failure(pf, errno, path_dir(pf.path));
    // Set only after the sync succeeded; later writes through the same ptr_file then skip the
    // directory.
    pf.dir_synced = true;
  }
  return {};
}
