// The journal's record and its file (see journal.h).
#include "journal.h"

#include <array>
#include <cerrno>

namespace {

// Turns a journal record into a fixed 87-byte image and back, and keeps that image at offset 0 of
// one file. Encoding ends with a checksum that decoding verifies, so a half-written image is
// reported as no record instead of being used. Opening fills a journal_file with the descriptor
// and what was learned about the name, and writing consults that state to choose between
// overwriting in place and making the file anew.
constexpr char JOURNAL_MAGIC[4] = {'Z', 'J', 'N', '2'};
constexpr size_t ID_SIZE = 8 + 1 + 8 + 4;

void put_u(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

uint64_t get_u(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Goes from the last byte down, so the first ends lowest: 34 12 (hex) gives 0x12, then 0x1234.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void put_id(std::string& s, const journal_file_id& id) {
  put_u(s, id.ino, 8);
  put_u(s, id.has_btime ? 1 : 0, 1);
  put_u(s, static_cast<uint64_t>(id.btime_sec), 8);
  put_u(s, id.btime_nsec, 4);
}

journal_file_id get_id(const uint8_t* b) {
  journal_file_id id;
  id.ino = get_u(b, 8);
  id.has_btime = b[8] != 0;
  id.btime_sec = static_cast<int64_t>(get_u(b + 9, 8));
  id.btime_nsec = static_cast<uint32_t>(get_u(b + 17, 4));
  return id;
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

}  // namespace

uint32_t crc32_of(const void* data, size_t n, uint32_t crc) {
  static const std::array<uint32_t, 256> table = make_crc_table();
  const auto* p = static_cast<const uint8_t*>(data);
  // Inverted on entry and on return, so passing an earlier result as crc continues that checksum
  // over the next block.
  crc = ~crc;
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

journal_file_id journal_id_of(const file_identity& id) {
  journal_file_id j;
  // A failed stat yields the all-zero identity.
  if (!id.ok) return j;
  j.ino = id.ino;
  j.has_btime = id.has_btime;
  j.btime_sec = id.has_btime ? id.btime_sec : 0;
  j.btime_nsec = id.has_btime ? id.btime_nsec : 0;
  return j;
}

bool journal_id_is(const journal_file_id& rec, const file_identity& now) {
  // A failed stat matches nothing, and gaining or losing a birth time counts as a different file
  // even when the inode number agrees.
  if (!now.ok || now.ino != rec.ino || now.has_btime != rec.has_btime) return false;
  // Inode numbers can be reused; the birth time tells the new file from the old where there is
  // one.
  return !rec.has_btime || (now.btime_sec == rec.btime_sec && now.btime_nsec == rec.btime_nsec);
}

std::string encode_journal(const journal_rec& r) {
  std::string s(JOURNAL_MAGIC, sizeof JOURNAL_MAGIC);
  put_u(s, static_cast<uint8_t>(r.state), 1);
  // Fills offsets 5 to 7, so that ptr_id starts at 8, where decode_journal begins reading.
  put_u(s, 0, 3);
  put_id(s, r.ptr_id);
  put_u(s, r.last_msg, 4);
  put_id(s, r.out_id);
  put_id(s, r.dir_id);
  put_u(s, r.out_length, 8);
  // The checksum is computed before put_u appends to s, so it covers the 83 bytes so far and not
  // itself.
  put_u(s, crc32_of(s.data(), s.size()), 4);
  return s;
}

bool decode_journal(const std::string& bytes, journal_rec& r) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  // The size test comes first because the later reads index up to byte 86; bytes past the record
  // are ignored.
  if (bytes.size() < JOURNAL_SIZE || bytes.compare(0, 4, JOURNAL_MAGIC, 4) != 0) return false;
  if (crc32_of(b, JOURNAL_SIZE - 4) != get_u(b + JOURNAL_SIZE - 4, 4)) return false;
  // Checked before the cast and before r is touched, so a refused record leaves r as it was.
  if (b[4] != static_cast<uint8_t>(journal_state::pending) && b[4] != static_cast<uint8_t>(journal_state::settled))
    return false;
  r.state = static_cast<journal_state>(b[4]);
  size_t at = 8;
  r.ptr_id = get_id(b + at);
  at += ID_SIZE;
  r.last_msg = static_cast<uint32_t>(get_u(b + at, 4));
  at += 4;
  r.out_id = get_id(b + at);
  at += ID_SIZE;
  r.dir_id = get_id(b + at);
  at += ID_SIZE;
  r.out_length = get_u(b + at, 8);
  return true;
}

std::string journal_path_for(const std::string& ptr_path) { return ptr_path + "-journal"; }

journal_found open_journal(journal_file& jf, journal_rec& r, int& error) {
  error = 0;
  const file_identity name = file_stat_name(jf.path);
  if (!name.ok) {
    error = name.error;
    return name.error == ENOENT ? journal_found::none : journal_found::unreadable;
  }
  // A link is never followed, and anything but a regular file (a FIFO would
  // block the open) is not a journal.
  jf.seen = true;
  if (name.link || !name.regular) return journal_found::not_a_file;
  file_open_result f = file_open_regular(jf.path, file_access::read_write, false);
  jf.read_only = false;
  // Only a refusal of write access is retried read-only; other errors would not be cured by it.
  if (f.fd < 0 && (f.error == EACCES || f.error == EPERM || f.error == EROFS)) {
    f = file_open_regular(jf.path, file_access::read_only, false);
    jf.read_only = true;
  }
  if (f.fd < 0) {
    error = f.error;
    if (f.error == ENOENT) return journal_found::none;
    return f.not_regular || f.error == ELOOP ? journal_found::not_a_file : journal_found::unreadable;
  }
  jf.fd = f.fd;
  jf.id = file_stat_fd(f.fd);
  std::string bytes(JOURNAL_SIZE, '\0');
  const ssize_t got = file_read_at(f.fd, bytes.data(), bytes.size(), 0);
  if (got < 0 || !jf.id.ok) {
    // errno is taken before close_journal, whose close may overwrite it.
    error = got < 0 ? errno : jf.id.error;
    close_journal(jf);
    return journal_found::unreadable;
  }
  bytes.resize(static_cast<size_t>(got));
  // The descriptor stays open and name_durable is not set, so a later write goes in place and
  // syncs the directory as well.
  if (!decode_journal(bytes, r)) return journal_found::no_record;
  jf.name_durable = true;
  return journal_found::record;
}

bool write_journal_record(journal_file& jf, const journal_rec& r, file_identity& dir, std::string& failed_path) {
  const std::string bytes = encode_journal(r);
  failed_path = jf.path;
  dir = {};
  if (jf.fd >= 0 && !jf.read_only) {
    if (!file_write_at(jf.fd, bytes.data(), bytes.size(), 0) || !file_sync(jf.fd)) return false;
    if (jf.name_durable) return true;
  } else {
    // Made anew: the name there (a read-only journal, a link, not a file)
    // is removed first, and a name there by then is another program's.
    close_journal(jf);
    if (jf.seen && !file_remove(jf.path)) return false;
    jf.seen = true;
    file_open_result f = file_create_new(jf.path);
    if (f.fd < 0) {
      // The caller reads errno, while this call reports its error in f.
      errno = f.error;
      return false;
    }
    jf.fd = f.fd;
    jf.read_only = false;
    jf.id = file_stat_fd(f.fd);
    if (!file_write_at(jf.fd, bytes.data(), bytes.size(), 0) || !file_sync(jf.fd)) return false;
  }
  // From here a failure concerns the directory, no longer the journal itself.
  failed_path = path_dir(jf.path);
  if (!file_sync_parent_dir(jf.path, &dir)) return false;
  jf.name_durable = true;
  return true;
}

void close_journal(journal_file& jf) {
  (void)file_close(jf.fd);
  // Sends a later write_journal_record down the path that makes the file anew.
  jf.fd = -1;
}
