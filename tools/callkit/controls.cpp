/*
 * Decodes UTF-8 one code point at a time, so that a JSON text can be copied with its control
 * characters from DEL up rewritten as escapes and the rest left byte for byte.
 */
#include "tools/callkit/controls.h"

#include <cstdio>

namespace callkit {

char32_t NextCodePoint(std::string_view utf8, std::size_t& i) {
  unsigned char lead = static_cast<unsigned char>(utf8[i]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A continuation byte with no lead would count as length 2 above; taken alone, it cannot swallow
  // the byte after it.
  if (lead >= 0x80 && lead < 0xC0) length = 1;
  // The mask keeps the payload bits of the lead byte: C2 85 has length 2 and mask 0x1F, which
  // gives 0x02, then (0x02 << 6) | 0x05 = 0x85, a C1 control.
  char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
  for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
  i += length;
  return c;
}

bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x061C ||
         c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string EscapeJsonControls(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size();) {
    std::size_t start = i;
    char32_t c = NextCodePoint(json, i);
    // Below U+0020 a JSON writer escapes already; outside strings only ASCII blanks occur.
    if (c >= 0x7F && IsControl(c)) {
      char escape[16];
      // The characters IsControl names all lie below U+10000, so four hex digits do and no
      // surrogate pair is needed.
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(json.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace callkit
