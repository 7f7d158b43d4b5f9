#include "datatier/db/provider.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "datatier/db/fault_plan.h"
#ifdef PARVOLIN_PROVIDER_SQLITE
#include "datatier/db/sqlite_connection.h"
#endif
#ifdef PARVOLIN_PROVIDER_POSTGRESQL
#include "datatier/db/postgres_connection.h"
#endif
#ifdef PARVOLIN_PROVIDER_ODBC
#include "datatier/db/odbc_connect_string.h"
#include "datatier/db/odbc_connection.h"
#endif

namespace datatier::db {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw Error(Error::Kind::kConnectString, "connection string: " + what);
}

// A name as SQL reads it without quotes: letters, digits and underscores, not led by a digit.
[[maybe_unused]] bool IsPlainName(std::string_view name) {
  auto letter = [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; };
  return !name.empty() && letter(name.front()) &&
         std::all_of(name.begin(), name.end(), [&](char c) {
           return letter(c) || std::isdigit(static_cast<unsigned char>(c));
         });
}

// File names in connection strings are UTF-8. A path built from a plain std::string reads it
// in the system's narrow code page on Windows, where two different names would then share one
// pool key (and one another's connections); as UTF-8 text they stay apart on every platform.
std::filesystem::path PathOfUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
std::string Utf8OfPath(const std::filesystem::path& path) {
  std::u8string utf8 = path.u8string();
  return std::string(utf8.begin(), utf8.end());
}

// "Synchronous": FULL (the default) or NORMAL, in any case; whether it is NORMAL (a commit
// synced to disk only at checkpoints).
[[maybe_unused]] bool SyncsAtCheckpointsOnly(const ConnectionSettings& s) {
  std::optional<std::string> value = s.Get("Synchronous");
  if (!value || SameName(*value, "FULL")) return false;
  if (SameName(*value, "NORMAL")) return true;
  Fail("Synchronous '" + *value + "' is not known (known: FULL, NORMAL)");
}

#ifdef PARVOLIN_PROVIDER_SQLITE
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
    Fail("Data Source '" + file + "' is not a database file");
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(PathOfUtf8(file), ec);
  if (ec) Fail("Data Source '" + file + "' cannot be resolved: " + ec.message());
  Target target;
  target.provider = "SQLite";
  target.key = "SQLite:" + Utf8OfPath(absolute.lexically_normal()) + durability;
  target.description = "SQLite database '" + file + "'";
  target.settings = std::move(settings);
  target.relative = !PathOfUtf8(file).is_absolute();
  return target;
}

#endif

#ifdef PARVOLIN_PROVIDER_POSTGRESQL
// Where the server of validated PostgreSQL settings is.
PostgresAddress AddressOf(const ConnectionSettings& s) {
  return {s.Get("Host").value_or(""),
          s.Get("Port").value_or(""),
          s.Require("Database"),
          s.Get("User").value_or(""),
          s.Get("Schema").value_or(""),
          s.Get("CheckUser").value_or(""),
          s.Get("TargetSessionAttrs").value_or(""),
          s.Get("ConnectTimeout").value_or(""),
          SameName(s.Get("Pooler").value_or(""), "Transaction")};
}

bool IsNumberList(std::string_view text) {
  bool digit_last = false;
  for (char c : text) {
    if (c == ',' && !digit_last) return false;
    digit_last = c != ',';
    if (digit_last && !std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return digit_last;
}

// The values libpq takes for target_session_attrs.
constexpr std::string_view kSessionAttrs[] = {"any",     "read-write", "read-only",
                                              "primary", "standby",    "prefer-standby"};

// Host, port, database and user; the password stays with libpq's own settings (PGPASSWORD, the
// password file), so that it never travels in properties strings or shows in messages.
Target ResolvePostgres(ConnectionSettings settings) {
  for (const auto& [key, value] : settings.values())
    if (IsSecretKey(key))
      Fail("key '" + key +
           "' is not taken by PostgreSQL: set the password in PGPASSWORD or the password file "
           "(PGPASSFILE, ~/.pgpass) instead");
  settings.RejectUnknownKeys({"Provider", "Host", "Port", "Database", "User", "Schema", "CheckUser",
                              "TargetSessionAttrs", "ConnectTimeout", "Pooler"},
                             "PostgreSQL");
  PostgresAddress address = AddressOf(settings);
  if (!address.port.empty() && !IsNumberList(address.port))
    Fail("Port '" + address.port + "' is not a number (or a comma-separated list, one a host)");
  if (settings.Get("TargetSessionAttrs") &&
      std::find(std::begin(kSessionAttrs), std::end(kSessionAttrs), address.target_session_attrs) ==
          std::end(kSessionAttrs))
    Fail("TargetSessionAttrs '" + address.target_session_attrs +
         "' is not known (known: any, read-write, read-only, primary, standby, prefer-standby)");
  if (settings.Get("ConnectTimeout") &&
      (address.connect_timeout.empty() || address.connect_timeout.size() > 6 ||
       address.connect_timeout.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(address.connect_timeout) < 1))
    Fail("ConnectTimeout '" + address.connect_timeout + "' is not a number of seconds");
  if (std::optional<std::string> pooler = settings.Get("Pooler");
      pooler && !SameName(*pooler, "Transaction") && !SameName(*pooler, "None"))
    Fail("Pooler '" + *pooler + "' is not known (known: Transaction, None)");
  if (settings.Get("Schema") && !IsPlainName(address.schema))
    Fail("Schema '" + address.schema + "' is not a plain SQL name (letters, digits, _)");
  std::string where = address.host.empty() ? "the local server" : address.host;
  if (!address.port.empty()) where += ":" + address.port;
  Target target;
  target.provider = "PostgreSQL";
  target.key = "PostgreSQL:" + address.host + ":" + address.port + "/" + address.database + "?" +
               address.user + "#" + address.schema + "#" + address.check_user + "#" +
               address.target_session_attrs + "#" + address.connect_timeout +
               (address.transaction_pooler ? "#pooled" : "");
  target.description = "PostgreSQL database '" + address.database + "' on " + where;
  target.settings = std::move(settings);
  target.concurrent_writers = true;
  return target;
}

#endif

#ifdef PARVOLIN_PROVIDER_ODBC
// Every key but the data tier's own (Provider, Schema, CheckUser, Synchronous) goes to the
// driver (odbc_connect_string.h); the key and the description hold no secret. A relative file
// name would name
// another database from another working directory, so the key of a relative Database holds the
// working directory.
Target ResolveOdbc(ConnectionSettings settings) {
  OdbcConnectString odbc = ToOdbcConnectString(settings);
  std::string schema = settings.Get("Schema").value_or("");
  if (settings.Get("Schema") && !IsPlainName(schema))
    Fail("Schema '" + schema + "' is not a plain SQL name (letters, digits, _)");
  std::string database = OdbcValue(settings.Get("Database").value_or(""));
  std::string driver = OdbcValue(settings.Get("Driver").value_or(settings.Get("DSN").value_or("")));
  Target target;
  target.provider = "ODBC";
  target.key = "ODBC:" + odbc.without_secrets + "#" + schema + "#" +
               settings.Get("CheckUser").value_or("") +
               (SyncsAtCheckpointsOnly(settings) ? "?NORMAL" : "");
  target.relative = !database.empty() && !PathOfUtf8(database).is_absolute();
  if (target.relative) {
    std::error_code ec;
    target.key += "@" + Utf8OfPath(std::filesystem::current_path(ec));
  }
  target.description =
      "ODBC database '" + (database.empty() ? driver : database) + "' (driver " + driver + ")";
  target.settings = std::move(settings);
  // Whether writers run side by side shows only once connected (a file or a server database):
  // concurrent_writers keeps the answer that assumes the least, that they take turns.
  return target;
}
#endif

// The providers this build holds, for messages.
const std::vector<std::string_view>& ProviderNames() {
  static const std::vector<std::string_view> names = {
#ifdef PARVOLIN_PROVIDER_SQLITE
      "SQLite",
#endif
#ifdef PARVOLIN_PROVIDER_POSTGRESQL
      "PostgreSQL",
#endif
#ifdef PARVOLIN_PROVIDER_ODBC
      "ODBC",
#endif
  };
  return names;
}

std::string KnownProviders() {
  std::string known;
  for (std::string_view name : ProviderNames())
    known += (known.empty() ? "" : ", ") + std::string(name);
  return known;
}

}  // namespace

Target Resolve(std::string_view connect_string) {
  // A file name or a server's address would end at the NUL, naming another database.
  if (connect_string.find('\0') != std::string_view::npos) Fail("it holds a NUL character");
  ConnectionSettings settings = ConnectionSettings::Parse(connect_string);
  auto provider = settings.Get("Provider");
  if (!provider || provider->empty()) {
    // A key misspelt is why a key is missing more often than a key left out.
    std::string misspelt;
    for (const auto& [key, value] : settings.values())
      if (misspelt.empty() && !ClosestName(key, {"Provider"}).empty()) misspelt = key;
    Fail("key 'Provider' is missing" +
         (misspelt.empty() ? "; expected for example " + std::string(ExampleConnectString())
                           : "; key '" + misspelt + "' is not known (did you mean 'Provider'?)"));
  }
#ifdef PARVOLIN_PROVIDER_SQLITE
  if (SameName(*provider, "SQLite")) return ResolveSqlite(std::move(settings));
#endif
#ifdef PARVOLIN_PROVIDER_POSTGRESQL
  if (SameName(*provider, "PostgreSQL")) return ResolvePostgres(std::move(settings));
#endif
#ifdef PARVOLIN_PROVIDER_ODBC
  if (SameName(*provider, "ODBC")) return ResolveOdbc(std::move(settings));
#endif
  const std::string closest = ClosestName(*provider, ProviderNames());
  Fail("provider '" + *provider + "' is not known" +
       (closest.empty() ? std::string() : " (did you mean '" + closest + "'?)") +
       " (known: " + KnownProviders() + ")");
}

std::unique_ptr<Connection> Open(const Target& target, [[maybe_unused]] Creating creating) {
#ifdef PARVOLIN_PROVIDER_SQLITE
  if (target.provider == "SQLite")
    return WatchedByFaultPlans(OpenSqlite(target.settings.Require("Data Source"),
                                          target.description, SynchronousOf(target.settings),
                                          creating == Creating::kAllowed));
#endif
#ifdef PARVOLIN_PROVIDER_POSTGRESQL
  if (target.provider == "PostgreSQL")
    return WatchedByFaultPlans(OpenPostgres(AddressOf(target.settings), target.description));
#endif
#ifdef PARVOLIN_PROVIDER_ODBC
  if (target.provider == "ODBC") {
    OdbcConnectString odbc = ToOdbcConnectString(target.settings);
    std::string check_user = target.settings.Get("CheckUser").value_or("");
    OdbcAddress address{
        odbc.text, odbc.secrets, target.settings.Get("Schema").value_or(""),
        check_user.empty() ? "" : ToCheckConnectString(target.settings, check_user).text,
        SyncsAtCheckpointsOnly(target.settings)};
    return WatchedByFaultPlans(OpenOdbc(address, target.description));
  }
#endif
  throw Error(Error::Kind::kConnectString, "provider " + target.provider + " cannot be opened");
}

}  // namespace datatier::db
