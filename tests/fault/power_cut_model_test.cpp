// The power-cut model on small hand-made records: the states a cut may
// leave are exactly the ones worked out by hand, each once; and the seam's
// record of a real run reads back, numbered as its trace is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fault_support.h"
#include "power_cut.h"

using namespace testing_support;

namespace {

using files = std::map<std::string, std::string>;

std::vector<files> contents(const pc_table& t) {
  std::vector<files> all;
  for (const auto& s : t.states) {
    files f;
    for (const auto& e : s.files) f[e.name] = *e.bytes;
    all.push_back(f);
  }
  std::sort(all.begin(), all.end());
  return all;
}

std::vector<files> sorted(std::vector<files> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Before: the file "a" ("old!"), synced. The run makes "b", writes 5000
// bytes to it across a page boundary, syncs it, appends 3 more, overwrites
// the start of "a", removes "a" and at last syncs the directory.
const std::string X(5000, 'x');
const std::string LOG =
    "1 create 20 /r/b\n"
    "2 write 20 0 5000 /r/b\n" +
    X +
    "\n"
    "3 sync 20 f /r/b\n"
    "4 write 20 5000 3 /r/b\nyyy\n"
    "5 write 10 0 2 /r/a\nNE\n"
    "6 remove /r/a\n"
    "8 sync 1 d /r\n";

pc_snapshot before() {
  pc_snapshot s;
  s.root = "/r";
  s.dirs = {""};
  s.files["a"] = {"old!", 10};
  return s;
}

}  // namespace

TEST(PowerCutModel, ReadsTheSeamsRecordFormat) {
  const auto log = parse_power_log(LOG + "9 truncate 20 7 /r/b c\n");
  ASSERT_EQ(log.size(), 8u);
  EXPECT_EQ(log[1].kind, pc_kind::write);
  EXPECT_EQ(log[1].ino, 20u);
  EXPECT_EQ(log[1].offset, 0u);
  EXPECT_EQ(log[1].bytes, X);
  EXPECT_EQ(log[3].bytes, "yyy");
  EXPECT_EQ(log[5].kind, pc_kind::remove);
  EXPECT_EQ(log[5].path, "/r/a");
  EXPECT_TRUE(log[6].directory);
  EXPECT_FALSE(log[2].directory);
  EXPECT_EQ(log[7].kind, pc_kind::truncate);
  EXPECT_EQ(log[7].length, 7u);
  EXPECT_EQ(log[7].path, "/r/b c");  // the path is the rest of the line
  for (const std::string bad : {"1 write 20 0 9 /r/b\nshort\n", "1 rename /r/a\n", "1 sync 20 x /r/b\n",
                                "x create 1 /r/b\n", "1 create 20 /r/b"})
    EXPECT_THROW(parse_power_log(bad), std::runtime_error) << bad;
}

TEST(PowerCutModel, StatesOfEachCut) {
  const auto log = parse_power_log(LOG);
  const std::string z(3, '\0');
  struct {
    long k;
    std::vector<files> states;
  } cases[] = {
      {0, {{{"a", "old!"}}}},
      // "b" made, its name not synced; its one write splits at byte 4096,
      // and each of its two pages may read back as zeros, in the part kept
      // up to the page boundary too, and both pages of the write at once.
      {2,
       {{{"a", "old!"}},
        {{"a", "old!"}, {"b", ""}},
        {{"a", "old!"}, {"b", X.substr(0, 4096)}},
        {{"a", "old!"}, {"b", std::string(4096, '\0')}},
        {{"a", "old!"}, {"b", X}},
        {{"a", "old!"}, {"b", std::string(4096, '\0') + X.substr(4096)}},
        {{"a", "old!"}, {"b", X.substr(0, 4096) + std::string(904, '\0')}},
        {{"a", "old!"}, {"b", std::string(5000, '\0')}}}},
      // "b" synced with its 5000 bytes, then 3 more; "a" overwritten (its
      // zeroed page keeps the synced "ol") and removed, names unsynced.
      {6,
       {{{"a", "old!"}},
        {{"a", "NEd!"}},
        {{"a", "old!"}, {"b", X}},
        {{"a", "NEd!"}, {"b", X}},
        {{"a", "old!"}, {"b", X + "yyy"}},
        {{"a", "old!"}, {"b", X + z}},
        {{"a", "NEd!"}, {"b", X + "yyy"}},
        {{"a", "NEd!"}, {"b", X + z}},
        {{"b", X}},
        {{"b", X + "yyy"}},
        {{"b", X + z}}}},
      // Operation 7 changed nothing a cut could keep.
      {7, {}},
      // The directory synced: "a" gone, "b" made for good.
      {8, {{{"b", X}}, {{"b", X + "yyy"}}, {{"b", X + z}}}},
  };
  cases[3].states = cases[2].states;
  for (const auto& c : cases) {
    SCOPED_TRACE("cut after operation " + std::to_string(c.k));
    const pc_table t = power_cut_states(before(), log, c.k);
    EXPECT_EQ(contents(t), sorted(c.states));
    EXPECT_EQ(t.states.size(), c.states.size()) << "a state met twice";
    for (const auto& s : t.states) {
      EXPECT_EQ(s.cut_after, c.k);
      for (const auto& e : s.files) EXPECT_EQ(e.object, e.name == "a" ? 0u : 1u) << s.what;
    }
  }
}

TEST(PowerCutModel, TableOfEveryCutKeepsEachStateOnce) {
  const auto log = parse_power_log(LOG);
  const pc_table t = power_cut_table(before(), log);
  EXPECT_EQ(t.cuts, (std::vector<long>{0, 1, 2, 3, 4, 5, 6, 8}));
  std::vector<files> want;
  for (long k : t.cuts)
    for (const auto& s : contents(power_cut_states(before(), log, k)))
      if (std::find(want.begin(), want.end(), s) == want.end()) want.push_back(s);
  EXPECT_EQ(contents(t), sorted(want));
  ASSERT_EQ(t.objects.size(), 2u);
  EXPECT_EQ(t.objects[0].name, "a");
  EXPECT_EQ(t.objects[0].created_at, 0);
  EXPECT_EQ(t.objects[1].name, "b");
  EXPECT_EQ(t.objects[1].created_at, 1);
  EXPECT_EQ(t.final_names, (std::map<std::string, size_t>{{"b", 1}}));

  // Three parts hold every state between them, each once, and agree on
  // the whole table.
  std::vector<files> joined;
  for (size_t part = 0; part < 3; ++part) {
    const pc_table p = power_cut_table(before(), log, part, 3);
    EXPECT_EQ(p.distinct, t.states.size());
    EXPECT_EQ(p.shape, t.shape);
    for (size_t i = 0; i < p.states.size(); ++i) EXPECT_EQ(p.states[i].what, t.states[part + 3 * i].what);
    const auto c = contents(p);
    joined.insert(joined.end(), c.begin(), c.end());
  }
  EXPECT_EQ(sorted(joined), contents(t));
}

TEST(PowerCutModel, RunAfterAKillContinuesItsRecord) {
  // The killed run made "b" and wrote it; the next run (its own numbers
  // from 1) syncs "b", then the directory.
  const auto killed = parse_power_log("1 create 20 /r/b\n2 write 20 0 5000 /r/b\n" + X + "\n");
  const auto next = parse_power_log("1 sync 20 f /r/b\n3 sync 1 d /r\n");
  const auto joined = join_power_logs(killed, next, 2);
  ASSERT_EQ(joined.size(), 4u);
  EXPECT_EQ(joined[2].op, 3);
  EXPECT_EQ(joined[3].op, 5);
  const pc_table t = power_cut_table_from(before(), joined, 2);
  EXPECT_EQ(t.cuts, (std::vector<long>{2, 3, 5}));
  // Until the next run syncs them, the killed run's name and bytes may be
  // lost; after its syncs only the whole file is left.
  const pc_table at_kill = power_cut_states(before(), joined, 2);
  EXPECT_EQ(contents(at_kill).front(), (files{{"a", "old!"}}));
  EXPECT_EQ(contents(power_cut_states(before(), joined, 3)),
            sorted({{{"a", "old!"}}, {{"a", "old!"}, {"b", X}}}));
  EXPECT_EQ(contents(power_cut_states(before(), joined, 5)), (std::vector<files>{{{"a", "old!"}, {"b", X}}}));
  std::vector<files> want;
  for (long k : t.cuts)
    for (const auto& st : contents(power_cut_states(before(), joined, k)))
      if (std::find(want.begin(), want.end(), st) == want.end()) want.push_back(st);
  EXPECT_EQ(contents(t), sorted(want));
}

TEST(PowerCutModel, TruncatesAndRemovalsUndone) {
  // "a" holds 5000 synced bytes; the run cuts it to 10, appends 2 and
  // removes it, then makes a new "a" (inode reused) and writes it.
  pc_snapshot s = before();
  s.files["a"] = {X, 10};
  const auto log = parse_power_log(
      "1 truncate 10 10 /r/a\n"
      "2 write 10 10 2 /r/a\nzz\n"
      "3 remove /r/a\n"
      "4 create 10 /r/./a\n"
      "5 write 10 0 1 /r/a\nn\n"
      "6 write 99 0 1 /elsewhere/a\nq\n");
  const pc_table t = power_cut_states(s, log, 6);
  const std::string cut = X.substr(0, 10);
  // A removal undone brings back the old file in each of its variants; a
  // zeroed page keeps its synced bytes, so "zz" over them reads as "xx".
  const std::vector<files> want = {
      {{"a", X}},  {{"a", cut}}, {{"a", cut + "zz"}},           {{"a", X.substr(0, 12)}},  // the old file
      {},                                                        // removal kept, the new "a" not made
      {{"a", ""}}, {{"a", "n"}}, {{"a", std::string(1, '\0')}},  // the new file
  };
  EXPECT_EQ(contents(t), sorted(want));
  for (const auto& st : t.states)
    for (const auto& e : st.files) EXPECT_EQ(e.object, e.bytes->size() > 1 ? 0u : 1u) << st.what;
}

TEST(PowerCutModel, FilesCombineWholeOrOneAtATime) {
  // Two new files of one byte each, their names synced: three variants
  // each ("", the byte, a zero).
  pc_snapshot s;
  s.root = "/r";
  s.dirs = {""};
  const auto log = parse_power_log(
      "1 create 1 /r/a\n2 write 1 0 1 /r/a\na\n3 create 2 /r/b\n4 write 2 0 1 /r/b\nb\n5 sync 9 d /r\n");
  const std::string z(1, '\0');
  std::vector<files> product;
  for (const std::string& a : std::vector<std::string>{"", "a", z})
    for (const std::string& b : std::vector<std::string>{"", "b", z}) product.push_back({{"a", a}, {"b", b}});
  EXPECT_EQ(contents(power_cut_states(s, log, 5)), sorted(product));
  EXPECT_EQ(contents(power_cut_states(s, log, 5, 9)), sorted(product));
  // Past the limit, one file varies while the other is at none or at all:
  // only the two zeros together are not met.
  std::vector<files> one_at_a_time;
  for (const auto& f : product)
    if (f != files{{"a", z}, {"b", z}}) one_at_a_time.push_back(f);
  EXPECT_EQ(contents(power_cut_states(s, log, 5, 8)), sorted(one_at_a_time));
}

TEST(PowerCutModel, SeamRecordNumberedAsTheTrace) {
  const auto msgs = sample_messages();
  const selection sel = selected(msgs);
  temp_dir d;
  const std::string run = d / "run";
  ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
  write_base(run + "/MAIL", sample_base(msgs));
  write_control(run);
  const pc_snapshot snap = take_snapshot(run);
  setenv("ZOR_FAULT_RECORD", (d / "record").c_str(), 1);
  setenv("ZOR_FAULT_TRACE", (d / "trace").c_str(), 1);
  const run_result r = run_program(ZOR2FILE_FAULT_BIN, {"zor2file", "x.ctl"}, run);
  unsetenv("ZOR_FAULT_RECORD");
  unsetenv("ZOR_FAULT_TRACE");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto trace = trace_lines(d / "trace");
  const auto log = parse_power_log(read_file(d / "record"));
  ASSERT_FALSE(log.empty());
  // Each record sits at the trace line of its operation.
  std::string out_bytes;
  for (const auto& rec : log) {
    ASSERT_GE(rec.op, 1);
    ASSERT_LE(rec.op, static_cast<long>(trace.size()));
    const std::string& line = trace[static_cast<size_t>(rec.op - 1)];
    const char* op = rec.kind == pc_kind::write      ? "write "
                     : rec.kind == pc_kind::truncate ? "truncate "
                     : rec.kind == pc_kind::sync     ? "sync "
                     : rec.kind == pc_kind::create   ? "open "
                                                     : "remove ";
    // A removal is traced by the name the run gave, the record's is full.
    const std::string traced = line.substr(0, line.find(' ') + 1);
    const std::string name =
        line.substr(traced.size(), rec.kind == pc_kind::remove ? std::string::npos : rec.path.size());
    EXPECT_EQ(traced, op) << line;
    EXPECT_TRUE(rec.kind == pc_kind::remove ? rec.path.ends_with(name) : name == rec.path)
        << line << " for record " << rec.op << " " << rec.path;
    if (rec.kind == pc_kind::write && rec.path == snap.root + "/out.txt") {
      EXPECT_EQ(rec.offset, out_bytes.size());
      out_bytes += rec.bytes;
    }
  }
  EXPECT_EQ(out_bytes, texts(sel, 0, sel.texts.size()));
  // After every record, the whole run: the directory as the run left it.
  const pc_table t = power_cut_states(snap, log, LONG_MAX);
  const pc_snapshot after = take_snapshot(run);
  files want;
  for (const auto& [name, f] : after.files) want[name] = f.bytes;
  bool found = false;
  for (const auto& st : contents(t)) found = found || st == want;
  EXPECT_TRUE(found) << "no state is the directory the run left";
  for (const auto& [name, id] : t.final_names) EXPECT_EQ(t.objects[id].ino, after.files.at(name).ino) << name;
}
