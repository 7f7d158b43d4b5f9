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

// Whether anything but blanks and comments follows the first `;` outside literals, quoted names
// and comments. A text the scan cannot read to its end (an unclosed quote) counts as one
// statement: the database refuses it whole.
inline bool HoldsMoreThanOneStatement(std::string_view sql, Quoting quoting) {
  std::size_t i = 0;
  auto skip_past = [&](std::string_view end, bool backslashes) {
    while (i < sql.size()) {
      if (backslashes && sql[i] == '\\') {
        i += 2;
        continue;
      }
      if (sql.substr(i, end.size()) == end) {
        i += end.size();
        return;
      }
      ++i;
    }
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'') {
      bool escapes =
          quoting == Quoting::kPostgres && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      ++i;
      skip_past("'", escapes);  // a doubled quote reads as two literals back to back
    } else if (c == '"') {
      ++i;
      skip_past("\"", false);
    } else if (quoting == Quoting::kSqlite && c == '[') {
      ++i;
      skip_past("]", false);
    } else if (quoting == Quoting::kSqlite && c == '`') {
      ++i;
      skip_past("`", false);
    } else if (sql.substr(i, 2) == "--" || sql.substr(i, 2) == "/*") {
      i = SkipBlanksAndComments(sql, i);
    } else if (quoting == Quoting::kPostgres && c == '$' && i + 1 < sql.size() &&
               (sql[i + 1] == '$' || std::isalpha(static_cast<unsigned char>(sql[i + 1])) ||
                sql[i + 1] == '_')) {
      std::size_t close = sql.find('$', i + 1);
      if (close == std::string_view::npos) return false;
      std::string_view tag = sql.substr(i, close - i + 1);
      bool is_tag = true;
      for (char t : tag.substr(1, tag.size() - 2))
        is_tag = is_tag && (std::isalnum(static_cast<unsigned char>(t)) || t == '_');
      if (!is_tag) {
        ++i;
        continue;
      }
      i += tag.size();
      skip_past(tag, false);
    } else if (c == ';') {
      std::size_t at = SkipBlanksAndComments(sql, i + 1);
      while (at < sql.size() && sql[at] == ';') at = SkipBlanksAndComments(sql, at + 1);
      return at < sql.size();
    } else {
      ++i;
    }
  }
  return false;
}

}  // namespace datatier::db
