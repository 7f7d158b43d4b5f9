// The databases the tests run on: a fresh one per test, on SQLite or on PostgreSQL, so that the
// same test runs unchanged on either engine; a look into any database by its connection string,
// on connections of the test's own; and snapshots of every row of every table, so that a test
// can tell exactly what a call changed.
//
// The engines are one table, kEngineTable: a suite that runs on each engine takes its parameters
// from it (kEngines), and a suite that runs on one takes the one the process was started for,
// ChooseEngine(), with the build registering it once per engine (PARVOLIN_TEST_ENGINES):
//   PARVOLIN_WHOLESTACK_DB=sqlite      a temporary SQLite file (also the default)
//   PARVOLIN_WHOLESTACK_DB=postgresql  the server PARVOLIN_PG_CONNECT names
// Without PARVOLIN_WHOLESTACK_DB, PostgreSQL is chosen whenever PARVOLIN_PG_CONNECT is set.
// SQLite always runs; PostgreSQL runs when PARVOLIN_PG_CONNECT names a server, each test on a
// database of its own there that is dropped again at its end, so that tests running side by
// side never meet each other's rows.
//
// Thread safety: a TestDatabase belongs to the test that made it; Open, Query, Count, Execute
// and TakeSnapshot use connections of their own and are safe from any thread. The free
// functions are safe from any thread.
#pragma once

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

enum class Engine { kSQLite, kPostgreSQL };

// Every engine the tests run on, in the order a suite runs them, with its name as test names
// carry it and as PARVOLIN_WHOLESTACK_DB takes it. Another engine is one more line here, beside
// its kind of TestDatabase (Create) and its reason to skip.
struct EngineEntry {
  Engine engine;
  std::string_view name;
  std::string_view setting;
};
inline constexpr EngineEntry kEngineTable[] = {
    {Engine::kSQLite, "SQLite", "sqlite"},
    {Engine::kPostgreSQL, "PostgreSQL", "postgresql"},
};
// The engines alone, as a suite's parameters (::testing::ValuesIn(kEngines)).
inline constexpr auto kEngines = [] {
  std::array<Engine, std::size(kEngineTable)> engines{};
  for (std::size_t i = 0; i < engines.size(); ++i) engines[i] = kEngineTable[i].engine;
  return engines;
}();
// The engine's name in kEngineTable: "SQLite", "PostgreSQL".
std::string EngineName(Engine engine);

// The server PARVOLIN_PG_CONNECT names, or nullopt.
std::optional<std::string> PostgresServer();

// The engine the environment chooses, as described above. Throws std::invalid_argument naming
// an unknown PARVOLIN_WHOLESTACK_DB value.
Engine ChooseEngine();

// Why a test on `engine` cannot run here (PostgreSQL without a server), or nullopt when it can.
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

  // A new database holding `contents` on `engine`. Throws std::invalid_argument for PostgreSQL
  // when PARVOLIN_PG_CONNECT names no server, else what the data tier throws.
  static std::unique_ptr<TestDatabase> Create(Contents contents, Engine engine);

  // The connection string the components take, UTF-8 and UTF-16.
  virtual const std::string& ConnectString() const = 0;
  std::u16string ConnectString16() const;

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
// all: the data tier creates it, with its schema, on first use.
class SQLiteTestDatabase final : public TestDatabase {
 public:
  explicit SQLiteTestDatabase(Contents contents = Contents::kSchema);
  ~SQLiteTestDatabase() override;

  const std::string& path() const { return path_; }
  const std::string& ConnectString() const override { return connect_string_; }
  Counters CountersAfterRollback() const override { return Counters::kUnchanged; }

 private:
  support::TempDirectory directory_{"parvolin-db"};
  std::string path_;
  std::string connect_string_;
};

}  // namespace datatier::testing
