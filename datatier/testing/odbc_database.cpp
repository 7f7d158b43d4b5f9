#include "datatier/testing/odbc_database.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "datatier/db/connection_string.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"

namespace datatier::testing {
namespace {

// The driver libraries the build found (datatier/CMakeLists.txt), empty when it found none.
constexpr const char* kSqliteDriver = PARVOLIN_ODBC_SQLITE_DRIVER;
constexpr const char* kPostgresDriver = PARVOLIN_ODBC_POSTGRES_DRIVER;

std::optional<db::ConnectionSettings> PostgresServer() {
  const char* server = std::getenv("PARVOLIN_PG_CONNECT");
  if (!server || !*server) return std::nullopt;
  return db::ConnectionSettings::Parse(server);
}

// Quoted as the connection string reader takes a value back unchanged (a file or socket
// directory may hold any character); the provider spells it for ODBC.
std::string Quoted(const std::string& value) {
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

void Drop(const std::string& connect_string) {
  if (connect_string.empty()) return;
  try {
    db::Pool::Instance().Drop(db::Resolve(connect_string).key);
  } catch (const db::Error&) {
    // Nothing was shelved under a string that does not resolve.
  }
}

// The server `server` names, reached through the PostgreSQL ODBC driver, its database `database`.
std::string OdbcFormOf(const db::ConnectionSettings& server, const std::string& database) {
  return "Provider=ODBC;Driver=" + std::string(kPostgresDriver) +
         ";Server=" + Quoted(server.Get("Host").value_or("")) +
         ";Port=" + server.Get("Port").value_or("") + ";UID=" + server.Get("User").value_or("") +
         ";Database=" + database;
}

}  // namespace

std::optional<std::string> OdbcFormOfPostgresServer() {
  std::optional<db::ConnectionSettings> server = PostgresServer();
  if (!server || !*kPostgresDriver) return std::nullopt;
  return OdbcFormOf(*server, server->Require("Database"));
}

std::string OdbcEngineName(OdbcEngine engine) {
  return engine == OdbcEngine::kSqlite ? "SQLite" : "PostgreSQL";
}

std::optional<std::string> OdbcSkipReason(OdbcEngine engine) {
  if (engine == OdbcEngine::kSqlite)
    return *kSqliteDriver ? std::nullopt
                          : std::optional<std::string>("no SQLite ODBC driver was found");
  if (!*kPostgresDriver) return "no PostgreSQL ODBC driver was found";
  if (!PostgresServer()) return "PARVOLIN_PG_CONNECT names no PostgreSQL server";
  return std::nullopt;
}

OdbcDatabase::OdbcDatabase(OdbcEngine engine, Contents contents) : engine_(engine) {
  if (std::optional<std::string> why = OdbcSkipReason(engine)) throw std::runtime_error(*why);
  if (engine == OdbcEngine::kSqlite) {
    file_ = std::make_unique<TempDatabase>(Contents::kNothing);
    native_connect_string_ = file_->ConnectString();
    connect_string_ = ConnectStringFor(file_->path());
  } else {
    static std::atomic<int> serial{0};
    name_ = "parvolin_odbc_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
    server_ = ConnectStringFor(PostgresServer()->Require("Database"));
    Open(server_)->Execute("CREATE DATABASE " + name_);
    connect_string_ = ConnectStringFor(name_);
    const db::ConnectionSettings server = *PostgresServer();
    native_connect_string_ = "Provider=PostgreSQL;Host=" + Quoted(server.Get("Host").value_or("")) +
                             ";Port=" + server.Get("Port").value_or("") +
                             ";User=" + server.Get("User").value_or("") + ";Database=" + name_;
  }
  if (contents == Contents::kSchema) CreateSchema(connect_string_);
  if (contents == Contents::kDemoData) FillDemoData(connect_string_);
}

OdbcDatabase::~OdbcDatabase() {
  Drop(connect_string_);
  Drop(native_connect_string_);
  if (engine_ == OdbcEngine::kPostgres) {
    try {
      Open(server_)->Execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
      // A database left behind costs only space on a throwaway server; failing the teardown
      // would hide the test's own outcome.
    }
  }
}

std::string OdbcDatabase::ConnectStringFor(const std::string& database) const {
  if (engine_ == OdbcEngine::kSqlite)
    return "Provider=ODBC;Driver=" + std::string(kSqliteDriver) + ";Database=" + Quoted(database);
  return OdbcFormOf(*PostgresServer(), database);
}

}  // namespace datatier::testing
