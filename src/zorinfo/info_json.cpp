// The JSON writer of zorinfo's --json output (see info_json.h).
#include "info_json.h"

#include "visible_text.h"

namespace {

// Writes the separator and the quoted name only, so the caller must append exactly one value next;
// the empty flag keeps the comma off the first field.
void key(json_object& o, std::string_view k) {
  if (!o.empty) o.text += ", ";
  o.empty = false;
  o.text += json_quote(k);
  o.text += ": ";
}

}  // namespace

std::string json_quote(std::string_view s) {
  static const char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    const size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is skipped, so a valid sequence starting right after a bad byte is still
      // kept.
      ++i;
      continue;
    }
    // Copied whole; the branches below therefore see single-byte characters only.
    if (n > 1) {
      out.append(s.substr(i, n));
    } else if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b < 0x20 || b == 0x7F) {
      out += "\\u00";
      out += HEX[b >> 4];
      out += HEX[b & 0x0F];
    } else {
      out += static_cast<char>(b);
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string json_hex(std::string_view bytes) {
  static const char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    // Where char is signed, a byte such as 0xE9 would be negative and index outside HEX without
    // this cast.
    const auto b = static_cast<uint8_t>(ch);
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

// The value goes in unquoted and unchecked, so text must pass through json_quote first.
void json_raw(json_object& o, std::string_view k, std::string_view value) {
  key(o, k);
  o.text += value;
}

void json_text(json_object& o, std::string_view k, std::string_view text) { json_raw(o, k, json_quote(text)); }

void json_bytes(json_object& o, std::string_view k, std::string_view bytes) {
  json_text(o, k, bytes);
  json_raw(o, std::string(k) + "_hex", json_quote(json_hex(bytes)));
}

void json_number(json_object& o, std::string_view k, uint64_t n) { json_raw(o, k, std::to_string(n)); }

void json_bool(json_object& o, std::string_view k, bool b) { json_raw(o, k, b ? "true" : "false"); }

// Closes the text in place, so call it once, after the last field.
std::string json_end(json_object& o) {
  o.text += "}";
  return o.text;
}

std::string json_error_document(std::string_view message) {
  json_object o;
  json_number(o, "format", JSON_FORMAT);
  json_text(o, "error", message);
  return json_end(o) + "\n";
}
