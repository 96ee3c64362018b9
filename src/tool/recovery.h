// Recovery at the start of a run: what a run that was killed, or lost
// power, left in the output past its journal's recorded length is sorted
// into whole messages, which are counted, and a fragment after them, which
// is cut off; then the count is committed before anything is appended
// (journal.h, step 2, has the order and what a crash at each step leaves).
//
// The replay is the export's own walk (replay_messages), comparing instead
// of writing, so what counts as a message's bytes is decided in one place.
#pragma once

#include <string>
#include <string_view>

#include "journal.h"

// Runs after the pointer is read and before anything is appended. A
// journal that does not count is removed; one that counts is acted on.
// Leaves rf.out open and locked when it opened the output. On failure the
// message is in the result (and rf may be abandoned).
base_status recover(run_files& rf, const std::string& base_path, std::string_view to_name);
