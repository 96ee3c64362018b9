// zorinfo: a look inside a message base, for finding out why zor2file
// stopped at a message or did not export one. It opens the three base
// files read-only and writes nothing anywhere.
//
//   zorinfo list BASE [--for NAME [--ptr FILE]] [--utf8]
//   zorinfo show BASE NUMBER [--utf8]
//   zorinfo check BASE
//
// Exit status: 0 when everything read was sound, 1 when a problem was
// found (or show found no such message), 2 for a usage error or a base or
// pointer file that cannot be opened.
#pragma once

#include <cstdio>

// Runs zorinfo with the process's arguments: reports on out, errors and
// usage errors on err. Returns the exit status.
int zorinfo_run(int argc, char** argv, std::FILE* out, std::FILE* err);
