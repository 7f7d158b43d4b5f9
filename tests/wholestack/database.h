// The database under the whole-stack suite: one fresh database per test, on the engine the run
// was started for, so that the same tests run unchanged on SQLite and on PostgreSQL.
//
// The engine is chosen once per process:
//   PARVOLIN_WHOLESTACK_DB=sqlite      a temporary SQLite file (also the default)
//   PARVOLIN_WHOLESTACK_DB=postgresql  a fresh database on the server that PARVOLIN_PG_CONNECT
//                                      names; the tests skip themselves when it names none
// Without PARVOLIN_WHOLESTACK_DB, PostgreSQL is used whenever PARVOLIN_PG_CONNECT is set.
//
// A Snapshot holds every row of every table of the schema, so that a test can tell whether a
// call left the database exactly as it was. The identifier counter is left out: an identifier
// once issued may stay issued (a server database issues it in a short transaction of its own,
// as a sequence does, so a save that rolls back does not give it back), and no row holds it.
//
// Thread safety: a TestDatabase belongs to the test that made it; Open, Rows and TakeSnapshot
// use connections of their own and are safe from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatier/db/connection.h"

namespace wholestack {

enum class Engine { kSQLite, kPostgreSQL };

struct EngineChoice {
  Engine engine;
  // For PostgreSQL: the server's connection string, or nullopt when none was given.
  std::optional<std::string> server;
};

// Reads the environment as described above. Throws std::invalid_argument naming an unknown
// PARVOLIN_WHOLESTACK_DB value.
EngineChoice ChooseEngine();

// Every table of the schema but the identifier counter, by name, its rows in sorted order.
using Snapshot = std::map<std::string, std::vector<std::vector<datatier::db::Value>>>;

// What differs between two snapshots, table by table and row by row; empty when they are alike.
std::string Differences(const Snapshot& before, const Snapshot& after);

class TestDatabase {
 public:
  enum class Contents { kSchema, kDemoData };

  virtual ~TestDatabase() = default;

  // A new database holding `contents`. Throws what the data tier throws.
  // REQUIRES: ChooseEngine() gives an engine that can run (a server for PostgreSQL).
  static std::unique_ptr<TestDatabase> Create(Contents contents);

  // The connection string the components take, UTF-8 and UTF-16.
  virtual const std::string& ConnectString() const = 0;
  std::u16string ConnectString16() const;

  // A connection of its own, outside the pool and any transaction.
  std::unique_ptr<datatier::db::Connection> Open() const;
  datatier::db::Rows Query(std::string_view sql) const;
  std::int64_t Count(std::string_view table, std::string_view where = {}) const;
  void Execute(std::string_view sql) const;

  Snapshot TakeSnapshot() const;
};

}  // namespace wholestack
