// Why list --for says "rejected": the recipient the export met that is not
// the name asked for, quoted with its invisible bytes escaped, and, when it
// is nearly that name, how it differs. The export's own test is exact but
// for the case of a-z (recipient_matches); a sysop whose mail stopped has
// most often a name that differs only by blanks at its ends (padding), by
// blanks inside it, or by the case of a DOS letter above 0x7F, which the
// export does not fold. Those are tried here, in that order, with a-z
// folded as the export folds them.
#include <string>
#include <string_view>

#include "info_commands.h"
#include "visible_text.h"

namespace {

// Columns of the recipient quoted in a row: the TO column shows more of
// it, and OUTCOME's width is every row's.
constexpr size_t SHOWN_MAX = 12;

// The visible form of bytes cut at SHOWN_MAX bytes of it, never inside an
// escape or a UTF-8 sequence, with "..." when cut.
std::string shown_cut(std::string_view bytes) {
  std::string v = visible_text(bytes.substr(0, SHOWN_MAX * 4));
  if (v.size() <= SHOWN_MAX && bytes.size() <= SHOWN_MAX * 4) return v;
  size_t p = SHOWN_MAX;
  while (p > 0 && (static_cast<uint8_t>(v[p]) & 0xC0) == 0x80) --p;
  const size_t from = p >= 3 ? p - 3 : 0;
  const size_t slash = v.rfind('\\', p - 1);
  if (p > 0 && slash != std::string::npos && slash >= from) {
    const size_t len = v[slash + 1] == 'x' ? 4 : 2;
    if (slash + len > p) p = slash;
  }
  return v.substr(0, p) + "...";
}

// a-z as A-Z (the export's folding); with high, the lower-case letters of
// code page 437 as their capitals too.
unsigned char fold(unsigned char c, bool high) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  if (!high) return c;
  switch (c) {
    case 0x87: return 0x80;  // c cedilla
    case 0x81: return 0x9A;  // u diaeresis
    case 0x82: return 0x90;  // e acute
    case 0x84: return 0x8E;  // a diaeresis
    case 0x86: return 0x8F;  // a ring
    case 0x91: return 0x92;  // ae
    case 0x94: return 0x99;  // o diaeresis
    case 0xA4: return 0xA5;  // n tilde
    default: return c;
  }
}

enum class blanks { kept, ends, all };

std::string normal(std::string_view s, blanks b, bool high) {
  if (b == blanks::ends) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  }
  std::string out;
  for (char ch : s) {
    if (b == blanks::all && ch == ' ') continue;
    out += static_cast<char>(fold(static_cast<unsigned char>(ch), high));
  }
  return out;
}

}  // namespace

std::string rejection_text(std::string_view recipient, std::string_view asked) {
  std::string text = "rejected: to \"" + shown_cut(recipient) + "\"";
  struct near_miss {
    blanks b;
    bool high;
    const char* says;
  };
  static const near_miss MISSES[] = {
      {blanks::ends, false, "differs only by padding"},
      {blanks::all, false, "differs only by blanks"},
      {blanks::kept, true, "differs only by the case of bytes above 0x7F"},
      {blanks::ends, true, "differs only by padding and the case of bytes above 0x7F"},
      {blanks::all, true, "differs only by blanks and the case of bytes above 0x7F"},
  };
  for (const near_miss& m : MISSES)
    if (normal(recipient, m.b, m.high) == normal(asked, m.b, m.high)) return text + " (" + m.says + ")";
  return text;
}
