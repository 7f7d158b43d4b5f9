// Scanning SQL text the way every database reads it, for the few places that look at a
// statement before a database does (its first words): blanks and comments.
//
// Thread safety: pure functions.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

namespace datatier::db {

// The position after the blanks and comments (from -- to the end of the line, /* to */) that
// start at `at`; the text's end when a comment is not closed. A line ends at a carriage return
// as well as a line feed, as PostgreSQL reads it (SQLite at a line feed alone: ending a comment
// sooner than the engine errs towards seeing more of the text as code).
inline std::size_t SkipBlanksAndComments(std::string_view sql, std::size_t at) {
  while (at < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[at]))) {
      ++at;
    } else if (sql.substr(at, 2) == "--") {
      std::size_t end = sql.find_first_of("\n\r", at);
      at = end == std::string_view::npos ? sql.size() : end + 1;
    } else if (sql.substr(at, 2) == "/*") {
      std::size_t end = sql.find("*/", at + 2);
      at = end == std::string_view::npos ? sql.size() : end + 2;
    } else {
      break;
    }
  }
  return at;
}

// The same, passing opening parentheses too: where the first word of a statement such as
// "(SELECT 1)" stands.
inline std::size_t SkipToFirstWord(std::string_view sql, std::size_t at) {
  at = SkipBlanksAndComments(sql, at);
  while (at < sql.size() && sql[at] == '(') at = SkipBlanksAndComments(sql, at + 1);
  return at;
}

}  // namespace datatier::db
