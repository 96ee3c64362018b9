// Fuzz target zorinfo: any bytes split into a base's three files and a PTR
// file (the export target's layout, so either corpus seeds the other), then
// zorinfo check, list, list --for SYSOP --ptr SYSOP.PTR and show of the
// first record's number, each run in-process in a scratch directory. Their
// standard output is parsed as it comes and counted, never kept. Checked:
// every exit status is 0, 1 or 2 and each failure says something; list's
// output is bounded per record; list --for gives each record the outcome
// that the export target's model of zor2file gives it; show's verdict on
// each record is the model's for a base of that record alone, the pointer
// just below its number, for the name of its first recipient, down to the
// bytes written. Run with -rss_limit_mb=256 and -timeout=10 (fuzz/run.sh),
// which catch a command whose memory or time follows what a message claims.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "export_case.h"
#include "fuzz_check.h"
#include "scratch.h"
#include "zorinfo.h"

namespace {

std::string at(const char* name) { return scratch_path(name); }

void put_file(const char* name, const std::string& bytes) { ::put_file(scratch_path(name), bytes); }

// Work the commands must do: in the codec, the expansions of the walks,
// each distinct compressed body that a record's header names expanded once
// a walk (check, list --for and its model for every record; show's verdict,
// its model and its printing for the records of show's number, the printing
// expanding again the repeats of every body but the one kept); and the text
// the messages claim, which show prints and its model hashes, each body
// once per dfield. Under the sanitizers and coverage an expansion costs
// about 0.3 s per MB, so the expansion budget keeps an input near 2 s.
// Inputs past either budget cost the codec's time, which its own targets
// and benchmarks measure, or the time of printing, and are left out.
constexpr uint64_t EXPANSION_BUDGET = uint64_t{8} << 20;
constexpr uint64_t TEXT_BUDGET = uint64_t{64} << 20;

uint64_t le(const std::string& s, uint64_t pos, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint64_t(uint8_t(s[pos + i])) << (8 * i);
  return v;
}

struct claimed_work {
  uint64_t expansion = 0;
  uint64_t text = 0;
};

// What one body of a header is: its text's length, whether it is expanded,
// and how many dfields of the header name its extent.
struct extent_use {
  uint64_t size = 0;
  bool compressed = false;
  uint64_t uses = 0;
};

claimed_work work_of(const export_case& c) {
  claimed_work w;
  const uint64_t shown = c.zid.size() >= 20 ? le(c.zid, 12, 4) : 0;
  std::map<std::pair<uint64_t, uint64_t>, extent_use> extents;  // those of one header
  for (uint64_t rec = 0; rec + 20 <= c.zid.size(); rec += 20) {
    const uint64_t hdr = le(c.zid, rec + 8, 4);
    if (hdr + 70 > c.zhd.size()) continue;
    const uint64_t data = le(c.zhd, hdr + 64, 4);
    const uint64_t count = le(c.zhd, hdr + 68, 2);
    extents.clear();
    for (uint64_t i = 0; i < count && hdr + 80 + 10 * i <= c.zhd.size(); ++i) {
      const uint64_t d = hdr + 70 + 10 * i;
      const uint64_t start = uint32_t(data + le(c.zhd, d + 2, 4));
      const uint64_t length = le(c.zhd, d + 6, 4);
      if (le(c.zhd, d, 2) != 0 || start + 2 > c.zdt.size()) continue;
      extent_use u;
      if (le(c.zdt, start, 2) == 0) {
        u.size = std::min<uint64_t>(length, c.zdt.size());
      } else {
        if (start + 8 > c.zdt.size() || le(c.zdt, start, 2) != 9 || le(c.zdt, start + 2, 2) != 0) continue;
        u.size = le(c.zdt, start + 4, 4);
        u.compressed = true;
        if (u.size > 65535) continue;
      }
      w.text += u.size;
      extent_use& e = extents.try_emplace({start, length}, u).first->second;
      ++e.uses;
    }
    uint64_t distinct = 0, repeated = 0, kept = 0, kept_plain = 0;
    for (const auto& [where, e] : extents) {
      const uint64_t saved = (e.uses - 1) * e.size;
      if (!e.compressed) {
        kept_plain = std::max(kept_plain, saved);
        continue;
      }
      distinct += e.size;
      repeated += saved;
      kept = std::max(kept, saved);
    }
    if (kept <= kept_plain) kept = 0;  // a plain body is kept, or none
    w.expansion += 3 * distinct;
    if (le(c.zid, rec + 12, 4) == shown) w.expansion += 3 * distinct + repeated - kept;
  }
  w.text *= 2;  // show and its model (the model of list --for only counts it)
  return w;
}

// One command's standard output, taken line by line as it is written.
struct out_parser {
  uint64_t bytes = 0;
  std::string line;
  // list
  bool is_list = false;
  std::string title;
  size_t outcome_from = 0, outcome_to = 0;  // OUTCOME's columns in a row
  std::vector<std::string> outcomes;
  uint64_t rows = 0;
  bool problem_mark = false;  // an error, failure, cut or trailer shown
  // show: the bytes after "zor2file writes N bytes:"
  uint64_t text_left = 0;
  uint64_t text_hash = FNV_START;
  struct verdict {
    std::string line;
    uint64_t bytes = 0;
    uint64_t hash = FNV_START;
  };
  std::vector<verdict> verdicts;
  std::string last_line;
};

void list_line(out_parser& p, const std::string& l) {
  if (p.title.empty()) {
    p.title = l;
    const size_t o = l.find("OUTCOME");
    if (o != std::string::npos) {
      p.outcome_from = o;
      p.outcome_to = l.find("TO", o + 7) - 2;
    }
    return;
  }
  if (l.rfind("record ", 0) == 0) {  // the line after the rows
    p.problem_mark = true;
    return;
  }
  ++p.rows;
  if (l.find("error: ") != std::string::npos || l.find("failed: ") != std::string::npos ||
      l.find("...") != std::string::npos)
    p.problem_mark = true;
  if (p.outcome_to > p.outcome_from) {
    std::string cell = l.substr(p.outcome_from, p.outcome_to - p.outcome_from);
    while (!cell.empty() && cell.back() == ' ') cell.pop_back();
    p.outcomes.push_back(cell);
  }
}

void show_line(out_parser& p, const std::string& l) {
  if (l.rfind("zor2file ", 0) == 0) {
    p.verdicts.push_back({l, 0, FNV_START});
    unsigned long long n = 0;
    if (std::sscanf(l.c_str(), "zor2file writes %llu bytes:", &n) == 1) {
      p.text_left = n;
      p.verdicts.back().bytes = n;
    }
  }
  if (l.find("  reading stops: ") == 0) p.problem_mark = true;
  if (l.rfind("  dfield #", 0) == 0 && l.find(" text, ") != std::string::npos &&
      l.find(": plain, ") == std::string::npos && l.find(": compressed, ") == std::string::npos)
    p.problem_mark = true;
}

ssize_t parse_out(void* cookie, const char* buf, size_t size) {
  auto& p = *static_cast<out_parser*>(cookie);
  p.bytes += size;
  for (size_t i = 0; i < size; ++i) {
    if (p.text_left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(p.text_left, size - i));
      p.text_hash = fnv1a(p.text_hash, std::string_view(buf + i, n));
      p.text_left -= n;
      i += n - 1;
      if (p.text_left == 0) {
        p.verdicts.back().hash = p.text_hash;
        p.text_hash = FNV_START;
      }
      continue;
    }
    if (buf[i] != '\n') {
      p.line += buf[i];
      FUZZ_CHECK(p.line.size() < 4096, "an output line stays short");
      continue;
    }
    if (p.is_list)
      list_line(p, p.line);
    else
      show_line(p, p.line);
    p.last_line = p.line;
    p.line.clear();
  }
  return static_cast<ssize_t>(size);
}

struct command_result {
  int status = 0;
  out_parser out;
  std::string err;
};

command_result run(std::vector<std::string> args, bool is_list) {
  command_result r;
  r.out.is_list = is_list;
  cookie_io_functions_t io{};
  io.write = parse_out;
  std::FILE* out = fopencookie(&r.out, "w", io);
  char* err_bytes = nullptr;
  size_t err_size = 0;
  std::FILE* err = open_memstream(&err_bytes, &err_size);
  FUZZ_CHECK(out && err, "output streams opened");
  args.insert(args.begin(), "zorinfo");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  r.status = zorinfo_run(static_cast<int>(args.size()), argv.data(), out, err);
  std::fclose(out);
  std::fclose(err);
  r.err.assign(err_bytes, err_size);
  std::free(err_bytes);
  FUZZ_CHECK(r.status == 0 || r.status == 1 || r.status == 2, "exit status 0, 1 or 2");
  FUZZ_CHECK(r.status != 2 || !r.err.empty(), "status 2 says why on standard error");
  FUZZ_CHECK(r.out.line.empty(), "output ends with a whole line");
  return r;
}

std::string one_line(std::string message) {
  std::string s;
  for (char ch : message)
    if (ch != '\n') s += ch;
  return s;
}

// The OUTCOME cell zorinfo gives what the model says of a record.
std::string outcome_text(const model_record& m) {
  switch (m.verdict) {
    case model_verdict::passed_over_number:
      return "passed over: not above " + std::to_string(m.last_before);
    case model_verdict::passed_over_no_dfields:
      return "passed over: no dfields";
    case model_verdict::rejected:
      return "rejected";
    case model_verdict::exported:
      return "exported";
    case model_verdict::failed:
      return "failed: " + one_line(m.failure);
  }
  return {};
}

std::string show_text(const model_record& m) {
  switch (m.verdict) {
    case model_verdict::passed_over_number:
      return "zor2file passes over it: not above 0";
    case model_verdict::passed_over_no_dfields:
      return "zor2file passes over it: no dfields";
    case model_verdict::rejected:
      return "zor2file rejects it for every name: its recipient fields differ";
    case model_verdict::exported:
      return "zor2file writes " + std::to_string(m.bytes) + " bytes:";
    case model_verdict::failed:
      return "zor2file cannot write it: " + one_line(m.failure);
  }
  return {};
}

std::string ptr_for(uint32_t last) {
  std::string s(10, '\0');
  for (int i = 0; i < 4; ++i) s[i] = s[4 + i] = char(last >> (8 * i));
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!scratch_ready()) make_scratch_dir({"MAIL.ZID", "MAIL.ZHD", "MAIL.ZDT", "SYSOP.PTR"});
  const export_case c = split_export_input(data, size);
  const claimed_work work = work_of(c);
  if (work.expansion > EXPANSION_BUDGET || work.text > TEXT_BUDGET) return 0;
  put_file("MAIL.ZID", c.zid);
  put_file("MAIL.ZHD", c.zhd);
  put_file("MAIL.ZDT", c.zdt);
  if (c.ptr)
    put_file("SYSOP.PTR", *c.ptr);
  else
    unlink(at("SYSOP.PTR").c_str());
  const std::string base = at("MAIL");
  const uint64_t records = c.zid.size() / 20;

  command_result check = run({"check", base}, false);
  FUZZ_CHECK(check.status != 2, "check opens a regular base");
  const bool clean = check.out.last_line.size() >= 11 &&
                     check.out.last_line.compare(check.out.last_line.size() - 11, 11, "no problems") == 0;
  FUZZ_CHECK(clean == (check.status == 0), "check's summary and its status agree");

  // A row is at most its numbers, its longest outcome and its cut cells.
  // A rejected row's outcome names the recipient (at most 12 columns of it,
  // each shown byte at most 4) and how a near name differs.
  const uint64_t row_max = 3 * 20 + 96 + (32 + 48 + 72) * 4 + 16;
  command_result list = run({"list", base}, true);
  FUZZ_CHECK(list.status != 2, "list opens a regular base");
  FUZZ_CHECK(list.out.rows == records, "list prints a row per record");
  FUZZ_CHECK(list.out.bytes <= (records + 2) * row_max, "list's output is bounded per record");
  FUZZ_CHECK(list.status == 0 || list.out.problem_mark, "list says what it found when it exits 1");

  command_result replay = run({"list", base, "--for", "SYSOP", "--ptr", at("SYSOP.PTR")}, true);
  FUZZ_CHECK(replay.status != 2, "list --for opens a regular base and PTR file");
  FUZZ_CHECK(replay.out.bytes <= (records + 2) * row_max, "list --for's output is bounded per record");
  // Only the outcomes are compared: the model's bytes are not hashed.
  const std::vector<model_record> model = expected_records(c, "SYSOP", false);
  FUZZ_CHECK(replay.out.outcomes.size() == records, "an outcome per record");
  for (uint64_t k = 0; k < records; ++k) {
    const std::string want = k < model.size() ? outcome_text(model[k]) : "not reached";
    // A rejected row goes on to name the recipient met, which the model
    // does not keep.
    const std::string& got = replay.out.outcomes[k];
    FUZZ_CHECK(want == "rejected" ? got.rfind("rejected: to \"", 0) == 0 : got == want,
               "list --for predicts what zor2file does");
  }

  if (records == 0) return 0;
  const uint32_t number = static_cast<uint32_t>(le(c.zid, 12, 4));
  command_result show = run({"show", base, std::to_string(number)}, false);
  FUZZ_CHECK(show.status != 2, "show opens a regular base");
  bool cannot_write = false;
  for (const auto& verdict : show.out.verdicts)
    if (verdict.line.rfind("zor2file cannot write it: ", 0) == 0) cannot_write = true;
  FUZZ_CHECK(show.status == 0 || !show.err.empty() || show.out.problem_mark || cannot_write,
             "show says what it found when it exits 1");
  size_t v = 0;
  for (uint64_t k = 0; k < records; ++k) {
    if (le(c.zid, 20 * k + 12, 4) != number) continue;
    FUZZ_CHECK(v < show.out.verdicts.size(), "a verdict per record of the number");
    export_case alone = c;
    alone.zid = c.zid.substr(20 * k, 20);
    alone.ptr = ptr_for(number > 0 ? number - 1 : 0);
    const std::vector<model_record> m = expected_records(alone, first_recipient(c, k));
    FUZZ_CHECK(m.size() == 1, "the model judges the record");
    FUZZ_CHECK(show.out.verdicts[v].line == show_text(m[0]), "show's verdict is zor2file's");
    if (m[0].verdict == model_verdict::exported)
      FUZZ_CHECK(show.out.verdicts[v].hash == m[0].hash, "show prints the bytes zor2file writes");
    ++v;
  }
  FUZZ_CHECK(v == show.out.verdicts.size(), "no verdict beyond the records of the number");
  return 0;
}
