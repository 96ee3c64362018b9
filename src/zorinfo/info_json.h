// JSON as zorinfo's --json writes it: one object built field by field into
// a string, written out whole once it is complete, so a document is never
// left half written by a failure found on the way.
//
// A byte string becomes two fields: NAME, its text (valid UTF-8 kept, every
// other byte as U+FFFD, control characters escaped), and NAME_hex, its
// exact bytes in lower-case hex. Numbers are JSON numbers.
//
// Invariant: a json_object's text is "{" followed by its fields so far,
// comma-separated; json_end closes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The document version every object carries as "format".
constexpr int JSON_FORMAT = 1;

struct json_object {
  std::string text = "{";
  bool empty = true;
};

// A JSON string literal of text (taken as UTF-8, invalid bytes as U+FFFD).
std::string json_quote(std::string_view text);
// The bytes in lower-case hex, two digits a byte.
std::string json_hex(std::string_view bytes);

// A field whose value is already JSON (an object, an array, null).
void json_raw(json_object& o, std::string_view key, std::string_view value);
void json_text(json_object& o, std::string_view key, std::string_view text);
// key: the text of the bytes; key_hex: the bytes.
void json_bytes(json_object& o, std::string_view key, std::string_view bytes);
void json_number(json_object& o, std::string_view key, uint64_t n);
void json_bool(json_object& o, std::string_view key, bool b);
std::string json_end(json_object& o);

// {"format": 1, "error": MESSAGE}: what --json prints when a command
// cannot give its document.
std::string json_error_document(std::string_view message);
