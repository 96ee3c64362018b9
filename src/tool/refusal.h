// What a run must never write: the files of the message base, the control
// file, and (for the output) the pointer file and its journal.
//
// A control file whose output line names one of them, by any spelling (a
// "./" name, a symbolic or hard link, the other case of an extension), would
// have the messages appended to the board's base or to the run's own state.
// Names cannot tell; identities can. The base files and the control file
// are looked at once, right after the control file is read (own_files):
// each extension in both cases as the base's open tries them, and the
// control file through the descriptor it was read through. The output's
// final target (links followed, file_find_target) is refused when it is one
// of them, the pointer file or its journal; a target that is not there yet
// is refused by its directory's identity and its name when it is a name the
// base's open would try or the journal's. The refusal is made once at the
// start of every run (run.cpp, also one with nothing to write) and before
// every open of the output, before it is opened for writing or locked, and
// the descriptor the open gave is compared again, before its lock.
//
// Invariant: own_files is filled once per run and only read after that.
#pragma once

#include <string>
#include <vector>

#include "msgbase.h"
#include "platform.h"

struct own_files {
  // The base files that exist (either case of each extension) and the
  // control file.
  std::vector<file_identity> files;
  file_identity control;                // the control file (also in files)
  file_identity base_dir;               // the directory of the base's stem
  std::vector<std::string> base_names;  // the stem's name with each extension, in both cases
};

// Takes the identities of the base at base_path (its stem) and of the
// control file as its descriptor showed it.
own_files take_own_files(const std::string& base_path, const file_identity& control);

// Whether id is one of the base files or the control file.
bool is_own_file(const own_files& own, const file_identity& id);

// The output as out_path leads now is one of the files above, the pointer
// file (open as ptr_fd) or its journal (at journal_path): "Error opening
// output file, <out_path>", with the reason naming which ("is a file of the
// message base", ...). Made before every open of the output (a target that
// cannot be found is left to the open to report).
base_status refuse_own_files(const own_files& own, const std::string& out_path, const std::string& journal_path,
                             int ptr_fd);

// The same refusal for the file an open of out_path gave (opened): the look
// above and the open are two steps, and a link swapped in between them must
// not make the run write into one of its own files. Made after every open
// of the output, before it is locked or written.
base_status refuse_own_descriptor(const own_files& own, const std::string& out_path, const file_identity& opened,
                                  int ptr_fd, int journal_fd);
