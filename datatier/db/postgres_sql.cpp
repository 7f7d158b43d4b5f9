#include "datatier/db/postgres_sql.h"

#include <functional>
#include <set>

#include "datatier/db/dialects.h"
#include "platform/com/ascii.h"

namespace datatier::db {

const char* RefusalOfKeyword(std::string_view keyword) {
  // The transparent std::less<> lets count() take a string_view without building a string. The
  // match is case-sensitive, so a lower-case keyword would pass unrefused.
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
  // Reading keywords alone are not enough: SELECT ... INTO creates a table and FOR UPDATE takes
  // row locks.
  return com::FindIgnoringAsciiCase(sql, " INTO ") == std::string_view::npos &&
         com::FindIgnoringAsciiCase(sql, "FOR UPDATE") == std::string_view::npos;
}

}  // namespace datatier::db
