// Text as zorinfo prints it: names and subjects with their control bytes
// made visible, and bytes of code page 437, the DOS character set the
// bases were written in, turned into UTF-8 for a modern terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The Unicode character that byte b (0x80-0xFF) stands for in code page 437.
char32_t cp437_char(uint8_t b);

// Appends c to out as UTF-8.
void append_utf8(std::string& out, char32_t c);

// The bytes with 0x80-0xFF replaced by their code page 437 characters in
// UTF-8; bytes below 0x80 pass unchanged.
std::string cp437_to_utf8(std::string_view bytes);

// Appends one byte as printable_text shows it.
void append_printable(std::string& out, uint8_t b, bool utf8);

// A name or subject for one line of output: bytes below 0x20 and 0x7F as
// \xHH (upper-case hex); bytes from 0x80 up as they are, or with utf8 as
// their code page 437 characters.
std::string printable_text(std::string_view bytes, bool utf8);

// Columns that s takes in a terminal: one per byte, or with utf8 one per
// UTF-8 sequence.
size_t display_width(std::string_view s, bool utf8);
