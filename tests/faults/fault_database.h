// The databases the fault tests run on: a fresh one per test, filled with the demo set, on the
// engine the test is instantiated for. SQLite always runs; PostgreSQL runs when
// PARVOLIN_PG_CONNECT names a server, each test on a database of its own that is dropped again
// at its end, so tests running side by side never meet each other's rows.
//
// A Snapshot is every row of every table of the schema; Differences tells what a call changed.
//
// Thread safety: a FaultDatabase belongs to its test; Snapshot opens a connection of its own.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "datatier/db/connection.h"

namespace faults {

enum class Engine { kSQLite, kPostgreSQL };
std::string EngineName(Engine engine);

// The server PARVOLIN_PG_CONNECT names, or nullopt.
std::optional<std::string> PostgresServer();

// Table name -> its rows, each row its cells in schema column order, rows sorted.
using Snapshot = std::map<std::string, std::vector<std::vector<datatier::db::Value>>>;

class FaultDatabase {
 public:
  virtual ~FaultDatabase() = default;

  // A new database holding the demo set. REQUIRES: for PostgreSQL, PostgresServer().
  static std::unique_ptr<FaultDatabase> Create(Engine engine);

  virtual const std::string& ConnectString() const = 0;
  // Whether identifiers are issued outside the caller's transaction (see Differences).
  virtual bool IssuesIdentifiersOutsideTransactions() const = 0;

  Snapshot Take() const;
  datatier::db::Rows Query(const std::string& sql) const;
};

// Every row one snapshot has and the other lacks, one line each; empty when they are alike.
// `counters_may_advance`: on a server database identifiers are issued in short transactions of
// their own, so a rolled-back save does not give them back. The counter table then works as a
// sequence: its rows may move to higher values, and that alone is no difference.
std::string Differences(const Snapshot& before, const Snapshot& after, bool counters_may_advance);

}  // namespace faults
