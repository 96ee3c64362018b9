// Fuzz target export_recover: what a killed run left (the output's bytes
// and its journal beside the pointer file) met by the next run of
// zor2file, in-process in a scratch directory. The input's layout is
// recover_model.h's: a head, then the output's prefix and another
// program's bytes, then a base and a PTR file in the export target's
// layout. The harness lays the output out as the head says (the export's
// own bytes for the selection, some read back as zeros or changed), and
// writes the journal as the run before would have: a pending record with
// the identities of the pointer file, the output and its directory as statx
// gives them (inode number and birth time), the last_msg the pointer holds,
// the recorded length and the checksum; the head's spoil byte spoils one of
// them, or leaves the journal out, or puts a directory in its place, so
// most inputs reach recovery.
//
// The journal's bytes are written here from the record's layout (magic,
// state, the pointer's id and last_msg, the output's and its directory's
// ids, length, CRC-32), not by the tool's encoder, so a change to that
// layout must be made here too.
//
// The run prints exactly what the model says, exits with its status, leaves
// its output bytes and pointer bytes, and either the journal found untouched
// or one that no longer counts; other.txt (a file the journal may name) stays as it was; the
// run closes every descriptor it opened and lets go of the locks on the
// pointer file and the output. At exit a line on standard error says how
// many inputs reached each stage of recovery.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "recover_model.h"
#include "run_in_process.h"
#include "scratch.h"

namespace {

const char* const NAME = "SYSOP";

std::string at(const char* name) { return scratch_path(name); }

struct summary {
  unsigned long inputs = 0, journals = 0, counted = 0, replayed = 0, whole = 0, cut = 0, failed = 0;
} stats;

void print_summary() {
  std::fprintf(stderr,
               "export_recover: %lu inputs, %lu with a journal, %lu journals counted, %lu replayed "
               "(%lu found whole messages, %lu cut, %lu met a base failure)\n",
               stats.inputs, stats.journals, stats.counted, stats.replayed, stats.whole, stats.cut, stats.failed);
}

void make_scratch() {
  make_scratch_dir({"MAIL.ZID", "MAIL.ZHD", "MAIL.ZDT", "SYSOP.PTR", "SYSOP.PTR-journal", "out.txt",
                    "other.txt", "x.ctl"});
  FUZZ_CHECK(at("SYSOP.PTR-journal").size() < 80, "scratch paths fit a control file line");
  put_file(at("x.ctl"), at("MAIL") + "\n" + NAME + "\n" + at("out.txt") + "\n");
  std::atexit(print_summary);
}

// A file's identity as a journal keeps it.
struct file_id {
  uint64_t ino = 0;
  bool has_btime = false;
  int64_t btime_sec = 0;
  uint32_t btime_nsec = 0;
};

file_id id_of(const std::string& path) {
  struct statx sx {};
  file_id id;
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_INO | STATX_BTIME, &sx) != 0) return id;
  id.ino = sx.stx_ino;
  id.has_btime = (sx.stx_mask & STATX_BTIME) != 0;
  if (id.has_btime) {
    id.btime_sec = sx.stx_btime.tv_sec;
    id.btime_nsec = sx.stx_btime.tv_nsec;
  }
  return id;
}

void put_le(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i));
}

void put_id(std::string& s, const file_id& id) {
  put_le(s, id.ino, 8);
  s += char(id.has_btime ? 1 : 0);
  put_le(s, id.has_btime ? static_cast<uint64_t>(id.btime_sec) : 0, 8);
  put_le(s, id.has_btime ? id.btime_nsec : 0, 4);
}

uint32_t crc32(const std::string& s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

struct journal_fields {
  file_id ptr_id;
  uint32_t last_msg = 0;
  file_id out_id;
  file_id dir_id;
  uint64_t out_length = 0;
};

// A pending record.
std::string journal_bytes(const journal_fields& j) {
  std::string s = "ZJN2";
  s += char(1);
  put_le(s, 0, 3);
  put_id(s, j.ptr_id);
  put_le(s, j.last_msg, 4);
  put_id(s, j.out_id);
  put_id(s, j.dir_id);
  put_le(s, j.out_length, 8);
  put_le(s, crc32(s), 4);
  return s;
}


uint32_t le32_at(const std::string& s) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(uint8_t(s[i])) << (8 * i);
  return v;
}

// Whether the journal at path is a pending record naming the pointer file
// and last: one the next run would count.
bool journal_counts(const std::string& path, uint32_t last) {
  std::string b, ptr_id;
  if (!get_file(path, b) || b.size() < 87 || b.compare(0, 4, "ZJN2") != 0 || b[4] != 1) return false;
  if (crc32(b.substr(0, 83)) != le32_at(b.substr(83, 4))) return false;
  put_id(ptr_id, id_of(at("SYSOP.PTR")));
  return b.compare(8, 21, ptr_id) == 0 && le32_at(b.substr(8 + 21, 4)) == last;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool lock_free(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Lays out the files of one case; returns what the model needs to know of
// the journal, and the bytes written as the journal (when a file).
journal_setup lay_out(const recover_input& in, output_kind& kind, std::string& out, std::string& journal) {
  const export_case& c = in.base;
  put_file(at("MAIL.ZID"), c.zid);
  put_file(at("MAIL.ZHD"), c.zhd);
  put_file(at("MAIL.ZDT"), c.zdt);
  if (c.ptr) put_file(at("SYSOP.PTR"), *c.ptr);
  else unlink(at("SYSOP.PTR").c_str());

  // The pointer as the run will read it: the journal's last_msg.
  const uint32_t last = le32_at(ptr_as_read(c));
  out = left_output(in, NAME, last);
  remove_entry(at("out.txt"));
  put_file(at("other.txt"), out);
  const out_choice oc = out_choice_of(in.head);
  kind = oc == out_choice::absent ? output_kind::absent
         : oc == out_choice::directory ? output_kind::directory
                                       : output_kind::file;
  if (kind == output_kind::file) put_file(at("out.txt"), out);
  if (kind == output_kind::directory) FUZZ_CHECK(mkdir(at("out.txt").c_str(), 0755) == 0, "output directory made");

  journal_setup js;
  const std::string jpath = at("SYSOP.PTR-journal");
  remove_entry(jpath);
  journal.clear();
  const journal_spoil spoil = spoil_of(in.head);
  if (spoil == journal_spoil::absent) return js;
  js.present = true;
  if (spoil == journal_spoil::directory) {
    FUZZ_CHECK(mkdir(jpath.c_str(), 0755) == 0, "journal directory made");
    return js;
  }

  journal_fields j;
  const bool names_out = oc == out_choice::same || oc == out_choice::other_text || oc == out_choice::directory;
  // Named by identity alone: how out_path is spelled does not matter.
  j.out_id = id_of(at(names_out ? "out.txt" : "other.txt"));
  j.dir_id = id_of(scratch_path("."));
  const int64_t length = static_cast<int64_t>(in.prefix.size()) + in.head.length_delta;
  j.out_length = static_cast<uint64_t>(length < 0 ? 0 : length);
  j.ptr_id = id_of(at("SYSOP.PTR"));
  j.last_msg = last;
  js.valid = true;
  js.names_output = names_out && kind == output_kind::file;
  js.recorded_length = j.out_length;
  const bool btimes = j.out_id.has_btime && j.ptr_id.has_btime;
  switch (spoil) {
    case journal_spoil::out_inode:
      j.out_id.ino ^= 1;
      js.names_output = false;
      break;
    case journal_spoil::out_btime:
      // Without birth times, another inode stands in for one.
      if (j.out_id.has_btime) j.out_id.btime_nsec ^= 1;
      else j.out_id.ino ^= 2;
      js.names_output = false;
      break;
    case journal_spoil::ptr_inode:
      j.ptr_id.ino ^= 1;
      js.valid = false;
      break;
    case journal_spoil::last_msg:
      j.last_msg ^= in.head.param | 1u;
      js.valid = false;
      break;
    case journal_spoil::no_btime:
      // A file system that gives birth times now gave none then.
      j.out_id.has_btime = j.ptr_id.has_btime = false;
      js.valid = !btimes;
      break;
    default: break;
  }
  journal = journal_bytes(j);
  if (spoil == journal_spoil::checksum) {
    journal[journal.size() - 4 + in.head.param % 4] ^= char(1 << (in.head.param / 4 % 8));
    js.valid = false;
  } else if (spoil == journal_spoil::cut_short) {
    journal.resize(journal.size() - 1 - in.head.param % journal.size());
    js.valid = false;
  }
  put_file(jpath, journal);
  return js;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scratch_ready()) make_scratch();
  const recover_input in = split_recover_input(data, size);
  output_kind kind;
  std::string out, journal;
  const journal_setup js = lay_out(in, kind, out, journal);
  const recover_outcome want = expected_recover(in.base, NAME, at("out.txt"), kind, out, js);
  ++stats.inputs;
  stats.journals += js.present;
  stats.counted += want.counted;
  stats.replayed += want.replayed;
  stats.whole += want.whole > 0;
  stats.cut += want.cut;
  stats.failed += want.replayed && want.journal_left;

  const in_process_run run = run_zor2file_in_process();
  const int status = run.status;
  const std::string& message = run.message;
  FUZZ_CHECK(lock_free(at("SYSOP.PTR")), "PTR lock released by the run");

  FUZZ_CHECK(message == want.message || (!want.message_alt.empty() && message == want.message_alt),
             "printed message");
  FUZZ_CHECK(status == want.status, "exit status");
  std::string bytes;
  if (kind == output_kind::directory) {
    struct stat st;
    FUZZ_CHECK(stat(at("out.txt").c_str(), &st) == 0 && S_ISDIR(st.st_mode), "output directory left alone");
  } else {
    FUZZ_CHECK(exists(at("out.txt")) == want.out_exists, "output file present exactly when there was or is output");
    FUZZ_CHECK(!want.out_exists || (get_file(at("out.txt"), bytes) && bytes == want.out),
               "output bytes: kept, cut and appended as recovery and the export must");
    FUZZ_CHECK(!want.out_exists || lock_free(at("out.txt")), "output lock released by the run");
  }
  FUZZ_CHECK(get_file(at("SYSOP.PTR"), bytes) && bytes == want.ptr, "PTR bytes");
  const std::string jpath = at("SYSOP.PTR-journal");
  if (want.journal_left) {
    FUZZ_CHECK(get_file(jpath, bytes) && bytes == journal, "journal left as it was");
  } else {
    FUZZ_CHECK(!journal_counts(jpath, le32_at(want.ptr)), "no journal left that counts");
  }
  FUZZ_CHECK(get_file(at("other.txt"), bytes) && bytes == out, "a file out_path does not name is left alone");
  return 0;
}
