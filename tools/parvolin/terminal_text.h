// Text from stored data as a terminal may safely be given it, and measured as it shows it.
//
// Stored text is hostile: a control character or an escape sequence sent raw to a terminal
// moves the cursor, rewrites what was shown, changes the title or worse. So every C0 and C1
// control, DEL, the line and paragraph separators and the bidirectional embedding, override
// and isolate controls are written as escapes: "\n", "\r", "\t", "\e" for ESC, "\xHH" for the
// other single bytes, "\u{HHHH}" for the others.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace client {

// `utf8` with every character callkit::IsControl names escaped as above; everything else as it is.
std::string EscapeControls(std::string_view utf8);

// The columns a terminal gives valid UTF-8 text, by the C library's wcwidth (East Asian wide
// characters and emoji two, combining marks none), a character joined to the one before it by
// ZERO WIDTH JOINER or an emoji modifier counting nothing; any other character one.
std::size_t DisplayWidth(std::string_view utf8);

// One field of a CSV record (RFC 4180): quoted when it holds a comma, quote, CR or LF.
std::string CsvField(std::string_view text);
// One field of a tab-separated record: backslash, tab, CR and LF written as \\, \t, \r, \n.
std::string TsvField(std::string_view text);

}  // namespace client
