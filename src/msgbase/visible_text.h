// Bytes of a path or a name as a message line shows them: every byte visible.
//
// A path in a message comes from a control file or a command line, and may
// hold bytes a terminal or a log does not show as themselves: a newline that
// splits the line (and makes it name another file), an escape that moves the
// cursor, a byte order mark before line 1 of a control file written by an
// editor. Those are written as escapes; every other byte, valid UTF-8 and
// the backslash included, is written as it stands:
//
//   LF, CR, TAB                          \n, \r, \t
//   other bytes below 0x20, and 0x7F     \xHH (lower-case hex)
//   a byte order mark at the start       \xef\xbb\xbf
//   each byte of an invalid UTF-8 sequence (a lone 0x80-0xFF, an overlong
//   form, a surrogate, past U+10FFFF, cut short)  \xHH
//
// The messages on standard output keep their fixed texts and the bytes of
// their paths exactly; only reason lines and zorinfo's own messages show
// paths this way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

std::string visible_text(std::string_view bytes);

// The length of the valid UTF-8 sequence at bytes[i]: 1 for a byte below
// 0x80, 2 to 4 for a valid multi-byte sequence, 0 for a byte that starts
// none (or is cut short, overlong, a surrogate or past U+10FFFF).
size_t utf8_sequence_length(std::string_view bytes, size_t i);
