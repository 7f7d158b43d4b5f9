// The SQLite provider's entry: a file database by its absolute path.
#include <system_error>

#include "datatier/db/fault_plan.h"
#include "datatier/db/provider_table.h"
#include "datatier/db/sqlite_connection.h"

namespace datatier::db {
namespace {

Synchronous SynchronousOf(const ConnectionSettings& s) {
  return SyncsAtCheckpointsOnly(s) ? Synchronous::kNormal : Synchronous::kFull;
}

Target ResolveSqlite(ConnectionSettings settings) {
  settings.RejectUnknownKeys({"Provider", "Data Source", "Synchronous"}, "SQLite");
  // The pool shelves connections by key, and they differ by this setting.
  const char* durability = SynchronousOf(settings) == Synchronous::kNormal ? "?NORMAL" : "";
  std::string file = settings.Require("Data Source");
  // Every connection of the pool would open a database of its own.
  if (file == ":memory:" || file.starts_with("file:"))
    FailConnectString("Data Source '" + file + "' is not a database file");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(PathOfUtf8(file), ec);
  if (ec) FailConnectString("Data Source '" + file + "' cannot be resolved: " + ec.message());
  Target target;
  target.provider = "SQLite";
  target.key = "SQLite:" + Utf8OfPath(absolute.lexically_normal()) + durability;
  target.description = "SQLite database '" + file + "'";
  target.settings = std::move(settings);
  target.relative = !PathOfUtf8(file).is_absolute();
  return target;
}

std::unique_ptr<Connection> OpenSqliteTarget(const Target& target, Creating creating) {
  return WatchedByFaultPlans(OpenSqlite(target.settings.Require("Data Source"), target.description,
                                        SynchronousOf(target.settings),
                                        creating == Creating::kAllowed));
}

}  // namespace

const ProviderEntry kSQLiteProvider{"SQLite", "Provider=SQLite;Data Source=FILE", &ResolveSqlite,
                                    &OpenSqliteTarget};

}  // namespace datatier::db
