/*
 * Makes stored text fit for a terminal or a delimited file, and measures the columns it takes.
 * EscapeControls and DisplayWidth walk the text with NextCodePoint, which moves the index past
 * each character. CsvField and TsvField go byte by byte, which works for UTF-8 because the ASCII
 * bytes they look for do not occur inside a longer character.
 */
#include "tools/parvolin/terminal_text.h"

#include <clocale>
#include <cstdio>
#include <cwchar>

#include <locale.h>

#include "tools/callkit/controls.h"

namespace client {
namespace {

using callkit::IsControl;
using callkit::NextCodePoint;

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
  // uselocale changes the calling thread alone, and the old locale is put back right after the
  // question. Where wcwidth has no answer (-1), the character counts as one column.
  locale_t previous = uselocale(ctype.get());
  int width = wcwidth(static_cast<wchar_t>(c));
  uselocale(previous);
  return width < 0 ? 1 : width;
}

bool IsEmojiModifier(char32_t c) {
  return c >= 0x1F3FB && c <= 0x1F3FF;
}
constexpr char32_t kZeroWidthJoiner = 0x200D;

}  // namespace

std::string EscapeControls(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t start = i;
    char32_t c = NextCodePoint(utf8, i);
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
    char32_t c = NextCodePoint(utf8, i);
    // The joiner takes no column and suppresses the width of the next character: two wide emoji
    // joined by it count 2 + 0 + 0 = 2.
    if (c == kZeroWidthJoiner) {
      joined = true;
      continue;
    }
    if (!joined && !IsEmojiModifier(c)) width += static_cast<std::size_t>(Width(c));
    joined = false;
  }
  return width;
}

std::string CsvField(std::string_view text) {
  if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

std::string TsvField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Doubling a stored backslash keeps a backslash followed by a t apart from an escaped tab.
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

}  // namespace client
