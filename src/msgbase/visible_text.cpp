// Every byte of a path made visible (see visible_text.h).
#include "visible_text.h"

#include <cstddef>
#include <cstdint>

namespace {

void append_hex(std::string& out, uint8_t b) {
  static const char HEX[] = "0123456789abcdef";
  out += "\\x";
  out += HEX[b >> 4];
  out += HEX[b & 0x0F];
}

}  // namespace

// Needs i < s.size(): the lead byte is read before any length check.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint32_t c;
  // 0xC0 and 0xC1 could only start overlong forms, so the overlong test below can skip n == 2.
  if (b >= 0xC2 && b <= 0xDF) n = 2, c = b & 0x1Fu;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, c = b & 0x0Fu;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, c = b & 0x07u;
  else return 0;
  if (s.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    // Six bits per continuation byte: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    c = (c << 6) | (at(i + k) & 0x3Fu);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000)) return 0;  // overlong
  if (c >= 0xD800 && c <= 0xDFFF) return 0;                         // a surrogate
  if (c > 0x10FFFF) return 0;
  return n;
}

std::string visible_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  // The mark is valid UTF-8, so the loop would copy it unescaped, as it does one found later in
  // the bytes.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
    out += "\\xef\\xbb\\xbf";
    i = 3;
  }
  while (i < bytes.size()) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    if (b == '\n') out += "\\n";
    else if (b == '\r') out += "\\r";
    else if (b == '\t') out += "\\t";
    else if (b < 0x20 || b == 0x7F) append_hex(out, b);
    else if (b < 0x80) out += static_cast<char>(b);
    else if (const size_t n = utf8_sequence_length(bytes, i); n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    } else {
      // Only this byte is consumed, and the next is judged afresh: E2 82 41 becomes \xe2\x82A,
      // keeping the A.
      append_hex(out, b);
    }
    ++i;
  }
  return out;
}
