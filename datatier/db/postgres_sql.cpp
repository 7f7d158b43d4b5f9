#include "datatier/db/postgres_sql.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "datatier/db/dialects.h"
#include "datatier/db/sql_text.h"
#include "platform/com/ascii.h"

namespace datatier::db {

std::string LeadingKeyword(std::string_view sql) {
  std::size_t at = SkipToFirstWord(sql, 0);
  std::string word;
  while (at < sql.size() && std::isalpha(static_cast<unsigned char>(sql[at])))
    word.push_back(com::AsciiUpper(sql[at++]));
  return word;
}

const char* RefusalOfKeyword(std::string_view keyword) {
  static const std::set<std::string, std::less<>> transaction = {
      "BEGIN", "START", "COMMIT", "END", "ROLLBACK", "ABORT", "SAVEPOINT", "RELEASE", "PREPARE"};
  static const std::set<std::string, std::less<>> settings = {"SET",    "RESET",    "DISCARD",
                                                              "LISTEN", "UNLISTEN", "NOTIFY"};
  static const std::set<std::string, std::less<>> outside = {"COPY", "DO", "CALL", "LOAD"};
  if (transaction.count(keyword))
    return "it would begin or end a transaction, which belongs to the data tier";
  if (settings.count(keyword)) return "it would change a setting of the connection";
  if (outside.count(keyword)) return "it would reach outside the database's tables";
  return nullptr;
}

namespace {

// The first key of an identifier's lock: the table's, from the name as the schema spells it.
std::string IdentifierLockKey(std::string_view table) {
  return std::to_string(
      static_cast<std::int32_t>(AdvisoryLockKey("identifier " + std::string(table))));
}

}  // namespace

std::string HoldIdentifierSql(std::string_view table, std::int64_t id) {
  return "SELECT pg_advisory_xact_lock(" + IdentifierLockKey(table) + ", " + std::to_string(id) +
         ")";
}

NextUnusedQueries NextUnusedSql(std::string_view sequence, std::string_view table,
                                std::string_view column) {
  const std::string next = "nextval('" + std::string(sequence) + "')";
  // In order: a value past the range is the caller's to refuse; one the table holds, or that
  // another transaction holds (inserting a row under it, or having drawn it), is taken.
  const std::string taken = "CASE WHEN s.n > 2147483647 THEN 0 WHEN EXISTS (SELECT 1 FROM " +
                            std::string(table) + " WHERE " + std::string(column) +
                            " = s.n) THEN 1 WHEN pg_try_advisory_xact_lock(" +
                            IdentifierLockKey(table) + ", CAST(s.n AS INTEGER)) THEN 0 ELSE 1 END";
  return {"SELECT s.n, " + taken + " FROM (SELECT " + next + " AS n) s",
          "SELECT min(s.n) FROM (SELECT " + next +
              " AS n FROM generate_series(1, CAST(? AS BIGINT))) s WHERE " + taken + " = 0"};
}

bool LooksReadOnly(std::string_view sql, std::string_view keyword) {
  if (keyword != "SELECT" && keyword != "VALUES" && keyword != "TABLE" && keyword != "SHOW")
    return false;
  return com::FindIgnoringAsciiCase(sql, " INTO ") == std::string_view::npos &&
         com::FindIgnoringAsciiCase(sql, "FOR UPDATE") == std::string_view::npos;
}

std::string NumberPlaceholders(std::string_view sql, int* count) {
  std::string out;
  out.reserve(sql.size() + 8);
  int n = 0;
  std::size_t i = 0;
  auto copy_until = [&](std::string_view end, bool backslash_escapes) {
    while (i < sql.size()) {
      if (backslash_escapes && sql[i] == '\\' && i + 1 < sql.size()) {
        out += sql.substr(i, 2);
        i += 2;
        continue;
      }
      if (sql.compare(i, end.size(), end) == 0) {
        out += end;
        i += end.size();
        return;
      }
      out.push_back(sql[i++]);
    }
  };
  while (i < sql.size()) {
    char c = sql[i];
    if (c == '\'') {
      bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      out.push_back(sql[i++]);
      copy_until("'", escapes);  // a doubled quote reads as two literals back to back
    } else if (c == '"') {
      out.push_back(sql[i++]);
      copy_until("\"", false);
    } else if (sql.compare(i, 2, "--") == 0) {
      copy_until("\n", false);
    } else if (sql.compare(i, 2, "/*") == 0) {
      out += "/*";
      i += 2;
      copy_until("*/", false);
    } else if (c == '$' && i + 1 < sql.size() &&
               (sql[i + 1] == '$' || std::isalpha(static_cast<unsigned char>(sql[i + 1])))) {
      std::size_t close = sql.find('$', i + 1);
      std::string_view tag =
          close == std::string_view::npos ? std::string_view{} : sql.substr(i, close - i + 1);
      bool is_tag = !tag.empty() && std::all_of(tag.begin() + 1, tag.end() - 1, [](char t) {
        return std::isalnum(static_cast<unsigned char>(t)) || t == '_';
      });
      if (!is_tag) {
        out.push_back(sql[i++]);
        continue;
      }
      out += tag;
      i += tag.size();
      copy_until(tag, false);
    } else if (c == '?') {
      out += "$" + std::to_string(++n);
      ++i;
    } else {
      out.push_back(sql[i++]);
    }
  }
  *count = n;
  return out;
}

}  // namespace datatier::db
