#include "datatier/db/provider.h"

#include <filesystem>
#include <optional>

#include "datatier/db/postgres_connection.h"
#include "datatier/db/sqlite_connection.h"

namespace datatier::db {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw Error(Error::Kind::kConnectString, "connection string: " + what);
}

// Where the server of validated PostgreSQL settings is.
PostgresAddress AddressOf(const ConnectionSettings& s) {
  return {s.Get("Host").value_or(""), s.Get("Port").value_or(""), s.Require("Database"),
          s.Get("User").value_or("")};
}

// "Synchronous": FULL (the default) or NORMAL, in any case.
Synchronous SynchronousOf(const ConnectionSettings& s) {
  std::optional<std::string> value = s.Get("Synchronous");
  if (!value || SameName(*value, "FULL")) return Synchronous::kFull;
  if (SameName(*value, "NORMAL")) return Synchronous::kNormal;
  Fail("Synchronous '" + *value + "' is not known (known: FULL, NORMAL)");
}

Target ResolveSqlite(ConnectionSettings settings) {
  settings.RejectUnknownKeys({"Provider", "Data Source", "Synchronous"}, "SQLite");
  // The pool shelves connections by key, and they differ by this setting.
  const char* durability = SynchronousOf(settings) == Synchronous::kNormal ? "?NORMAL" : "";
  std::string file = settings.Require("Data Source");
  // Every connection of the pool would open a database of its own.
  if (file == ":memory:" || file.starts_with("file:"))
    Fail("Data Source '" + file + "' is not a database file");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  if (ec) Fail("Data Source '" + file + "' cannot be resolved: " + ec.message());
  Target target;
  target.provider = "SQLite";
  target.key = "SQLite:" + absolute.lexically_normal().string() + durability;
  target.description = "SQLite database '" + file + "'";
  target.settings = std::move(settings);
  target.relative = !std::filesystem::path(file).is_absolute();
  return target;
}

// Host, port, database and user; the password stays with libpq's own settings (PGPASSWORD, the
// password file), so that it never travels in properties strings or shows in messages.
Target ResolvePostgres(ConnectionSettings settings) {
  for (const auto& [key, value] : settings.values())
    if (IsSecretKey(key))
      Fail("key '" + key +
           "' is not taken by PostgreSQL: set the password in PGPASSWORD or the password file "
           "(PGPASSFILE, ~/.pgpass) instead");
  settings.RejectUnknownKeys({"Provider", "Host", "Port", "Database", "User"}, "PostgreSQL");
  PostgresAddress address = AddressOf(settings);
  if (!address.port.empty() && address.port.find_first_not_of("0123456789") != std::string::npos)
    Fail("Port '" + address.port + "' is not a number");
  std::string where = address.host.empty() ? "the local server" : address.host;
  if (!address.port.empty()) where += ":" + address.port;
  Target target;
  target.provider = "PostgreSQL";
  target.key = "PostgreSQL:" + address.host + ":" + address.port + "/" + address.database + "?" +
               address.user;
  target.description = "PostgreSQL database '" + address.database + "' on " + where;
  target.settings = std::move(settings);
  target.concurrent_writers = true;
  return target;
}

}  // namespace

Target Resolve(std::string_view connect_string) {
  ConnectionSettings settings = ConnectionSettings::Parse(connect_string);
  auto provider = settings.Get("Provider");
  if (!provider || provider->empty())
    Fail("key 'Provider' is missing; expected for example Provider=SQLite;Data Source=FILE");
  if (SameName(*provider, "SQLite")) return ResolveSqlite(std::move(settings));
  if (SameName(*provider, "PostgreSQL")) return ResolvePostgres(std::move(settings));
  Fail("provider '" + *provider + "' is not known (known: SQLite, PostgreSQL)");
}

std::unique_ptr<Connection> Open(const Target& target) {
  if (target.provider == "SQLite")
    return OpenSqlite(target.settings.Require("Data Source"), target.description,
                      SynchronousOf(target.settings));
  if (target.provider == "PostgreSQL")
    return OpenPostgres(AddressOf(target.settings), target.description);
  throw Error(Error::Kind::kConnectString, "provider " + target.provider + " cannot be opened");
}

}  // namespace datatier::db
