// Runs the real zorinfo (and zor2file beside it) in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base_writer.h"
#include "fs_helpers.h"
#include "verdict_check.h"

namespace testing_support {

// The usage lines zorinfo prints before its help and after a usage error.
inline const std::string ZORINFO_USAGE =
    "usage: zorinfo status CTLFILE [--json | --prom]\n"
    "       zorinfo list BASE [--for NAME [--ptr FILE]] [--utf8] [--json]\n"
    "       zorinfo list --ctl CTLFILE [--utf8] [--json]\n"
    "       zorinfo show BASE NUMBER [--utf8]\n"
    "       zorinfo check BASE [--json]\n"
    "       zorinfo -h | --help\n"
    "       zorinfo --version\n";

struct zorinfo_e2e : ::testing::Test {
  temp_dir dir;

  std::string path(const std::string& name) const { return dir / name; }

  run_result info(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"zorinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(ZORINFO_BIN, argv, dir.path);
  }

  void base(const std::vector<test_message>& msgs, const std::string& stem = "MAIL") {
    write_base(path(stem), build_base(msgs));
  }
};

// The name zorinfo show judges a message for: the text of its first
// recipient field with a value.
inline std::string first_recipient(const test_message& m) {
  for (const test_field& f : m.fields)
    if (f.type == 0x30 && !f.value.empty()) return f.value.substr(0, f.value.find('\0'));
  return "";
}

// Every file of a directory with its bytes.
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    files[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path().string()) : "<dir>";
  return files;
}

// The cells of zorinfo list's output, one map from column title to text
// per record. Columns end where the title line says: a number column at
// its title's end, a text column two blanks before the next title.
inline std::vector<std::map<std::string, std::string>> list_cells(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  struct col {
    std::string title;
    size_t start, end;
  };
  std::vector<col> cols;
  const std::string& t = lines[0];
  for (size_t i = 0; i < t.size();) {
    if (t[i] == ' ') {
      ++i;
      continue;
    }
    size_t j = t.find(' ', i);
    if (j == std::string::npos) j = t.size();
    cols.push_back({t.substr(i, j - i), i, j});
    i = j;
  }
  auto numeric = [](const std::string& title) { return title == "REC" || title == "MSG" || title == "HEADER"; };
  for (size_t r = 1; r < lines.size(); ++r) {
    std::map<std::string, std::string> row;
    size_t from = 0;
    for (size_t c = 0; c < cols.size(); ++c) {
      size_t to = numeric(cols[c].title) ? cols[c].end
                  : c + 1 < cols.size()   ? cols[c + 1].start - 2
                                          : std::string::npos;
      std::string cell = from < lines[r].size() ? lines[r].substr(from, to == std::string::npos ? to : to - from) : "";
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      row[cols[c].title] = cell;
      from = to == std::string::npos ? to : to + 2;
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace testing_support
