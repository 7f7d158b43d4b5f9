// SQL text as the ODBC provider reads it before a driver does: where a statement ends. A driver
// may run every statement of a text it is given; the provider sends exactly one.
//
// Thread safety: pure functions.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

#include "datatier/db/sql_text.h"

namespace datatier::db {

// How an engine quotes: PostgreSQL has dollar quotes ($tag$...$tag$) and E'' strings with
// backslash escapes, SQLite names in [] and ``.
enum class Quoting { kSqlite, kPostgres };

// Where the block comment opening at `at` ends: the text's end when it is not closed. On
// PostgreSQL block comments nest; on SQLite the first */ ends one.
inline std::size_t BlockCommentEnd(std::string_view sql, std::size_t at, Quoting quoting) {
  int depth = 0;
  while (at < sql.size()) {
    if (sql.substr(at, 2) == "/*") {
      ++depth;
      at += 2;
    } else if (sql.substr(at, 2) == "*/") {
      at += 2;
      if (--depth == 0 || quoting == Quoting::kSqlite) return at;
    } else {
      ++at;
    }
  }
  return at;
}

// Whether `c` continues a word (a name, a keyword, a number): a quote or `$` right after one
// starts no literal of its own on PostgreSQL (tablE'x' is a name and a plain literal; a$b$ is a
// name).
inline bool ContinuesWord(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// Whether anything but blanks, comments and `;` follows the first `;` outside literals, quoted
// names and comments, as the engine reads them. Where the scan might read a text otherwise than
// the engine, it errs towards finding a second statement: it ends a comment no later, and opens
// a literal no sooner, than the engine does. A text it cannot read to its end (an unclosed
// quote) counts as one statement: the engine refuses it whole.
inline bool HoldsMoreThanOneStatement(std::string_view sql, Quoting quoting) {
  const bool postgres = quoting == Quoting::kPostgres;
  std::size_t i = 0;
  // Past the closing `end` of a literal or quoted name opened just before `i`.
  auto skip_past = [&](std::string_view end, bool backslashes) {
    while (i < sql.size()) {
      if (backslashes && sql[i] == '\\') {
        i += 2;
      } else if (sql.substr(i, end.size()) == end) {
        i += end.size();
        return;
      } else {
        ++i;
      }
    }
  };
  // Past blanks, comments and further `;`, from `at`.
  auto skip_empty = [&](std::size_t at) {
    for (;;) {
      if (at < sql.size() && (std::isspace(static_cast<unsigned char>(sql[at])) || sql[at] == ';'))
        ++at;
      else if (sql.substr(at, 2) == "--")
        at = SkipBlanksAndComments(sql, at);
      else if (sql.substr(at, 2) == "/*")
        at = BlockCommentEnd(sql, at, quoting);
      else
        return at;
    }
  };
  while (i < sql.size()) {
    const char c = sql[i];
    const bool after_word = i > 0 && ContinuesWord(sql[i - 1]);
    if (c == '\'') {
      // E'...' takes backslash escapes; the E must start a word of its own.
      bool escapes = postgres && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') &&
                     !(i > 1 && ContinuesWord(sql[i - 2]));
      ++i;
      skip_past("'", escapes);  // a doubled quote reads as two literals back to back
    } else if (c == '"') {
      ++i;
      skip_past("\"", false);
    } else if (!postgres && (c == '[' || c == '`')) {
      ++i;
      skip_past(c == '[' ? "]" : "`", false);
    } else if (sql.substr(i, 2) == "--") {
      i = SkipBlanksAndComments(sql, i);
    } else if (sql.substr(i, 2) == "/*") {
      i = BlockCommentEnd(sql, i, quoting);
    } else if (postgres && c == '$' && !after_word) {
      // A dollar quote: $tag$ ... $tag$, the tag a name or empty ($1 is a parameter).
      std::size_t close = sql.find('$', i + 1);
      std::string_view tag =
          close == std::string_view::npos ? std::string_view() : sql.substr(i, close - i + 1);
      bool is_tag =
          !tag.empty() && (tag.size() == 2 || !std::isdigit(static_cast<unsigned char>(tag[1])));
      for (std::size_t t = 1; is_tag && t + 1 < tag.size(); ++t)
        is_tag = std::isalnum(static_cast<unsigned char>(tag[t])) || tag[t] == '_' ||
                 static_cast<unsigned char>(tag[t]) >= 0x80;
      if (!is_tag) {
        ++i;
        continue;
      }
      i += tag.size();
      skip_past(tag, false);
    } else if (c == ';') {
      return skip_empty(i + 1) < sql.size();
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace datatier::db
