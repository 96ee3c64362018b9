// The strict JSON reader of json_check.h.
#include "json_check.h"

namespace testing_support {
namespace {

// Recursive-descent parser that turns one JSON text into a json_value tree or refuses it with a
// reason and a byte position. parse_json starts value, which looks at one character and hands over
// to string_value, number_value or word, or calls itself for nested items. They all share one
// reader: i is the next unread byte and only moves forward, why holds the first failure, and depth
// limits the recursion. A false return ends the parse, as no caller tries another reading.
struct reader {
  const std::string& s;
  size_t i = 0;
  std::string why;
  int depth = 0;
};

// Keeps only the first reason, so the innermost check wins: when hex4 has reported a bad digit in
// the second half of a surrogate pair, the later "bad surrogate pair" is dropped.
bool fail(reader& r, const std::string& why) {
  if (r.why.empty()) r.why = why + " at byte " + std::to_string(r.i);
  return false;
}

void blanks(reader& r) {
  while (r.i < r.s.size() && (r.s[r.i] == ' ' || r.s[r.i] == '\t' || r.s[r.i] == '\n' || r.s[r.i] == '\r')) ++r.i;
}

// Expects a code point up to 0x10FFFF that is no surrogate, which string_value ensures. For 0xE9
// the two-byte branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
void put_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Leaves r.i after the fourth digit, or on the offending byte so that the reported position points
// at it.
bool hex4(reader& r, uint32_t& v) {
  v = 0;
  for (int k = 0; k < 4; ++k, ++r.i) {
    if (r.i >= r.s.size()) return fail(r, "\\u cut short");
    const char c = r.s[r.i];
    v <<= 4;
    if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return fail(r, "bad hex digit in \\u");
  }
  return true;
}

// One UTF-8 sequence at r.i, appended to out.
bool utf8(reader& r, std::string& out) {
  const auto b = static_cast<uint8_t>(r.s[r.i]);
  size_t n;
  uint32_t c;
  // 0xC0 and 0xC1 are left out because they could only begin an overlong form of a value below
  // 0x80.
  if (b >= 0xC2 && b <= 0xDF) n = 2, c = b & 0x1Fu;
  else if (b >= 0xE0 && b <= 0xEF) n = 3, c = b & 0x0Fu;
  else if (b >= 0xF0 && b <= 0xF4) n = 4, c = b & 0x07u;
  else return fail(r, "invalid UTF-8");
  // The subtraction cannot wrap, as string_value calls this with r.i inside the text. The check
  // keeps the loop below from reading past the end.
  if (r.s.size() - r.i < n) return fail(r, "UTF-8 cut short");
  for (size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<uint8_t>(r.s[r.i + k]);
    if ((cb & 0xC0) != 0x80) return fail(r, "invalid UTF-8");
    c = (c << 6) | (cb & 0x3Fu);
  }
  // The lead byte alone does not settle validity: E0 80 80 decodes to 0, an overlong form, and F4
  // 90 80 80 to 0x110000, past the last code point.
  if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)
    return fail(r, "invalid UTF-8");
  out.append(r.s, r.i, n);
  r.i += n;
  return true;
}

bool string_value(reader& r, std::string& out) {
  ++r.i;  // the opening quote
  for (;;) {
    if (r.i >= r.s.size()) return fail(r, "string not ended");
    const auto b = static_cast<uint8_t>(r.s[r.i]);
    if (b == '"') {
      ++r.i;
      return true;
    }
    if (b < 0x20) return fail(r, "control character in a string");
    if (b >= 0x80) {
      if (!utf8(r, out)) return false;
      continue;
    }
    if (b != '\\') {
      out += static_cast<char>(b);
      ++r.i;
      continue;
    }
    if (++r.i >= r.s.size()) return fail(r, "escape cut short");
    const char e = r.s[r.i++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t c = 0;
        if (!hex4(r, c)) return false;
        if (c >= 0xD800 && c <= 0xDBFF) {
          uint32_t lo = 0;
          // After hex4, r.i is at most the text's size, where compare sees an empty piece and
          // finds a mismatch instead of throwing.
          if (r.s.compare(r.i, 2, "\\u") != 0) return fail(r, "lone surrogate");
          r.i += 2;
          if (!hex4(r, lo) || lo < 0xDC00 || lo > 0xDFFF) return fail(r, "bad surrogate pair");
          // Each half carries ten bits: for D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
          return fail(r, "lone surrogate");
        }
        put_utf8(out, c);
        break;
      }
      default: return fail(r, "unknown escape");
    }
  }
}

bool number_value(reader& r, json_value& v) {
  const size_t start = r.i;
  auto digits = [&] {
    const size_t from = r.i;
    while (r.i < r.s.size() && r.s[r.i] >= '0' && r.s[r.i] <= '9') ++r.i;
    return r.i > from;
  };
  if (r.s[r.i] == '-') ++r.i;
  // A leading zero stands alone: in 01 the number ends after the 0, and the caller then refuses
  // the 1 as a byte that cannot follow.
  if (r.i < r.s.size() && r.s[r.i] == '0') ++r.i;
  else if (!digits()) return fail(r, "bad number");
  if (r.i < r.s.size() && r.s[r.i] == '.') {
    ++r.i;
    if (!digits()) return fail(r, "bad fraction");
  }
  if (r.i < r.s.size() && (r.s[r.i] == 'e' || r.s[r.i] == 'E')) {
    ++r.i;
    if (r.i < r.s.size() && (r.s[r.i] == '+' || r.s[r.i] == '-')) ++r.i;
    if (!digits()) return fail(r, "bad exponent");
  }
  v.kind = json_value::number_v;
  v.text = r.s.substr(start, r.i - start);
  v.number = std::stod(v.text);
  return true;
}

bool value(reader& r, json_value& v);

bool word(reader& r, const char* w) {
  const std::string s(w);
  // compare shortens its range at the end of the text, so a cut-off "tru" is merely unequal.
  if (r.s.compare(r.i, s.size(), s) != 0) return fail(r, "unknown word");
  r.i += s.size();
  return true;
}

bool value(reader& r, json_value& v) {
  blanks(r);
  if (r.i >= r.s.size()) return fail(r, "value missing");
  // Scalars count as a level too: 64 nested arrays pass if the innermost is empty, but a number
  // inside it would be level 65.
  if (++r.depth > 64) return fail(r, "nested too deep");
  const char c = r.s[r.i];
  bool ok = true;
  if (c == '{') {
    v.kind = json_value::object_v;
    ++r.i;
    blanks(r);
    if (r.i < r.s.size() && r.s[r.i] == '}') {
      ++r.i;
    } else {
      for (;;) {
        blanks(r);
        if (r.i >= r.s.size() || r.s[r.i] != '"') return fail(r, "key missing");
        std::string k;
        if (!string_value(r, k)) return false;
        for (const auto& f : v.fields)
          if (f.first == k) return fail(r, "key \"" + k + "\" twice");
        blanks(r);
        if (r.i >= r.s.size() || r.s[r.i] != ':') return fail(r, "':' missing");
        ++r.i;
        json_value item;
        if (!value(r, item)) return false;
        v.fields.emplace_back(k, std::move(item));
        blanks(r);
        if (r.i < r.s.size() && r.s[r.i] == ',') {
          ++r.i;
          // The next round insists on a quote, which is how a trailing comma before '}' is
          // refused.
          continue;
        }
        if (r.i < r.s.size() && r.s[r.i] == '}') {
          ++r.i;
          break;
        }
        return fail(r, "',' or '}' missing");
      }
    }
  } else if (c == '[') {
    v.kind = json_value::array_v;
    ++r.i;
    blanks(r);
    if (r.i < r.s.size() && r.s[r.i] == ']') {
      ++r.i;
    } else {
      for (;;) {
        json_value item;
        if (!value(r, item)) return false;
        v.items.push_back(std::move(item));
        blanks(r);
        if (r.i < r.s.size() && r.s[r.i] == ',') {
          ++r.i;
          continue;
        }
        if (r.i < r.s.size() && r.s[r.i] == ']') {
          ++r.i;
          break;
        }
        return fail(r, "',' or ']' missing");
      }
    }
  } else if (c == '"') {
    v.kind = json_value::string_v;
    ok = string_value(r, v.text);
  } else if (c == 't') {
    v.kind = json_value::bool_v;
    v.b = true;
    ok = word(r, "true");
  } else if (c == 'f') {
    v.kind = json_value::bool_v;
    ok = word(r, "false");
  } else if (c == 'n') {
    ok = word(r, "null");
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    ok = number_value(r, v);
  } else {
    return fail(r, "unexpected character");
  }
  // The early returns above skip this; after a failure nothing reads depth again.
  --r.depth;
  return ok;
}

}  // namespace

bool parse_json(const std::string& text, json_value& out, std::string& where) {
  reader r{text, 0, {}, 0};
  // Clears what the caller's value held, since value appends to fields and items and leaves kind
  // untouched for null.
  out = {};
  if (!value(r, out)) {
    where = r.why;
    return false;
  }
  blanks(r);
  if (r.i != text.size()) {
    // Called for its message only: value succeeded, so r.why is still empty and takes this reason.
    // out keeps the parsed value even though the result is false.
    fail(r, "bytes after the value");
    where = r.why;
    return false;
  }
  return true;
}

}  // namespace testing_support
