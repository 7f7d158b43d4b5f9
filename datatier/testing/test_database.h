// The databases the tests run on: a fresh one per test, on SQLite or on PostgreSQL, reached
// through the engine's own provider or through its ODBC driver, so that the same test runs
// unchanged on each; a look into any database by its connection string, on connections of the
// test's own; and snapshots of every row of every table, so that a test can tell exactly what a
// call changed.
//
// The engines are one table, kEngineTable: a suite that runs on each engine takes its parameters
// from it (kEngines), and a suite that runs on one takes the one the process was started for,
// ChooseEngine(), with the build registering it once per engine (PARVOLIN_TEST_ENGINES):
//   PARVOLIN_WHOLESTACK_DB=sqlite           a temporary SQLite file (also the default)
//   PARVOLIN_WHOLESTACK_DB=postgresql       the server PARVOLIN_PG_CONNECT names
//   PARVOLIN_WHOLESTACK_DB=odbc-sqlite      a temporary SQLite file through the SQLite ODBC driver
//   PARVOLIN_WHOLESTACK_DB=odbc-postgresql  that server through the PostgreSQL ODBC driver
// Without PARVOLIN_WHOLESTACK_DB, PostgreSQL is chosen whenever PARVOLIN_PG_CONNECT is set.
// SQLite always runs; PostgreSQL runs when PARVOLIN_PG_CONNECT names a server, each test on a
// database of its own there that is dropped again at its end, so that tests running side by
// side never meet each other's rows. The ODBC engines run where the ODBC provider is built and
// the build found the engine's driver (named by its library path, so that no driver manager
// configuration is needed), PostgreSQL's again only with a server.
//
// Thread safety: a TestDatabase belongs to the test that made it; Open, Query, Count, Execute
// and TakeSnapshot use connections of their own and are safe from any thread. The free
// functions are safe from any thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatier/db/connection.h"
#include "platform/testing/temp_directory.h"

namespace datatier::testing {

enum class Engine { kSQLite, kPostgreSQL, kOdbcSQLite, kOdbcPostgreSQL };

// Every engine the tests run on, in the order a suite runs them: its name as test names carry
// it, as PARVOLIN_WHOLESTACK_DB takes it, and the engine whose own provider reaches the same
// kind of database (itself for SQLite and PostgreSQL). Another engine is one more line here,
// beside its kind of TestDatabase (Create) and its reason to skip.
struct EngineEntry {
  Engine engine;
  std::string_view name;
  std::string_view setting;
  Engine native;
};
inline constexpr EngineEntry kEngineTable[] = {
    {Engine::kSQLite, "SQLite", "sqlite", Engine::kSQLite},
    {Engine::kPostgreSQL, "PostgreSQL", "postgresql", Engine::kPostgreSQL},
    {Engine::kOdbcSQLite, "OdbcSQLite", "odbc-sqlite", Engine::kSQLite},
    {Engine::kOdbcPostgreSQL, "OdbcPostgreSQL", "odbc-postgresql", Engine::kPostgreSQL},
};
// The engines alone, as a suite's parameters (::testing::ValuesIn(kEngines)).
inline constexpr auto kEngines = [] {
  std::array<Engine, std::size(kEngineTable)> engines{};
  for (std::size_t i = 0; i < engines.size(); ++i) engines[i] = kEngineTable[i].engine;
  return engines;
}();
// Whether an engine of the table reaches its database through the ODBC provider.
constexpr bool ThroughOdbc(const EngineEntry& entry) {
  return entry.native != entry.engine;
}
// The engines through the ODBC provider alone, as the parameters of that provider's suites.
inline constexpr auto kOdbcEngines = [] {
  std::array<Engine, std::ranges::count_if(kEngineTable, ThroughOdbc)> engines{};
  std::size_t i = 0;
  for (const EngineEntry& entry : kEngineTable)
    if (ThroughOdbc(entry)) engines.at(i++) = entry.engine;
  return engines;
}();
// The engine's name in kEngineTable: "SQLite", "OdbcPostgreSQL".
std::string EngineName(Engine engine);
// The engine of the same kind of database through its own provider: kSQLite or kPostgreSQL.
// A test that differs by the database rather than the provider asks this.
Engine NativeEngine(Engine engine);

// Why a test that stops a wait for another writer's lock cannot run through the SQLite ODBC
// driver: the wait outlasts any deadline there (the data tier's README).
inline constexpr std::string_view kSqliteDriverLockWait =
    "through the SQLite ODBC driver a wait for another writer's lock is not stopped at the "
    "transaction's deadline";

// The server PARVOLIN_PG_CONNECT names, or nullopt.
std::optional<std::string> PostgresServer();

// The engine the environment chooses, as described above. Throws std::invalid_argument naming
// an unknown PARVOLIN_WHOLESTACK_DB value.
Engine ChooseEngine();

// Why a test on `engine` cannot run here (PostgreSQL without a server, an ODBC engine without
// the provider or its driver), or nullopt when it can.
std::optional<std::string> ReasonToSkip(Engine engine);

// A connection of its own to the database `connect_string` names, outside the pool and any
// transaction. Throws what the data tier throws.
std::unique_ptr<db::Connection> Open(std::string_view connect_string);
// Each on a connection of its own, opened for the call.
db::Rows Query(std::string_view connect_string, std::string_view sql);
// The number of rows of `table`, or of those matching `where` when given.
std::int64_t Count(std::string_view connect_string, std::string_view table,
                   std::string_view where = {});
// Runs one statement.
void Execute(std::string_view connect_string, std::string_view sql);

// Table name -> its rows, each row its cells in schema column order, rows sorted. Every table of
// the schema is in it, the identifier counter among them.
using TableRows = std::vector<std::vector<db::Value>>;
using Snapshot = std::map<std::string, TableRows>;

// How Differences judges the identifier counter table.
enum class Counters {
  // Its rows are compared as every other table's are.
  kUnchanged,
  // An identifier once issued may stay issued: counters moved to higher values, and counters
  // begun, are no difference. A counter gone or moved down still is.
  kMayAdvance,
};

// Every row one snapshot has and the other lacks, one line each, and every table one of them
// lacks; empty when they are alike.
std::string Differences(const Snapshot& before, const Snapshot& after, Counters counters);

class TestDatabase {
 public:
  // kNothing: an empty database, which the data tier fills with its schema on first use.
  enum class Contents { kNothing, kSchema, kDemoData };

  virtual ~TestDatabase() = default;

  // A new database holding `contents` on `engine`. Throws std::invalid_argument naming what
  // ReasonToSkip names when there is a reason, else what the data tier throws.
  static std::unique_ptr<TestDatabase> Create(Contents contents, Engine engine);

  // The connection string the components take, UTF-8 and UTF-16.
  virtual const std::string& ConnectString() const = 0;
  std::u16string ConnectString16() const;
  // The same database through its engine's own provider (the connection string itself on a
  // native engine).
  virtual const std::string& NativeConnectString() const { return ConnectString(); }
  // The connection string of this one's engine and provider naming `database` instead: another
  // database of the server, or another SQLite file.
  virtual std::string ConnectStringFor(const std::string& database) const = 0;

  // What a call that rolled back may leave of the identifier counter. SQLite moves it in the
  // caller's transaction, which takes it back; a server database issues identifiers from
  // sequences, which are not in any table, and leaves the counter alone.
  virtual Counters CountersAfterRollback() const = 0;

  // A connection of its own, outside the pool and any transaction.
  std::unique_ptr<db::Connection> Open() const;
  db::Rows Query(std::string_view sql) const;
  // The number of rows of `table`, or of those matching `where` when given.
  std::int64_t Count(std::string_view table, std::string_view where = {}) const;
  void Execute(std::string_view sql) const;

  Snapshot TakeSnapshot() const;

  // Makes `id` the last identifier issued for `table`, as the data tier keeps it on this
  // engine: its counter row (here), or its sequence (where the engine keeps sequences).
  virtual void SetLastIssued(std::string_view table, std::int64_t id) const;
};

// The SQLite kind, for the tests that need the file itself: a file in a directory of its own,
// removed with the pooled connections to it when the holder goes. kNothing leaves no file at
// all: the data tier creates it, with its schema, on first use. `engine` is kSQLite or
// kOdbcSQLite, the provider the connection string names.
class SQLiteTestDatabase final : public TestDatabase {
 public:
  explicit SQLiteTestDatabase(Contents contents = Contents::kSchema,
                              Engine engine = Engine::kSQLite);
  ~SQLiteTestDatabase() override;

  const std::string& path() const { return path_; }
  const std::string& ConnectString() const override { return connect_string_; }
  const std::string& NativeConnectString() const override { return native_connect_string_; }
  std::string ConnectStringFor(const std::string& file) const override;
  Counters CountersAfterRollback() const override { return Counters::kUnchanged; }

 private:
  Engine engine_;
  support::TempDirectory directory_{"parvolin-db"};
  std::string path_;
  std::string connect_string_;
  std::string native_connect_string_;
};

}  // namespace datatier::testing
