// The journal record's bytes and its file (see journal.h).
#include "journal.h"

#include <array>
#include <cerrno>

namespace {

constexpr char JOURNAL_MAGIC[4] = {'Z', 'J', 'N', '1'};
// An id always takes 21 bytes: inode at 0, birth-time flag at 8, seconds at 9, nanoseconds at 17.
// put_id and get_id must agree on these offsets.
constexpr size_t ID_SIZE = 8 + 1 + 8 + 4;
// magic, out id, out length, ptr id, last_msg, two path lengths, checksum.
constexpr size_t JOURNAL_FIXED = 4 + ID_SIZE + 8 + ID_SIZE + 4 + 2 + 2 + 4;
// The path lengths are stored in 16 bits, so each path adds at most 65535 bytes to the 66 fixed
// ones: 131136 in all.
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

// Appends the low bytes of v, lowest first, so v must fit: 258 in two bytes is stored as 2, 1.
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

}  // namespace

// The inversions on entry and return cancel between calls, so passing an earlier result as crc
// continues that checksum over the next block.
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
  // Without a birth time the fields are zeroed, so the stored bytes don't depend on what id holds
  // there.
  j.btime_sec = id.has_btime ? id.btime_sec : 0;
  j.btime_nsec = id.has_btime ? id.btime_nsec : 0;
  return j;
}

bool journal_id_names(const journal_file_id& rec, const std::string& recorded_path, const file_identity& now,
                      const std::string& now_path) {
  // A birth time on one side only counts as a different file, even when the inode numbers agree.
  if (!now.ok || now.ino != rec.ino || now.has_btime != rec.has_btime) return false;
  // With a birth time the path is not compared, so a renamed file still matches.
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
  // The checksum is computed before put_u appends, so it covers everything but itself.
  put_u(s, crc32_of(s.data(), s.size()), 4);
  return s;
}

bool decode_journal(const std::string& bytes, journal_rec& r) {
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  // The length test comes first: it keeps n - 4 from wrapping and the fixed-offset reads inside
  // the buffer.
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
  // Proves that the second length field lies inside the bytes before it is read. From here on a
  // false return leaves r partly filled.
  if (at + out_len + 2 + 4 > n) return false;
  r.out_path.assign(bytes, at, out_len);
  at += out_len;
  const size_t ptr_len = get_le16(b + at);
  at += 2;
  // Equality also refuses trailing bytes. With paths of 7 and 9 bytes, n is 82 and at is 69 here:
  // 69 + 9 + 4 = 82.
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
  // The name can vanish between the stat and the open, which still counts as no journal.
  if (f.fd < 0) return f.error == ENOENT ? journal_found::none : journal_found::unusable;
  // The spare byte exposes a file that grew past the limit after the stat: 131137 bytes can't
  // satisfy the decoder's exact length test.
  std::string bytes(JOURNAL_MAX + 1, '\0');
  const ssize_t got = file_read(f.fd, bytes.data(), bytes.size());
  (void)file_close(f.fd);
  if (got < 0) return journal_found::unusable;
  bytes.resize(static_cast<size_t>(got));
  return decode_journal(bytes, r) ? journal_found::record : journal_found::unusable;
}

journal_create_result create_journal(const std::string& path, const std::string& bytes, file_identity& dir) {
  // Made new, never through a link: a name already there (which recovery
  // removed, so another program made it since) is not written.
  file_open_result f = file_create_new(path);
  if (f.fd < 0) return {journal_create::refused, f.error};
  bool ok = file_write_at(f.fd, bytes.data(), bytes.size(), 0);
  ok = ok && file_sync(f.fd);
  // errno is saved before the close, which could overwrite it; a close error is reported only when
  // the write and sync succeeded.
  int error = ok ? 0 : errno;
  if (!file_close(f.fd) && ok) {
    ok = false;
    error = errno;
  }
  if (!ok) return {journal_create::file_failed, error};
  // The new name is durable only once its directory is synced, so this follows the sync of the
  // contents. On failure here the file still exists.
  if (!file_sync_parent_dir(path, &dir)) return {journal_create::dir_failed, errno};
  return {journal_create::durable, 0};
}

journal_removal remove_journal_file(const std::string& path) {
  if (!file_remove(path)) return journal_removal::not_removed;
  // Until the directory is synced, a crash could bring the removed name back, so this case is
  // reported apart from a failed removal.
  if (!file_sync_parent_dir(path)) return journal_removal::dir_not_synced;
  return journal_removal::done;
}
