// The journal record, its file, and the steps of a run that keep the output
// and the pointer in agreement (the protocol is described in journal.h).
#include "journal.h"

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

constexpr char JOURNAL_MAGIC[4] = {'Z', 'J', 'N', '1'};
constexpr size_t ID_SIZE = 8 + 1 + 8 + 4;
// magic, out id, out length, ptr id, last_msg, two path lengths, checksum.
constexpr size_t JOURNAL_FIXED = 4 + ID_SIZE + 8 + ID_SIZE + 4 + 2 + 2 + 4;
constexpr size_t JOURNAL_MAX = JOURNAL_FIXED + 2 * 65535;

void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t get_le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_id(std::string& s, const journal_file_id& id) {
  uint8_t b[ID_SIZE];
  put_le64(b, id.ino);
  b[8] = id.has_btime ? 1 : 0;
  put_le64(b + 9, static_cast<uint64_t>(id.btime_sec));
  put_le32(b + 17, id.btime_nsec);
  s.append(reinterpret_cast<const char*>(b), sizeof b);
}

journal_file_id get_id(const uint8_t* b) {
  journal_file_id id;
  id.ino = get_le64(b);
  id.has_btime = b[8] != 0;
  id.btime_sec = static_cast<int64_t>(get_le64(b + 9));
  id.btime_nsec = get_le32(b + 17);
  return id;
}

void put_u(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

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

uint32_t crc32_of(const void* data, size_t n, uint32_t crc) {
  static const std::array<uint32_t, 256> table = make_crc_table();
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

journal_file_id journal_id_of(const file_identity& id) {
  journal_file_id j;
  j.ino = id.ino;
  j.has_btime = id.has_btime;
  j.btime_sec = id.has_btime ? id.btime_sec : 0;
  j.btime_nsec = id.has_btime ? id.btime_nsec : 0;
  return j;
}

bool journal_id_names(const journal_file_id& rec, const std::string& recorded_path, const file_identity& now,
                      const std::string& now_path) {
  if (!now.ok || now.ino != rec.ino || now.has_btime != rec.has_btime) return false;
  if (rec.has_btime) return now.btime_sec == rec.btime_sec && now.btime_nsec == rec.btime_nsec;
  return recorded_path == now_path;
}

std::string encode_journal(const journal_rec& r) {
  std::string s(JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  put_id(s, r.out_id);
  put_u(s, r.out_length, 8);
  put_id(s, r.ptr_id);
  put_u(s, r.last_msg, 4);
  put_u(s, r.out_path.size(), 2);
  s += r.out_path;
  put_u(s, r.ptr_path.size(), 2);
  s += r.ptr_path;
  put_u(s, crc32_of(s.data(), s.size()), 4);
  return s;
}

bool decode_journal(const std::string& bytes, journal_rec& r) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  if (n < JOURNAL_FIXED || bytes.compare(0, 4, JOURNAL_MAGIC, 4) != 0) return false;
  if (crc32_of(b, n - 4) != get_le32(b + n - 4)) return false;
  size_t at = 4;
  r.out_id = get_id(b + at);
  at += ID_SIZE;
  r.out_length = get_le64(b + at);
  at += 8;
  r.ptr_id = get_id(b + at);
  at += ID_SIZE;
  r.last_msg = get_le32(b + at);
  at += 4;
  const size_t out_len = get_le16(b + at);
  at += 2;
  if (at + out_len + 2 + 4 > n) return false;
  r.out_path.assign(bytes, at, out_len);
  at += out_len;
  const size_t ptr_len = get_le16(b + at);
  at += 2;
  if (at + ptr_len + 4 != n) return false;
  r.ptr_path.assign(bytes, at, ptr_len);
  return true;
}

std::string journal_path_for(const std::string& ptr_path) { return ptr_path + "-journal"; }

journal_found read_journal(const std::string& path, journal_rec& r) {
  const file_identity id = file_stat_name(path);
  if (!id.ok) return id.error == ENOENT ? journal_found::none : journal_found::unusable;
  // A link is never followed, and anything but a regular file (a FIFO would
  // block the open) is not a journal.
  if (id.link || !id.regular || id.size > static_cast<int64_t>(JOURNAL_MAX)) return journal_found::unusable;
  file_open_result f = file_open_regular(path, file_access::read_only, false);
  if (f.fd < 0) return f.error == ENOENT ? journal_found::none : journal_found::unusable;
  std::string bytes(JOURNAL_MAX + 1, '\0');
  const ssize_t got = file_read(f.fd, bytes.data(), bytes.size());
  (void)file_close(f.fd);
  if (got < 0) return journal_found::unusable;
  bytes.resize(static_cast<size_t>(got));
  return decode_journal(bytes, r) ? journal_found::record : journal_found::unusable;
}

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
  if (rf.journal_on_disk && ptr_still_ours(rf) && file_remove(rf.journal_path)) {
    rf.journal_on_disk = false;
    (void)file_sync_parent_dir(rf.journal_path);
  }
  return abandon_run(rf, output_failure(rf, error));
}

base_status remove_journal(run_files& rf) {
  if (!ptr_still_ours(rf)) {
    const std::string& p = rf.pf->path;
    return abandon_run(rf, base_fail(base_error::process_ptr, p, reason_refused(reason_kind::replaced, p)));
  }
  if (!file_remove(rf.journal_path)) return abandon_run(rf, ptr_failure(rf.journal_path, errno));
  if (!file_sync_parent_dir(rf.journal_path)) return abandon_run(rf, ptr_failure(path_dir(rf.journal_path), errno));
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

  // Made new, never through a link: a name already there (which recovery
  // removed, so another program made it since) is not written.
  file_open_result f = file_create_new(rf.journal_path);
  if (f.fd < 0) return ptr_failure(rf.journal_path, f.error);
  rf.journal_on_disk = true;  // from here on a failure leaves a file to remove
  bool ok = file_write_at(f.fd, bytes.data(), bytes.size(), 0);
  ok = ok && file_sync(f.fd);
  int error = ok ? 0 : errno;
  if (!file_close(f.fd) && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return ptr_failure(rf.journal_path, error);
  file_identity journal_dir;
  if (!file_sync_parent_dir(rf.journal_path, &journal_dir)) return ptr_failure(path_dir(rf.journal_path), errno);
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
      base_status st = refuse_own_files(rf);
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
  base_status st = refuse_own_files(rf);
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
