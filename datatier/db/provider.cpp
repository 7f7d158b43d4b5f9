#include "datatier/db/provider.h"

#include <filesystem>

#include "datatier/db/sqlite_connection.h"

namespace datatier::db {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw Error(Error::Kind::kConnectString, "connection string: " + what);
}

bool SameName(std::string_view a, std::string_view b) {
  CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

Target ResolveSqlite(ConnectionSettings settings) {
  settings.RejectUnknownKeys({"Provider", "Data Source"}, "SQLite");
  std::string file = settings.Require("Data Source");
  // Every connection of the pool would open a database of its own.
  if (file == ":memory:" || file.starts_with("file:"))
    Fail("Data Source '" + file + "' is not a database file");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) Fail("Data Source '" + file + "' cannot be resolved: " + ec.message());
  Target target;
  target.provider = "SQLite";
  target.key = "SQLite:" + absolute.lexically_normal().string();
  target.description = "SQLite database '" + file + "'";
  target.settings = std::move(settings);
  return target;
}

}  // namespace

Target Resolve(std::string_view connect_string) {
  ConnectionSettings settings = ConnectionSettings::Parse(connect_string);
  auto provider = settings.Get("Provider");
  if (!provider || provider->empty())
    Fail("key 'Provider' is missing; expected for example Provider=SQLite;Data Source=FILE");
  if (SameName(*provider, "SQLite")) return ResolveSqlite(std::move(settings));
  Fail("provider '" + *provider + "' is not known (known: SQLite)");
}

std::unique_ptr<Connection> Open(const Target& target) {
  if (target.provider == "SQLite")
    return OpenSqlite(target.settings.Require("Data Source"), target.description);
  throw Error(Error::Kind::kConnectString, "provider " + target.provider + " cannot be opened");
}

}  // namespace datatier::db
