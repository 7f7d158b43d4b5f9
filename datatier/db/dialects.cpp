#include "datatier/db/dialects.h"

#include <string>

#include "platform/com/ascii.h"

namespace datatier::db {

ColumnType SqliteColumnType(const char* declared) {
  if (!declared) return ColumnType::kOther;
  const std::string d = com::AsciiUppercase(declared);
  auto has = [&](const char* part) { return d.find(part) != std::string::npos; };
  if (has("INT")) return ColumnType::kInteger;
  if (has("CURRENCY") || has("MONEY")) return ColumnType::kMoney;
  if (has("DATE") || has("TIME")) return ColumnType::kDate;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return ColumnType::kText;
  if (has("REAL") || has("FLOA") || has("DOUB")) return ColumnType::kReal;
  return ColumnType::kOther;
}

// SQLite's spellings. A file database has one writer at a time, so a counter moved inside the
// writer's own transaction serves as well as a sequence; it keeps none. It has no exact decimal
// type either: the exact integer of a money column sits in a column of its own, and the money
// column is computed from it, read-only, so that SQL never meets a scaled integer.
const Dialect kSqliteDialect{
    .syntax = SqlSyntax::kSqlite,
    .integer = "INTEGER",
    .real = "REAL",
    .text = "TEXT",
    .date = "DATETIME",   // NUMERIC affinity keeps the agreed text as text
    .money = "CURRENCY",  // NUMERIC affinity keeps the scaled integers as integers
    .table_names =
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
        "'sqlite!_%' ESCAPE '!' ORDER BY name",
    .clock = "SELECT strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')",
    .sequences = false,
    .money_form = {.definition = "{column}Scaled CURRENCY,\n  {column} REAL GENERATED ALWAYS AS "
                                 "({column}Scaled / 10000.0) VIRTUAL",
                   .column = "{column}Scaled",
                   .value = "?",
                   .scaled = "{qualified}Scaled",
                   .migration = {"ALTER TABLE {table} RENAME COLUMN {column} TO {column}Scaled",
                                 "ALTER TABLE {table} ADD COLUMN {column} REAL GENERATED ALWAYS AS "
                                 "({column}Scaled / 10000.0) VIRTUAL"}},
};

// The advisory lock key of a lock name: FNV-1a over "parvolin:" and the name, the same in every
// process and build (unlike std::hash), so that all clients of a database agree on it.
std::int64_t AdvisoryLockKey(std::string_view name) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (std::string_view part : {std::string_view("parvolin:"), name})
    for (unsigned char c : part) hash = (hash ^ c) * 1099511628211ULL;
  return static_cast<std::int64_t>(hash);
}

// PostgreSQL's spellings. Money is an exact decimal column in currency units; the Money cell
// crosses as the scaled integer, divided and multiplied on the server, exactly. The clock is
// truncated to the second as SQLite's is: localtimestamp(0) would round, half the time to a
// second that has not yet come.
const Dialect kPostgresDialect{
    .syntax = SqlSyntax::kPostgres,
    .integer = "INTEGER",
    .real = "DOUBLE PRECISION",
    .text = "TEXT",
    .date = "TIMESTAMP(0)",
    .money = "NUMERIC(19,4)",  // exact, in currency units, CY's whole range
    .table_names =
        "SELECT table_name FROM information_schema.tables WHERE table_schema = "
        "current_schema() AND table_type = 'BASE TABLE' ORDER BY table_name",
    .clock = "SELECT to_char(localtimestamp, 'YYYY-MM-DD HH24:MI:SS')",
    .sequences = true,
    .money_form = {.definition = "{column} NUMERIC(19,4)",
                   .column = "{column}",
                   .value = "CAST(? AS NUMERIC) / 10000",
                   .scaled = "CAST({qualified} * 10000 AS BIGINT)",
                   .migration = {"ALTER TABLE {table} ALTER COLUMN {column} TYPE NUMERIC(19,4) "
                                 "USING CAST({column} AS NUMERIC) / 10000"}},
};

}  // namespace datatier::db
