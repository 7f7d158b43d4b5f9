// The databases the benchmarks run on: a fresh one per benchmark family, with the schema, on
// SQLite (a temporary file) or on the PostgreSQL server PARVOLIN_PG_CONNECT names (a database
// of its own, dropped again), made as the cross-piece suites make theirs
// (datatier/testing/test_database.h). Both the client path and the hand-written code reach the
// same database: the former through the data tier's connection string, the latter through the
// native address the engine's own library takes (a file path, libpq keywords).
//
// Thread safety: a BenchDatabase belongs to the thread that made it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "datatier/testing/test_database.h"

namespace bench {

// The benchmarks' own, so that their names are spelled as the figures carry them.
enum class Engine { kSQLite, kPostgreSQL };

std::string_view EngineName(Engine engine);  // "sqlite", "postgresql"

// Fixes glibc's malloc thresholds for the process, as every timing program of the benchmarks
// does first: left dynamic, they move with the sizes freed earlier, and the same code measured
// 14.4 or 19.5 ms depending on what ran before it; a hand-written read measured without them
// paid for its vector's pages afresh on every call (4.7 ms in place of 3.3 ms).
void PinMallocThresholds();

// The server's connection string from PARVOLIN_PG_CONNECT, or nullopt.
using datatier::testing::PostgresServer;

// What the read benchmarks find: class kReadClass with the many headers, class kLargeReadClass
// with the very many (when asked for), class kWarmUpClass with one, and account kWarmUpAccount
// carrying one item class.
inline constexpr int kReadClass = 1;
inline constexpr int kWarmUpClass = 2;
inline constexpr int kLargeReadClass = 3;
inline constexpr int kWarmUpAccount = 1;

// How SQLite commits reach the disk (the data tier's "Synchronous" key); a PostgreSQL server's
// durability is its own configuration, which the benchmarks report.
enum class Durability { kFull, kNormal };

class BenchDatabase {
 public:
  // A fresh database holding the schema, used with `durability`. Throws what the data tier
  // throws. REQUIRES: for PostgreSQL, PostgresServer() names a server.
  static std::unique_ptr<BenchDatabase> Create(Engine engine,
                                               Durability durability = Durability::kFull);

  Engine engine() const { return engine_; }
  // As the components take it, UTF-8 and UTF-16.
  const std::string& ConnectString() const { return connect_string_; }
  std::u16string ConnectString16() const;
  // SQLite: {"path": file, "synchronous": FULL or NORMAL}. PostgreSQL: libpq keywords (host,
  // port, dbname, user).
  std::map<std::string, std::string> NativeAddress() const;

  // Template classes 1, 2 and 3: `templates` headers in class 1, one in class 2,
  // `large_templates` in class 3; item classes 1..10 with `items` items spread over them;
  // account 1 carrying item class 1. In one transaction.
  void FillReadData(int templates, int items, int large_templates = 0) const;

  // The templates of class kSaveClass the database holds, with their entries, in the form of
  // Canonical (template_shape.h), read straight from the tables.
  std::string StoredTemplates() const;

 private:
  BenchDatabase(Engine engine, Durability durability,
                std::unique_ptr<datatier::testing::TestDatabase> database);

  Engine engine_;
  Durability durability_;
  std::unique_ptr<datatier::testing::TestDatabase> database_;
  std::string connect_string_;
};

}  // namespace bench
