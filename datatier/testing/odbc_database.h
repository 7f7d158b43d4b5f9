// Temporary databases reached through the ODBC provider, for tests: a SQLite file through the
// SQLite ODBC driver, or a database of its own on the PostgreSQL server PARVOLIN_PG_CONNECT
// names through the PostgreSQL ODBC driver. The drivers are named by the paths the build found
// (no driver manager configuration is needed); a test whose driver or server is missing here
// skips itself (OdbcSkipReason).
//
// Thread safety: an OdbcDatabase belongs to the test that made it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "datatier/testing/test_database.h"

namespace datatier::testing {

enum class OdbcEngine { kSqlite, kPostgres };
// "SQLite" or "PostgreSQL", as test names carry it.
std::string OdbcEngineName(OdbcEngine engine);

// Why a database on `engine` cannot be made here, or nullopt when it can.
std::optional<std::string> OdbcSkipReason(OdbcEngine engine);

// The server PARVOLIN_PG_CONNECT names (Provider=PostgreSQL), as a connection string that
// reaches the same database as the same login through the PostgreSQL ODBC driver; nullopt when
// there is no server or no driver.
std::optional<std::string> OdbcFormOfPostgresServer();

class OdbcDatabase {
 public:
  using Contents = TestDatabase::Contents;
  // Throws std::runtime_error when OdbcSkipReason has a reason, else what the data tier throws.
  OdbcDatabase(OdbcEngine engine, Contents contents);
  ~OdbcDatabase();
  OdbcDatabase(const OdbcDatabase&) = delete;
  OdbcDatabase& operator=(const OdbcDatabase&) = delete;

  // "Provider=ODBC;Driver=...;..." naming the database.
  const std::string& ConnectString() const { return connect_string_; }
  // The same database through its engine's own provider.
  const std::string& NativeConnectString() const { return native_connect_string_; }
  // A connection string for the same driver and server naming `database` instead (PostgreSQL),
  // or the file `database` (SQLite).
  std::string ConnectStringFor(const std::string& database) const;

 private:
  OdbcEngine engine_;
  std::unique_ptr<SQLiteTestDatabase> file_;  // SQLite
  std::string server_;  // PostgreSQL: the server's database, for CREATE and DROP
  std::string name_;    // PostgreSQL: the database's name
  std::string connect_string_;
  std::string native_connect_string_;
};

}  // namespace datatier::testing
