/*
 * Turns UTF-8 text into forms fit for a terminal, a CSV or TSV field or JSON output, and measures
 * its columns. EscapeControls, DisplayWidth and EscapeJsonControls walk the text through Next, one
 * code point at a time, while the CSV and TSV functions work byte by byte, as their special
 * characters are ASCII. IsControl is the one list of characters that both escaping functions
 * consult. The only shared state is the locale that Width makes on first use.
 */
#include "tools/parvolin/terminal_text.h"

#include <clocale>
#include <cstdio>
#include <cwchar>

#include <locale.h>

namespace client {
namespace {

// Decodes the code point at `i` of valid UTF-8, advancing `i`; a stray byte reads as itself.
char32_t Next(std::string_view utf8, std::size_t& i) {
  unsigned char lead = static_cast<unsigned char>(utf8[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (lead >= 0x80 && lead < 0xC0) length = 1;
  // The mask drops the length bits of the lead byte: E2 82 AC has length 3, so 0xE2 & 0x0F gives
  // 2, and two continuation bytes make it U+20AC.
  char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
  // On a sequence cut off at the end this passes the size; callers loop on i < size, and substr
  // clamps the count.
  i += length;
  return c;
}

std::string Hex(char32_t c, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(c));
  return text;
}

// wcwidth answers by the LC_CTYPE of the thread; the tool measures UTF-8 whatever the
// user's locale is, so it asks under a UTF-8 one of its own, made once.
class Utf8Ctype {
 public:
  Utf8Ctype() : locale_(newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr)) {}
  ~Utf8Ctype() {
    if (locale_) freelocale(locale_);
  }
  locale_t get() const { return locale_; }

 private:
  locale_t locale_;
};

int Width(char32_t c) {
  static const Utf8Ctype ctype;
  if (!ctype.get()) return 1;
  locale_t previous = uselocale(ctype.get());
  int width = wcwidth(static_cast<wchar_t>(c));
  // uselocale changes the whole thread, so the caller's locale must be put back before returning.
  uselocale(previous);
  return width < 0 ? 1 : width;
}

bool IsEmojiModifier(char32_t c) {
  return c >= 0x1F3FB && c <= 0x1F3FF;
}
constexpr char32_t kZeroWidthJoiner = 0x200D;

}  // namespace

bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string EscapeControls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    char32_t c = Next(utf8, i);
    if (!IsControl(c)) {
      out.append(utf8.substr(start, i - start));
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0x1B:
        out += "\\e";
        break;
      default:
        out += c < 0x80 ? "\\x" + Hex(c, 2) : "\\u{" + Hex(c, 4) + "}";
    }
  }
  return out;
}

std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  bool joined = false;
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = Next(utf8, i);
    if (c == kZeroWidthJoiner) {
      joined = true;
      continue;
    }
    // A woman, a joiner and a laptop measure 2 + 0 + 0 = 2 columns. The joiner hides just the next
    // character, so the flag is cleared after each one.
    if (!joined && !IsEmojiModifier(c)) width += static_cast<std::size_t>(Width(c));
    joined = false;
  }
  return width;
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  // Quotes are doubled inside the quoted field: a"b becomes "a""b".
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string TsvField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // The backslash is escaped too, so a stored backslash followed by t stays distinct from a
      // tab.
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeJsonControls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    std::size_t start = i;
    char32_t c = Next(json, i);
    // Below U+0020 a JSON writer escapes already; outside strings only ASCII blanks occur.
    if (c >= 0x7F && IsControl(c))
      out += "\\u" + Hex(c, 4);
    else
      out.append(json.substr(start, i - start));
  }
  return out;
}

}  // namespace client
