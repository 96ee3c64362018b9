// The power-cut model of power_cut.h: replays the seam's record up to a cut
// over the snapshot, keeping for every file its synced bytes and the
// writes and truncates since, and for every directory its synced names and
// the name changes since; then lists the variants and combines them.
//
// Invariants of the replay: an object's current bytes are its synced bytes
// with its pending operations applied in order; a directory's current names
// are its synced names with its pending changes applied in order; an inode
// maps to the latest object made with it.
#include "power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "fs_helpers.h"

namespace testing_support {

namespace {

// Collapses "//", "/./" and "/x/.." in a full path.
std::string normal_path(const std::string& path) {
  // Empty parts and "." are dropped and ".." takes back the part before it, so "/a//b/./../c"
  // gives "/a/c". A ".." at the top has nothing to take back and is ignored. The text alone
  // decides: no symbolic link is looked up.
  std::vector<std::string> parts;
  size_t from = 0;
  while (from <= path.size()) {
    size_t slash = path.find('/', from);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(from, slash - from);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    from = slash + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The path relative to root, or false when it lies outside.
bool relative_to(const std::string& root, const std::string& path, std::string& rel) {
  // root is compared as it stands, so it must be in normal form already; take_snapshot gets it
  // from realpath.
  const std::string p = normal_path(path);
  if (p == root) {
    rel.clear();
    return true;
  }
  // The slash test keeps a sibling out: with root "/t/ab", the path "/t/abc" starts with the same
  // bytes but is not inside.
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
    rel = p.substr(root.size() + 1);
    return true;
  }
  return false;
}

// "a/b" gives "a", and a name without a slash gives "", the key under which the root directory
// stands in replay::dirs.
std::string parent_of(const std::string& rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// A write or a truncate since the file's last sync; the flag says which of the other fields count.
struct pending_op {
  bool truncate = false;
  uint64_t offset = 0;  // write
  std::string bytes;    // write
  uint64_t length = 0;  // truncate
};

// Growing fills with zeros, both for a longer truncate and for a write that starts past the end: 2
// bytes written at offset 5 of a 3-byte file give 7 bytes, with bytes 3 and 4 zero.
void apply_op(std::string& file, const pending_op& op) {
  if (op.truncate) {
    file.resize(op.length, '\0');
    return;
  }
  const size_t end = op.offset + op.bytes.size();
  if (file.size() < end) file.resize(end, '\0');
  file.replace(op.offset, op.bytes.size(), op.bytes);
}

// The two byte strings are shared and constant. A change puts a new string in current instead of
// editing the old one, so synced can point to the same string after a sync without being altered
// later.
struct object_state {
  pc_bytes synced;
  std::vector<pending_op> pending;
  pc_bytes current;
};

// A name made in or removed from a directory since that directory's last sync. The name is the
// path relative to the root, and object is an index into replay::objects.
struct name_change {
  bool made = false;  // else removed
  std::string name;
  size_t object = 0;
};

// The keys are paths relative to the root, not bare names, which lets names_with merge several
// directories into one map.
struct dir_state {
  std::map<std::string, size_t> synced;  // names in this directory
  std::vector<name_change> pending;
};

// An object's id is its index in both objects and files, so the two must grow together. Ids are
// not reused: removing a name leaves its object in place.
struct replay {
  std::vector<pc_object> objects;
  std::vector<object_state> files;
  std::map<std::string, dir_state> dirs;  // by relative path
  std::map<std::string, size_t> names;    // current, every directory
  std::map<uint64_t, size_t> by_ino;
};

// The snapshot counts as fully synced. Ids follow the order of the snapshot's map and then of the
// create records, so replays of the same log to different cuts give an object the same id.
replay start(const pc_snapshot& before) {
  replay r;
  // The lookup alone makes the entry, so a directory without files is known too.
  for (const auto& d : before.dirs) r.dirs[d];
  for (const auto& [name, f] : before.files) {
    const size_t id = r.objects.size();
    r.objects.push_back({name, f.ino, 0});
    const pc_bytes bytes = std::make_shared<const std::string>(f.bytes);
    r.files.push_back({bytes, {}, bytes});
    r.dirs[parent_of(name)].synced[name] = id;
    r.names[name] = id;
    r.by_ino[f.ino] = id;
  }
  return r;
}

// Applies one record. Paths outside the root and inodes that no object is known for are passed
// over, so a log may hold records of unrelated files.
void step(replay& r, const pc_snapshot& before, const pc_record& rec) {
  std::string rel;
  if (!relative_to(before.root, rec.path, rel)) return;
  auto object = [&](size_t& id) {
    auto it = r.by_ino.find(rec.ino);
    if (it == r.by_ino.end()) return false;
    id = it->second;
    return true;
  };
  size_t id = 0;
  switch (rec.kind) {
    case pc_kind::write:
    case pc_kind::truncate: {
      if (!object(id)) return;
      pending_op op;
      op.truncate = rec.kind == pc_kind::truncate;
      op.offset = rec.offset;
      op.bytes = rec.bytes;
      op.length = rec.length;
      // A copy is changed, since the current string may also be the synced one.
      std::string now = *r.files[id].current;
      apply_op(now, op);
      r.files[id].current = std::make_shared<const std::string>(std::move(now));
      r.files[id].pending.push_back(std::move(op));
      return;
    }
    case pc_kind::sync:
      // Syncing a directory settles the names directly in it, in the order they changed, and no
      // file's bytes. Syncing a file, below, settles its bytes but not its name: a new file can
      // still vanish until its parent directory is synced.
      if (rec.directory) {
        dir_state& d = r.dirs[rel];
        for (const auto& c : d.pending) {
          if (c.made)
            d.synced[c.name] = c.object;
          else
            d.synced.erase(c.name);
        }
        d.pending.clear();
      } else if (object(id)) {
        r.files[id].synced = r.files[id].current;
        r.files[id].pending.clear();
      }
      return;
    case pc_kind::create:
      // The new object starts with empty synced bytes, so a cut that keeps its name but none of
      // its writes leaves an empty file.
      id = r.objects.size();
      r.objects.push_back({rel, rec.ino, rec.op});
      {
        const pc_bytes empty = std::make_shared<const std::string>();
        r.files.push_back({empty, {}, empty});
      }
      // An inode number used again now leads to the new object; later writes and syncs must not
      // reach the old one.
      r.by_ino[rec.ino] = id;
      r.names[rel] = id;
      r.dirs[parent_of(rel)].pending.push_back({true, rel, id});
      return;
    case pc_kind::remove: {
      auto it = r.names.find(rel);
      if (it == r.names.end()) return;  // gone already, or a directory
      // Only the name goes. The object and its inode entry stay, because a descriptor still open
      // may write to it, and a cut before the directory's sync can bring the name back.
      r.dirs[parent_of(rel)].pending.push_back({false, rel, it->second});
      r.names.erase(it);
      return;
    }
  }
}

// Two independent 64-bit hashes of some bytes (FNV-1a with two bases).
struct digest {
  uint64_t a = 0xcbf29ce484222325ull;
  uint64_t b = 0x84222325cbf29ce4ull;
  void add(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < n; ++i) {
      a = (a ^ p[i]) * 0x100000001b3ull;
      b = (b ^ p[i]) * 0x100000001b3ull;
      // The extra mixing makes b follow another rule than a, not just another starting value.
      b ^= b >> 29;
    }
  }
  // Hashes the number's bytes as they lie in memory, so digests are comparable only between
  // machines of the same byte order.
  void add(uint64_t v) { add(&v, sizeof v); }
  void add(const std::string& text) {
    // The length goes first, so that "ab" then "c" and "a" then "bc" give different digests.
    add(text.size());
    add(text.data(), text.size());
  }
  bool operator<(const digest& o) const { return a != o.a ? a < o.a : b < o.b; }
  bool operator==(const digest& o) const { return a == o.a && b == o.b; }
};

digest digest_of(const std::string& bytes) {
  digest d;
  d.add(bytes);
  return d;
}

// One possible content of a file after the cut. The hash stays at its starting value until the
// last loop of file_variants fills it in.
struct variant {
  pc_bytes bytes;
  digest hash;
  std::string what;
};

// Which bytes of a file the ops wrote (a truncate forgets those it cuts).
std::vector<bool> written_by(const std::vector<pending_op>& ops) {
  std::vector<bool> written;
  for (const auto& op : ops) {
    if (op.truncate) {
      // Bytes added by a growing truncate count as not written: after 10 bytes at offset 0, a
      // truncate to 4 and one to 8, only bytes 0-3 are marked.
      written.resize(op.length, false);
      continue;
    }
    const size_t end = op.offset + op.bytes.size();
    if (written.size() < end) written.resize(end, false);
    std::fill(written.begin() + static_cast<long>(op.offset), written.begin() + static_cast<long>(end), true);
  }
  return written;
}

// Every variant of one file (power_cut.h), each distinct once.
std::vector<variant> file_variants(const object_state& f) {
  std::vector<variant> all;
  // The synced content must come first: add_states takes front() as the file with nothing kept.
  // The removal of duplicates below keeps the earliest of equals, so it stays in front.
  all.push_back({f.synced, {}, "none"});
  const std::string& synced = *f.synced;
  auto keep = [&](std::string bytes, std::string what) {
    all.push_back({std::make_shared<const std::string>(std::move(bytes)), {}, std::move(what)});
  };
  // The unsynced bytes of the given pages of a kept prefix read back as
  // zeros; bytes that lay there at the last sync stay as they were.
  auto zero_pages = [&](const std::string& bytes, const std::vector<bool>& written, uint64_t first, uint64_t last,
                        const std::string& what) {
    std::string zeroed = bytes;
    bool any = false;
    // written is no longer than bytes, as both went through the same operations, so the index
    // stays inside zeroed.
    for (uint64_t pos = first * PC_PAGE_SIZE; pos < written.size() && pos < (last + 1) * PC_PAGE_SIZE; ++pos) {
      if (!written[pos]) continue;
      any = true;
      // With 100 synced bytes and 50 written at offset 80, bytes 80-99 go back to their synced
      // values and 100-129 become zeros.
      zeroed[pos] = pos < synced.size() ? synced[pos] : '\0';
    }
    // Where no written byte lies in these pages the result would equal the prefix itself.
    if (any) keep(std::move(zeroed), what);
  };
  // A kept prefix (the ops given, the last one perhaps cut short) as it
  // stands, with each of its pages read as zeros in turn, and with every
  // page of each of its writes that spans several read as zeros at once.
  auto prefix = [&](const std::vector<pending_op>& ops, const std::string& bytes, const std::string& what,
                    bool whole) {
    // The full set of changes gives f.current, so its string is shared instead of copied.
    if (whole)
      all.push_back({f.current, {}, what});
    else
      keep(bytes, what);
    const std::vector<bool> written = written_by(ops);
    for (uint64_t page = 0; page * PC_PAGE_SIZE < written.size(); ++page)
      zero_pages(bytes, written, page, page, what + ", page " + std::to_string(page) + " read as zeros");
    for (size_t i = 0; i < ops.size(); ++i) {
      const pending_op& op = ops[i];
      // An empty write has no last byte; at offset 0 the subtraction below would wrap around.
      if (op.truncate || op.bytes.empty()) continue;
      const uint64_t first = op.offset / PC_PAGE_SIZE, last = (op.offset + op.bytes.size() - 1) / PC_PAGE_SIZE;
      // A write within one page is covered by the page loop above.
      if (last > first)
        zero_pages(bytes, written, first, last,
                   what + ", pages " + std::to_string(first) + "-" + std::to_string(last) + " of change " +
                       std::to_string(i + 1) + " read as zeros");
    }
  };
  const size_t m = f.pending.size();
  // At the start of each round, kept is the synced content with the changes before i applied, and
  // ops lists those same changes.
  std::string kept = synced;
  std::vector<pending_op> ops;
  for (size_t i = 0; i < m; ++i) {
    const pending_op& op = f.pending[i];
    if (!op.truncate) {
      const uint64_t end = op.offset + op.bytes.size();
      // Cuts fall on the page boundaries strictly inside the write. If pages were 4096 bytes,
      // 10000 bytes at offset 1000 would be cut at 4096 and 8192, keeping 3096 and 7192 of them; a
      // write ending on a boundary is not cut there.
      for (uint64_t b = (op.offset / PC_PAGE_SIZE + 1) * PC_PAGE_SIZE; b < end; b += PC_PAGE_SIZE) {
        std::string part = kept;
        pending_op cut = op;
        cut.bytes.resize(b - op.offset);
        apply_op(part, cut);
        // The shortened write stands in the list only for this call, so that prefix marks just the
        // bytes that were kept; it must be gone before the whole change is added.
        ops.push_back(cut);
        prefix(ops, part, "change " + std::to_string(i + 1) + " kept to byte " + std::to_string(b), false);
        ops.pop_back();
      }
    }
    apply_op(kept, op);
    ops.push_back(op);
    prefix(ops, kept, i + 1 == m ? "all" : "changes 1-" + std::to_string(i + 1), i + 1 == m);
  }
  std::vector<variant> distinct;
  for (auto& v : all) {
    v.hash = digest_of(*v.bytes);
    bool seen = false;
    // The hash rules out most pairs cheaply, and the byte comparison makes sure that a collision
    // does not drop a variant.
    for (const auto& d : distinct) seen = seen || (d.hash == v.hash && *d.bytes == *v.bytes);
    if (!seen) distinct.push_back(std::move(v));
  }
  return distinct;
}

// One possible set of names over the whole tree, each with the id of the object it leads to.
struct name_choice {
  std::map<std::string, size_t> names;
  std::string what;
};

// The names when dir has kept its first prefix changes and the other directories have kept either
// their full list of changes or none of it.
std::map<std::string, size_t> names_with(const replay& r, const std::string& dir, size_t prefix,
                                         bool others_at_all) {
  std::map<std::string, size_t> names;
  for (const auto& [path, d] : r.dirs) {
    std::map<std::string, size_t> here = d.synced;
    const size_t keep = path == dir ? prefix : others_at_all ? d.pending.size() : 0;
    for (size_t i = 0; i < keep; ++i) {
      const name_change& c = d.pending[i];
      if (c.made)
        here[c.name] = c.object;
      else
        here.erase(c.name);
    }
    names.insert(here.begin(), here.end());
  }
  return names;
}

// For each directory with unsynced changes, each count of them kept from none to the full list,
// with the other directories complete. Directories with 2 and 1 changes give 3 + 2 choices, and
// the synced names make 6. Some choices can be equal; emit in add_states drops the repeats.
std::vector<name_choice> name_choices(const replay& r) {
  std::vector<name_choice> choices;
  size_t unsynced_dirs = 0;
  for (const auto& [path, d] : r.dirs) {
    if (d.pending.empty()) continue;
    ++unsynced_dirs;
    const std::string label = path.empty() ? "." : path;
    for (size_t p = 0; p <= d.pending.size(); ++p)
      choices.push_back({names_with(r, path, p, true), "names of " + label + ": " + std::to_string(p) +
                                                           " of " + std::to_string(d.pending.size()) +
                                                           " changes"});
  }
  // "\n" stands for no directory, so the last argument decides for the whole tree. With exactly
  // one unsynced directory its choice of 0 changes is already this one; with none, this is the
  // only choice.
  if (unsynced_dirs != 1) choices.push_back({names_with(r, "\n", 0, unsynced_dirs == 0), "names as synced"});
  return choices;
}

// What every table keeps while it is made: the states met so far (by
// digest), and which of them this table holds.
struct table_maker {
  pc_table table;
  std::set<digest> seen;
  // Of the distinct states, numbered from 0, the table keeps those whose number modulo parts is
  // part; parts must not be 0.
  size_t part = 0, parts = 1;
  size_t limit = PC_PRODUCT_LIMIT;
  // Taken over the label of each distinct state, kept or not, so tables for different parts of the
  // same input get the same value.
  digest shape;
};

// Adds the states possible after a cut at k: each choice of names joined with variants of the
// files it names. If the combinations over the choices together stay within the limit they are
// listed in full; otherwise one file varies at a time.
void add_states(table_maker& tm, const replay& r, long k) {
  const size_t n = r.files.size();
  std::vector<std::vector<variant>> variants(n);
  std::vector<variant> at_all(n);
  for (size_t id = 0; id < n; ++id) {
    const object_state& f = r.files[id];
    variants[id] = file_variants(f);
    // Equal pointers mean nothing has changed since the last sync, so the hash already made for
    // the synced variant serves again.
    at_all[id] = {f.current, f.current == f.synced ? variants[id].front().hash : digest_of(*f.current),
                  "all"};
  }
  const std::vector<name_choice> choices = name_choices(r);
  std::vector<std::vector<size_t>> present(choices.size());
  size_t product = 0;
  for (size_t c = 0; c < choices.size(); ++c) {
    size_t states = 1;
    for (const auto& [name, id] : choices[c].names) {
      if (std::find(present[c].begin(), present[c].end(), id) != present[c].end()) continue;
      present[c].push_back(id);
      // Anything over the limit is held at limit + 1, which keeps the running product from growing
      // without bound: with a limit of 100, 60 * 3 becomes 101 and still reads as too many.
      states = std::min(states * variants[id].size(), tm.limit + 1);
    }
    product = std::min(product + states, tm.limit + 1);
  }
  const bool whole_product = product <= tm.limit;

  // Indexed by object id. Only the entries of the objects present in the current choice are set
  // before emit reads them.
  std::vector<const variant*> pick(n, nullptr);
  for (size_t c = 0; c < choices.size(); ++c) {
    const name_choice& choice = choices[c];
    auto emit = [&](const std::string& how) {
      digest d;
      pc_state s;
      s.cut_after = k;
      for (const auto& [name, id] : choice.names) {
        d.add(name);
        d.add(uint64_t{id});
        d.add(pick[id]->hash.a);
        d.add(pick[id]->hash.b);
        s.files.push_back({name, id, pick[id]->bytes});
      }
      // The digest leaves out the cut and the label, so a state already met at an earlier cut of
      // this table is not listed again. The object id is part of it: equal bytes in another object
      // make another state.
      if (!tm.seen.insert(d).second) return;
      s.what = "cut after operation " + std::to_string(k) + "; " + choice.what + how;
      // This comes before the choice by part, or the shape would differ between parts.
      tm.shape.add(s.what);
      // With parts 4 and part 1, states 1, 5, 9 and so on are kept; the others are still counted.
      if (tm.table.distinct++ % tm.parts == tm.part) tm.table.states.push_back(std::move(s));
    };
    const std::vector<size_t>& ids = present[c];
    if (whole_product) {
      // Every combination: a counter with one digit per file.
      std::vector<size_t> digit(ids.size(), 0);
      // With no files the body runs once and emits the bare set of names.
      for (;;) {
        std::string how;
        for (size_t j = 0; j < ids.size(); ++j) {
          pick[ids[j]] = &variants[ids[j]][digit[j]];
          if (variants[ids[j]].size() > 1) how += "; " + r.objects[ids[j]].name + ": " + pick[ids[j]]->what;
        }
        emit(how.empty() ? "; every file as synced" : how);
        // Adds one with carry, the first file turning fastest: sizes 2 and 3 go (0,0), (1,0),
        // (0,1), (1,1), (0,2), (1,2). A carry out of the last digit ends the loop.
        size_t j = 0;
        while (j < ids.size() && ++digit[j] == variants[ids[j]].size()) digit[j++] = 0;
        if (j == ids.size()) break;
      }
      continue;
    }
    // The loops below go over files and would give nothing for a choice that names none.
    if (ids.empty()) emit("");
    // Each file runs through its variants while the others stay synced, then again while the
    // others are current. Three files of 5 variants take 2 * 3 * 5 = 30 calls instead of 125
    // combinations; repeated states fall out in emit.
    for (const bool others_all : {false, true}) {
      for (size_t varied : ids) {
        for (const variant& v : variants[varied]) {
          for (size_t id : ids)
            pick[id] = id == varied ? &v : others_all ? &at_all[id] : &variants[id].front();
          emit(std::string("; other files at ") + (others_all ? "all" : "none") + "; " +
               r.objects[varied].name + ": " + v.what);
        }
      }
    }
  }
}

replay replay_to(const pc_snapshot& before, const std::vector<pc_record>& log, long k) {
  replay r = start(before);
  for (const auto& rec : log)
    if (rec.op <= k) step(r, before, rec);
  return r;
}

// Replays the whole log, whatever the cut, so that the object list covers the ids of states from
// any cut within it.
void fill_objects(pc_table& t, const pc_snapshot& before, const std::vector<pc_record>& log) {
  replay end = replay_to(before, log, LONG_MAX);
  t.objects = end.objects;
  t.final_names = end.names;
}

}  // namespace

// A record is a line of operation number, kind, the kind's own fields and the path. A write's
// bytes follow its line and end with a newline: "3 write 77 0 5 /d/f" and then "hello" is
// operation 3 writing 5 bytes at offset 0 of inode 77. Anything malformed throws.
std::vector<pc_record> parse_power_log(const std::string& text) {
  std::vector<pc_record> log;
  size_t at = 0;
  auto bad = [&](const std::string& why) {
    throw std::runtime_error("power log at byte " + std::to_string(at) + ": " + why);
  };
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) bad("unterminated record");
    const std::string line = text.substr(at, nl - at);
    // From here on the position is past the line, where a write's bytes begin.
    at = nl + 1;
    // Fields split off the front; the path is the rest of the line.
    size_t pos = 0;
    auto field = [&]() {
      const size_t space = line.find(' ', pos);
      if (space == std::string::npos) bad("short record '" + line + "'");
      std::string f = line.substr(pos, space - pos);
      pos = space + 1;
      return f;
    };
    auto number = [&]() {
      const std::string f = field();
      char* end = nullptr;
      const unsigned long long v = std::strtoull(f.c_str(), &end, 10);
      // The end pointer alone would let an empty field pass as 0.
      if (f.empty() || *end) bad("bad number '" + f + "'");
      return static_cast<uint64_t>(v);
    };
    pc_record r;
    r.op = static_cast<long>(number());
    const std::string kind = field();
    if (kind == "write") {
      r.kind = pc_kind::write;
      r.ino = number();
      r.offset = number();
      const uint64_t n = number();
      // The length is tested first, so the newline is looked up only inside the text.
      if (at + n + 1 > text.size() || text[at + n] != '\n') bad("write bytes cut short");
      r.bytes = text.substr(at, n);
      // Skipping by count, not by searching for a newline, lets the written bytes hold newlines
      // themselves.
      at += n + 1;
    } else if (kind == "truncate") {
      r.kind = pc_kind::truncate;
      r.ino = number();
      r.length = number();
    } else if (kind == "sync") {
      r.kind = pc_kind::sync;
      r.ino = number();
      const std::string fd = field();
      if (fd != "f" && fd != "d") bad("sync of '" + fd + "'");
      r.directory = fd == "d";
    } else if (kind == "create") {
      r.kind = pc_kind::create;
      r.ino = number();
    } else if (kind == "remove") {
      r.kind = pc_kind::remove;
    } else {
      bad("unknown record '" + kind + "'");
    }
    // What is left after the last field, so a path may contain spaces.
    r.path = line.substr(pos);
    if (r.path.empty()) bad("no path");
    log.push_back(std::move(r));
  }
  return log;
}

// Reads the tree as it stands before the logged run. The inode numbers are what ties later write
// and sync records to these files, so the files must not be replaced between the snapshot and the
// run.
pc_snapshot take_snapshot(const std::string& root) {
  pc_snapshot s;
  char buf[PATH_MAX];
  if (!realpath(root.c_str(), buf)) throw std::runtime_error("no directory " + root);
  s.root = buf;
  // The walk does not report the root itself, so it is added by hand under its empty relative
  // path.
  s.dirs.insert("");
  for (const auto& e : std::filesystem::recursive_directory_iterator(s.root)) {
    std::string rel;
    if (!relative_to(s.root, e.path().string(), rel)) continue;
    if (e.is_directory()) {
      s.dirs.insert(rel);
    } else if (e.is_regular_file()) {
      struct stat st;
      if (::stat(e.path().c_str(), &st) != 0) throw std::runtime_error("cannot stat " + e.path().string());
      s.files[rel] = {read_file(e.path().string()), static_cast<uint64_t>(st.st_ino)};
    }
  }
  return s;
}

// The states of the single cut after operation k, undivided; duplicates are dropped within this
// cut only.
pc_table power_cut_states(const pc_snapshot& before, const std::vector<pc_record>& log, long k,
                          size_t product_limit) {
  table_maker tm;
  tm.limit = product_limit;
  fill_objects(tm.table, before, log);
  add_states(tm, replay_to(before, log, k), k);
  tm.table.cuts.push_back(k);
  tm.table.shape = tm.shape.a;
  return tm.table;
}

namespace {

// Replays the log once, adding the states at first_cut and after each later operation. Each part
// goes through the same full enumeration and differs only in which states it stores.
pc_table table_of_cuts(const pc_snapshot& before, const std::vector<pc_record>& log, long first_cut,
                       size_t part, size_t parts, size_t product_limit) {
  table_maker tm;
  tm.limit = product_limit;
  tm.part = part;
  tm.parts = parts;
  fill_objects(tm.table, before, log);
  replay r = start(before);
  size_t i = 0;
  // Stops at the first later record, so the log must be in order of operation number.
  for (; i < log.size() && log[i].op <= first_cut; ++i) step(r, before, log[i]);
  add_states(tm, r, first_cut);
  tm.table.cuts.push_back(first_cut);
  for (; i < log.size(); ++i) {
    step(r, before, log[i]);
    // Records of one operation (a write's several calls) are one cut.
    if (i + 1 < log.size() && log[i + 1].op == log[i].op) continue;
    add_states(tm, r, log[i].op);
    tm.table.cuts.push_back(log[i].op);
  }
  tm.table.shape = tm.shape.a;
  return tm.table;
}

}  // namespace

// Cuts from 0 on, that is, starting with the untouched snapshot when operations are numbered from
// 1. Calls with the same parts and each part from 0 to parts - 1 divide the distinct states among
// them.
pc_table power_cut_table(const pc_snapshot& before, const std::vector<pc_record>& log, size_t part,
                         size_t parts, size_t product_limit) {
  return table_of_cuts(before, log, 0, part, parts, product_limit);
}

// Operations up to first_cut are replayed but get no cuts of their own; the table is not divided.
pc_table power_cut_table_from(const pc_snapshot& before, const std::vector<pc_record>& log, long first_cut,
                              size_t product_limit) {
  return table_of_cuts(before, log, first_cut, 0, 1, product_limit);
}

// Shifts the second log's numbers so that both read as one run: with ops_before 40, its operation
// 1 becomes 41. ops_before must be no less than the last number in first, or the order that
// table_of_cuts relies on is lost.
std::vector<pc_record> join_power_logs(std::vector<pc_record> first, const std::vector<pc_record>& next,
                                       long ops_before) {
  for (pc_record r : next) {
    r.op += ops_before;
    first.push_back(std::move(r));
  }
  return first;
}

// Builds the state in dir. linked maps an object id to an existing file whose inode that object is
// to have: the name becomes a hard link to it, and its bytes are then overwritten, which also
// changes what the other path reads.
void materialize(const pc_state& state, const pc_snapshot& before, const std::string& dir,
                 const std::map<size_t, std::string>& linked) {
  for (const auto& d : before.dirs)
    if (!d.empty()) std::filesystem::create_directories(dir + "/" + d);
  for (const auto& e : state.files) {
    const std::string path = dir + "/" + e.name;
    auto it = linked.find(e.object);
    if (it == linked.end()) {
      write_file(path, *e.bytes);
      continue;
    }
    // Linking fails if the name exists already, so files of an earlier state have to be cleared
    // from dir first.
    if (::link(it->second.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    size_t done = 0;
    while (done < e.bytes->size()) {
      // A write may take fewer bytes than asked, so the loop goes on from where it stopped.
      const ssize_t n = ::write(fd, e.bytes->data() + done, e.bytes->size() - done);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

void clear_files_keep_dirs(const std::string& dir) {
  // The paths are gathered before any is removed, since the iterator need not cope with a tree
  // that changes under it. A link to a directory counts as a file here: the link is removed and
  // its target stays.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (!e.is_directory() || e.is_symlink()) files.push_back(e.path());
  for (const auto& f : files) std::filesystem::remove(f);
}

}  // namespace testing_support
