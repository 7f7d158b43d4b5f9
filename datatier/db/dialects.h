// Each engine's spellings and naming rules, written once for every provider that reaches it: the
// engines' own client libraries and ODBC drivers alike speak the same SQL to the same tables.
//
// Thread safety: constants and pure functions.
#pragma once

#include <cstdint>
#include <string_view>

#include "datatier/db/connection.h"

namespace datatier::db {

// Each defined beside its engine's rules (sqlite_rules.cpp, postgres_rules.cpp).
extern const Dialect kSqliteDialect;
extern const Dialect kPostgresDialect;

// The column type SQLite gives a column declared as `declared` (its affinity rules, and the
// schema's own names for money and dates); kOther for null (an expression).
ColumnType SqliteColumnType(const char* declared);

// The PostgreSQL advisory lock key of a lock name (Connection::LockUntilEnd), the same in every
// process, build and provider, so that all clients of a database agree on it.
std::int64_t AdvisoryLockKey(std::string_view name);

}  // namespace datatier::db
