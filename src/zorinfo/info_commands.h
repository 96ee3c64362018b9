// The three commands of zorinfo, and what they share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "message.h"
#include "msgbase.h"

constexpr int INFO_SOUND = 0;
constexpr int INFO_PROBLEMS = 1;
constexpr int INFO_FAILED = 2;

struct info_options {
  std::string base;       // the path stem, its extension removed
  bool utf8 = false;      // print code page 437 as UTF-8
  bool replay = false;    // --for given
  std::string for_name;
  bool has_ptr = false;   // --ptr given
  std::string ptr_path;
  uint32_t number = 0;    // show's message number
};

int info_list(const info_options& o, std::FILE* out, std::FILE* err);
int info_show(const info_options& o, std::FILE* out, std::FILE* err);
int info_check(const info_options& o, std::FILE* out, std::FILE* err);

// Opens the base read-only and gets a codec record; on failure says why on
// err and leaves nothing open.
bool info_open_base(const std::string& stem, base_files& base, std::unique_ptr<lzhuf_state>& codec,
                    std::FILE* err);

// Says on err why the base could not be opened.
void info_open_failed(const base_status& st, std::FILE* err);

// For list --for with --ptr: one line on what the next run of zor2file does
// with the pointer file's journal (empty when there is none).
std::string journal_line(const info_options& o, uint32_t last_msg);

// The system's message for a status on one line: its own newlines dropped,
// its path shown with its invisible bytes escaped (visible_text.h).
std::string one_line(const base_status& s);

// A field value's text: up to its first zero byte.
std::string_view value_text(const std::string& value);

void put(std::FILE* f, std::string_view text);
