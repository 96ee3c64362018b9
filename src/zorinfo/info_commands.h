// The three commands of zorinfo, and what they share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "msgbase.h"
#include "ptr_file.h"
#include "recovery.h"
#include "refusal.h"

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
  std::string ctl_path;   // status's CTLFILE, or --ctl's
  bool json = false;      // --json
  bool prom = false;      // --prom
};

int info_list(const info_options& o, std::FILE* out, std::FILE* err);
int info_show(const info_options& o, std::FILE* out, std::FILE* err);
int info_check(const info_options& o, std::FILE* out, std::FILE* err);
// Exit status 0 when a run now would succeed, 1 when it would stop.
int info_status(const info_options& o, std::FILE* out, std::FILE* err);

// What a sysop is told about a setting of the control file: empty, a blank
// at either end, and for the name, bytes that are UTF-8 where a base's
// names are single-byte DOS text.
std::vector<std::string> setting_notes(std::string_view value, bool is_name);

// Opens the base read-only and gets a codec record; on failure says why on
// err and leaves nothing open.
bool info_open_base(const std::string& stem, base_files& base, std::unique_ptr<lzhuf_state>& codec,
                    std::FILE* err);

// Says on err why the base could not be opened.
void info_open_failed(const base_status& st, std::FILE* err);

// What the next run of zor2file does with the journal of the pointer file
// at ptr_path that holds last_msg: recovery's judgement, with the journal
// only looked at and read (never opened for writing, never locked).
void forecast_journal(const std::string& ptr_path, uint32_t last_msg, recovery_forecast& f);
// The forecast on one line (empty when there is no journal).
std::string journal_line(const std::string& ptr_path, const recovery_forecast& f, uint32_t last_msg);
// For list --for with --ptr: the line for o.ptr_path's journal.
std::string journal_line(const info_options& o, uint32_t last_msg);

// The pointer record of a PTR file, read without creating, extending or
// locking it (info_pointer.cpp says how). why is none when it was read,
// else zor2file's reason for refusing it; missing: no file there yet.
struct pointer_look {
  fail_reason why;
  bool missing = false;
};
pointer_look look_at_pointer(const std::string& path, const own_files& own, ptr_rec& rec);
// The same, false and said on err when zor2file would refuse the pointer.
bool read_pointer(const std::string& path, const own_files& own, ptr_rec& rec, std::FILE* err);

// The system's message for a status on one line: its own newlines dropped,
// its path shown with its invisible bytes escaped (visible_text.h).
std::string one_line(const base_status& s);

// The outcome list --for gives a record rejected for asked at recipient,
// the first recipient field that is not that name (info_rejected.cpp).
std::string rejection_text(std::string_view recipient, std::string_view asked);

// A field value's text: up to its first zero byte.
std::string_view value_text(const std::string& value);

void put(std::FILE* f, std::string_view text);
