/*
 * Turns raw input bytes into UTF-16, ends the process when a check fails, and renders UTF-16 as
 * ASCII for the message. LenientUtf16 asks SequenceLength at every byte of 0x80 or more and falls
 * back to one code unit per byte, so no input is refused.
 */
#include "fuzz/fuzz_input.h"

namespace fuzz {
namespace {

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// The length of the well-formed-looking sequence starting at `i`, or 0 for a stray byte.
// Surrogates are let through on purpose (see the header); overlong forms are not.
std::size_t SequenceLength(std::string_view s, std::size_t i, char32_t* code) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char lead = at(0);
  // Leads 0xC0 and 0xC1 are left out because they could only begin overlong two-byte forms.
  std::size_t n = lead >= 0xC2 && lead <= 0xDF   ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the lead's payload bits: for E2 82 AC, n is 3, the mask is 0x0F, and the code grows from
  // 0x2 through 0x82 to 0x20AC.
  char32_t c = lead & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) {
    if (!IsContinuation(at(k))) return 0;
    c = (c << 6) | (at(k) & 0x3F);
  }
  if ((n == 3 && c < 0x800) || (n == 4 && (c < 0x10000 || c > 0x10FFFF))) return 0;
  *code = c;
  return n;
}

}  // namespace

std::u16string LenientUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    auto byte = static_cast<unsigned char>(bytes[i]);
    char32_t code = 0;
    std::size_t n = byte < 0x80 ? 0 : SequenceLength(bytes, i, &code);
    // Only one byte is consumed here, so the bytes after a broken lead get their own try as a
    // start.
    if (n == 0) {
      out.push_back(byte);
      ++i;
    } else if (code < 0x10000) {
      out.push_back(static_cast<char16_t>(code));
      i += n;
    } else {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
      i += n;
    }
  }
  return out;
}

void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "\n*** invariant broken: %s\n%s%s", what, detail.c_str(),
               detail.empty() ? "" : "\n");
  std::abort();
}

std::string Printable(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

}  // namespace fuzz
