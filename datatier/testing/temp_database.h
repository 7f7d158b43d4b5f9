// Temporary SQLite databases for tests: each in a fresh directory of its own, removed with the
// pooled connections to it when the holder goes. And the look into any database a test holds,
// by its connection string, on connections of the test's own.
//
// Thread safety: a TempDatabase belongs to the test that made it; Query and Count open a
// connection of their own on every call and are safe from any thread, as the free functions
// are.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "datatier/db/connection.h"

namespace datatier::testing {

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

class TempDatabase {
 public:
  enum class Contents { kNothing, kSchema, kDemoData };

  // kNothing leaves no file at all: the data tier creates it, with its schema, on first use.
  explicit TempDatabase(Contents contents = Contents::kSchema);
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& path() const { return path_; }
  // "Provider=SQLite;Data Source=<path>", in UTF-8 and as the components take it.
  std::string ConnectString() const;
  std::u16string ConnectString16() const;

  // A connection of its own, outside the pool and any transaction.
  std::unique_ptr<db::Connection> Open() const;
  db::Rows Query(std::string_view sql) const;
  // The number of rows of `table`, or matching `where` when given.
  std::int64_t Count(std::string_view table, std::string_view where = {}) const;
  // Runs one statement on a connection of its own.
  void Execute(std::string_view sql) const;

 private:
  std::string directory_;
  std::string path_;
};

}  // namespace datatier::testing
