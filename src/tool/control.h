// The control file and the paths derived from it.
//
// The control file's first three lines are the message base, the recipient
// name and the output file. It is read as DOS text: carriage returns are
// dropped wherever they stand and a Ctrl-Z ends the file. A NUL ends its
// setting (the rest of its line still counts, and is dropped). A line is
// taken whole when it holds at most CTL_LINE_MAX bytes, its CRs dropped and
// its LF not counted; a longer one is never cut or split into the next
// setting (a path that lost its tail would send the mail to a file of
// another name): it stops the run. Nothing is taken past the third LF, and
// a file without LF is read only as far as its first line needs, so a huge
// control file is neither read whole nor held.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fail_reason.h"
#include "platform.h"

// The longest line taken, in bytes: the longest path Linux opens (PATH_MAX,
// 4096, counts the path's NUL).
constexpr size_t CTL_LINE_MAX = 4095;

struct control_settings {
  std::string base_path;  // line 1, its extension removed
  std::string to_name;    // line 2
  std::string out_path;   // line 3
};

enum class control_error { none, open };

struct [[nodiscard]] control_status {
  control_error error = control_error::none;
  std::string path;
  fail_reason why;  // the failed open or read, or the line too long (kind long_line)
  bool ok() const { return error == control_error::none; }
};

std::string control_message(const control_status& s);

// Fills the settings from the control file at path, used as given; file,
// when given, takes the control file's identity from the descriptor it was
// read through.
control_status read_control_file(const std::string& path, control_settings& out,
                                 file_identity* file = nullptr);

// The directory part of a path: up to and including its last backslash or
// slash; empty when it has neither. A drive colon does not separate.
std::string dir_part(std::string_view path);

// Removes the extension of the file name at the end of path: from the last
// dot after the last backslash or slash.
void strip_extension(std::string& path);

// The most bytes of a PTR file's name before ".PTR": with ".PTR" and the
// journal's "-journal" it stays within the 255 bytes a file name may have.
constexpr size_t PTR_NAME_MAX = 243;

// The PTR file's name for a recipient name: always one name in one
// directory. A name without a slash is used as it is, "<name>.PTR" (so
// "." gives "..PTR" and the empty name ".PTR"). A name that holds a slash,
// which no file name can, has each "%" written as "%25" and each "/" as
// "%2F": "R&D/QA" gives "R&D%2FQA.PTR", "../x" gives "..%2Fx.PTR", and the
// encoding can be undone. A name still longer than PTR_NAME_MAX bytes keeps
// its first bytes (an escape whole or not at all) and ends in "~" and the
// 16 hex digits of the whole name's 64-bit FNV-1a hash, then ".PTR".
std::string ptr_file_name(std::string_view to_name);

// The PTR file for a name: beside the control file, "<dir><ptr_file_name>".
std::string ptr_path_for(std::string_view ctlfile, std::string_view to_name);
