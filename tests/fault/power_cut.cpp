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
#include <stdexcept>

#include "fs_helpers.h"

namespace testing_support {

namespace {

// Collapses "//", "/./" and "/x/.." in a full path.
std::string normal_path(const std::string& path) {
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
  const std::string p = normal_path(path);
  if (p == root) {
    rel.clear();
    return true;
  }
  if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
    rel = p.substr(root.size() + 1);
    return true;
  }
  return false;
}

std::string parent_of(const std::string& rel) {
  const size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

struct pending_op {
  bool truncate = false;
  uint64_t offset = 0;  // write
  std::string bytes;    // write
  uint64_t length = 0;  // truncate
};

void apply_op(std::string& file, const pending_op& op) {
  if (op.truncate) {
    file.resize(op.length, '\0');
    return;
  }
  const size_t end = op.offset + op.bytes.size();
  if (file.size() < end) file.resize(end, '\0');
  file.replace(op.offset, op.bytes.size(), op.bytes);
}

struct object_state {
  std::string synced;
  std::vector<pending_op> pending;
  std::string current;
};

struct name_change {
  bool made = false;  // else removed
  std::string name;
  size_t object = 0;
};

struct dir_state {
  std::map<std::string, size_t> synced;  // names in this directory
  std::vector<name_change> pending;
};

struct replay {
  std::vector<pc_object> objects;
  std::vector<object_state> files;
  std::map<std::string, dir_state> dirs;        // by relative path
  std::map<std::string, size_t> names;          // current, every directory
  std::map<uint64_t, size_t> by_ino;
};

replay start(const pc_snapshot& before) {
  replay r;
  for (const auto& d : before.dirs) r.dirs[d];
  for (const auto& [name, f] : before.files) {
    const size_t id = r.objects.size();
    r.objects.push_back({name, f.ino, 0});
    r.files.push_back({f.bytes, {}, f.bytes});
    r.dirs[parent_of(name)].synced[name] = id;
    r.names[name] = id;
    r.by_ino[f.ino] = id;
  }
  return r;
}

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
      apply_op(r.files[id].current, op);
      r.files[id].pending.push_back(std::move(op));
      return;
    }
    case pc_kind::sync:
      if (rec.directory) {
        dir_state& d = r.dirs[rel];
        for (const auto& c : d.pending) {
          if (c.made) d.synced[c.name] = c.object;
          else d.synced.erase(c.name);
        }
        d.pending.clear();
      } else if (object(id)) {
        r.files[id].synced = r.files[id].current;
        r.files[id].pending.clear();
      }
      return;
    case pc_kind::create:
      id = r.objects.size();
      r.objects.push_back({rel, rec.ino, rec.op});
      r.files.push_back({});
      r.by_ino[rec.ino] = id;
      r.names[rel] = id;
      r.dirs[parent_of(rel)].pending.push_back({true, rel, id});
      return;
    case pc_kind::remove: {
      auto it = r.names.find(rel);
      if (it == r.names.end()) return;  // gone already, or a directory
      r.dirs[parent_of(rel)].pending.push_back({false, rel, it->second});
      r.names.erase(it);
      return;
    }
  }
}

struct variant {
  std::string bytes;
  std::string what;
};

// Every variant of one file (power_cut.h), each distinct once.
std::vector<variant> file_variants(const object_state& f) {
  std::vector<variant> all;
  std::string kept = f.synced;
  all.push_back({kept, "none"});
  const size_t m = f.pending.size();
  for (size_t i = 0; i < m; ++i) {
    const pending_op& op = f.pending[i];
    if (!op.truncate) {
      const uint64_t end = op.offset + op.bytes.size();
      for (uint64_t b = (op.offset / PC_PAGE_SIZE + 1) * PC_PAGE_SIZE; b < end; b += PC_PAGE_SIZE) {
        std::string part = kept;
        pending_op cut = op;
        cut.bytes.resize(b - op.offset);
        apply_op(part, cut);
        all.push_back({part, "change " + std::to_string(i + 1) + " kept to byte " + std::to_string(b)});
      }
    }
    apply_op(kept, op);
    all.push_back({kept, i + 1 == m ? "all" : "changes 1-" + std::to_string(i + 1)});
  }
  // Which bytes of the current file came from unsynced writes.
  std::vector<bool> written;
  for (const auto& op : f.pending) {
    if (op.truncate) {
      written.resize(op.length, false);
      continue;
    }
    const size_t end = op.offset + op.bytes.size();
    if (written.size() < end) written.resize(end, false);
    std::fill(written.begin() + static_cast<long>(op.offset), written.begin() + static_cast<long>(end), true);
  }
  for (uint64_t page = 0; page * PC_PAGE_SIZE < written.size(); ++page) {
    std::string zeroed = f.current;
    bool any = false;
    for (uint64_t pos = page * PC_PAGE_SIZE; pos < written.size() && pos < (page + 1) * PC_PAGE_SIZE; ++pos) {
      if (!written[pos]) continue;
      any = true;
      zeroed[pos] = pos < f.synced.size() ? f.synced[pos] : '\0';
    }
    if (any) all.push_back({zeroed, "all, page " + std::to_string(page) + " read as zeros"});
  }
  std::vector<variant> distinct;
  for (auto& v : all) {
    bool seen = false;
    for (const auto& d : distinct) seen = seen || d.bytes == v.bytes;
    if (!seen) distinct.push_back(std::move(v));
  }
  return distinct;
}

struct name_choice {
  std::map<std::string, size_t> names;
  std::string what;
};

std::map<std::string, size_t> names_with(const replay& r, const std::string& dir, size_t prefix,
                                         bool others_at_all) {
  std::map<std::string, size_t> names;
  for (const auto& [path, d] : r.dirs) {
    std::map<std::string, size_t> here = d.synced;
    const size_t keep = path == dir ? prefix : others_at_all ? d.pending.size() : 0;
    for (size_t i = 0; i < keep; ++i) {
      const name_change& c = d.pending[i];
      if (c.made) here[c.name] = c.object;
      else here.erase(c.name);
    }
    names.insert(here.begin(), here.end());
  }
  return names;
}

std::vector<name_choice> name_choices(const replay& r) {
  std::vector<name_choice> choices;
  size_t unsynced_dirs = 0;
  for (const auto& [path, d] : r.dirs) {
    if (d.pending.empty()) continue;
    ++unsynced_dirs;
    const std::string label = path.empty() ? "." : path;
    for (size_t p = 0; p <= d.pending.size(); ++p)
      choices.push_back({names_with(r, path, p, true),
                         "names of " + label + ": " + std::to_string(p) + " of " +
                             std::to_string(d.pending.size()) + " changes"});
  }
  if (unsynced_dirs != 1) choices.push_back({names_with(r, "\n", 0, unsynced_dirs == 0), "names as synced"});
  return choices;
}

std::string state_key(const pc_state& s) {
  std::string key;
  for (const auto& e : s.files)
    key += e.name + '\0' + std::to_string(e.object) + '\0' + std::to_string(e.bytes.size()) + '\0' + e.bytes;
  return key;
}

void add_states(pc_table& table, std::set<std::string>& seen, const replay& r, long k) {
  std::vector<std::vector<variant>> variants;
  for (const auto& f : r.files) variants.push_back(file_variants(f));
  for (const auto& choice : name_choices(r)) {
    std::set<size_t> present;
    for (const auto& [name, id] : choice.names) present.insert(id);
    for (const bool others_all : {false, true}) {
      auto emit = [&](size_t varied, const variant* v) {
        pc_state s;
        s.cut_after = k;
        for (const auto& [name, id] : choice.names) {
          std::string bytes = id == varied ? v->bytes : others_all ? r.files[id].current : r.files[id].synced;
          s.files.push_back({name, id, std::move(bytes)});
        }
        std::string key = state_key(s);
        if (!seen.insert(key).second) return;
        s.what = "cut after operation " + std::to_string(k) + "; " + choice.what + "; other files at " +
                 (others_all ? "all" : "none");
        if (v) s.what += "; " + r.objects[varied].name + ": " + v->what;
        table.states.push_back(std::move(s));
      };
      if (present.empty()) emit(SIZE_MAX, nullptr);
      for (size_t id : present)
        for (const auto& v : variants[id]) emit(id, &v);
    }
  }
}

replay replay_to(const pc_snapshot& before, const std::vector<pc_record>& log, long k) {
  replay r = start(before);
  for (const auto& rec : log)
    if (rec.op <= k) step(r, before, rec);
  return r;
}

void fill_objects(pc_table& t, const pc_snapshot& before, const std::vector<pc_record>& log) {
  replay end = replay_to(before, log, LONG_MAX);
  t.objects = end.objects;
  t.final_names = end.names;
}

}  // namespace

std::vector<pc_record> parse_power_log(const std::string& text) {
  std::vector<pc_record> log;
  size_t at = 0;
  auto bad = [&](const std::string& why) { throw std::runtime_error("power log at byte " + std::to_string(at) + ": " + why); };
  while (at < text.size()) {
    const size_t nl = text.find('\n', at);
    if (nl == std::string::npos) bad("unterminated record");
    const std::string line = text.substr(at, nl - at);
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
      if (at + n + 1 > text.size() || text[at + n] != '\n') bad("write bytes cut short");
      r.bytes = text.substr(at, n);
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
    r.path = line.substr(pos);
    if (r.path.empty()) bad("no path");
    log.push_back(std::move(r));
  }
  return log;
}

pc_snapshot take_snapshot(const std::string& root) {
  pc_snapshot s;
  char buf[PATH_MAX];
  if (!realpath(root.c_str(), buf)) throw std::runtime_error("no directory " + root);
  s.root = buf;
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

pc_table power_cut_states(const pc_snapshot& before, const std::vector<pc_record>& log, long k) {
  pc_table t;
  fill_objects(t, before, log);
  std::set<std::string> seen;
  add_states(t, seen, replay_to(before, log, k), k);
  t.cuts.push_back(k);
  return t;
}

pc_table power_cut_table(const pc_snapshot& before, const std::vector<pc_record>& log) {
  pc_table t;
  fill_objects(t, before, log);
  std::set<std::string> seen;
  replay r = start(before);
  add_states(t, seen, r, 0);
  t.cuts.push_back(0);
  for (size_t i = 0; i < log.size(); ++i) {
    step(r, before, log[i]);
    // Records of one operation (a write's several calls) are one cut.
    if (i + 1 < log.size() && log[i + 1].op == log[i].op) continue;
    add_states(t, seen, r, log[i].op);
    t.cuts.push_back(log[i].op);
  }
  return t;
}

void materialize(const pc_state& state, const pc_snapshot& before, const std::string& dir,
                 const std::map<size_t, std::string>& linked) {
  for (const auto& d : before.dirs)
    if (!d.empty()) std::filesystem::create_directories(dir + "/" + d);
  for (const auto& e : state.files) {
    const std::string path = dir + "/" + e.name;
    auto it = linked.find(e.object);
    if (it == linked.end()) {
      write_file(path, e.bytes);
      continue;
    }
    if (::link(it->second.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot link " + path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    size_t done = 0;
    while (done < e.bytes.size()) {
      const ssize_t n = ::write(fd, e.bytes.data() + done, e.bytes.size() - done);
      if (n <= 0) {
        ::close(fd);
        throw std::runtime_error("cannot write " + path);
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace testing_support
