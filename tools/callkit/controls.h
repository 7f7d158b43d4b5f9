// The characters that must never reach a terminal raw, and a JSON document's text with them
// escaped: stored text is hostile, and a JSON writer passes DEL, the C1 controls and the
// separators and bidirectional controls through as they are.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace callkit {

// Decodes the code point at `i` of UTF-8 text, advancing `i`; a stray byte reads as itself.
char32_t NextCodePoint(std::string_view utf8, std::size_t& i);

// Whether the code point must never reach a terminal raw: every C0 and C1 control, DEL, the
// line and paragraph separators and the bidirectional embedding, override and isolate controls.
bool IsControl(char32_t c);

// A JSON document's text with DEL, the C1 controls and the characters above written as \u
// escapes; the document means the same.
std::string EscapeJsonControls(std::string_view json);

}  // namespace callkit
