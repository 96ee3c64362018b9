// The JSON writer of zorinfo's --json output (see info_json.h).
#include "info_json.h"

namespace {

// The length of the valid UTF-8 sequence at s[i] (1 to 4), or 0.
size_t utf8_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t c;
  if (b >= 0xC2 && b <= 0xDF) n = 2, c = b & 0x1Fu;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, c = b & 0x0Fu;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, c = b & 0x07u;
  else return 0;
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (at(i + k) & 0x3Fu);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000)) return 0;
  if (c >= 0xD800 && c <= 0xDFFF) return 0;
  if (c > 0x10FFFF) return 0;
  return n;
}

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
    const size_t n = utf8_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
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
    const auto b = static_cast<uint8_t>(ch);
    out += HEX[b >> 4];
    out += HEX[b & 0x0F];
  }
  return out;
}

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
