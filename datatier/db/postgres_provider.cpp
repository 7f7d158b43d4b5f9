// The PostgreSQL provider's entry: a server's database by its address.
#include <algorithm>
#include <cctype>
#include <iterator>

#include "datatier/db/fault_plan.h"
#include "datatier/db/postgres_connection.h"
#include "datatier/db/provider_table.h"

namespace datatier::db {
namespace {

// Where the server of validated PostgreSQL settings is.
PostgresAddress AddressOf(const ConnectionSettings& s) {
  // The order is that of PostgresAddress's fields, so a field moved there must move here too. Only
  // Database must be given; any other key left out reads as empty, or as no transaction pooler.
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

// Takes "5432" and "5432,5433". A comma is accepted only right after a digit, so ",5432" and
// "5432,,5433" fail in the loop, while "5432," and the empty text fail at the return because no
// digit came last.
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
  // Runs before the check for unknown keys, so that a password key gets this advice and not a
  // plain refusal. The message names the key but leaves out its value.
  for (const auto& [key, value] : settings.values())
    if (IsSecretKey(key))
      FailConnectString(
          "key '" + key +
          "' is not taken by PostgreSQL: set the password in PGPASSWORD or the password file "
          "(PGPASSFILE, ~/.pgpass) instead");
  settings.RejectUnknownKeys({"Provider", "Host", "Port", "Database", "User", "Schema", "CheckUser",
                              "TargetSessionAttrs", "ConnectTimeout", "Pooler"},
                             "PostgreSQL");
  PostgresAddress address = AddressOf(settings);
  if (!address.port.empty() && !IsNumberList(address.port))
    FailConnectString("Port '" + address.port +
                      "' is not a number (or a comma-separated list, one a host)");
  // Tests whether the key is given, not whether its value is empty, so "TargetSessionAttrs=" is
  // refused. Case counts: "Primary" is refused too.
  if (settings.Get("TargetSessionAttrs") &&
      std::find(std::begin(kSessionAttrs), std::end(kSessionAttrs), address.target_session_attrs) ==
          std::end(kSessionAttrs))
    FailConnectString(
        "TargetSessionAttrs '" + address.target_session_attrs +
        "' is not known (known: any, read-write, read-only, primary, standby, prefer-standby)");
  // The order protects std::stoi: it sees one to six digits only, at most 999999, so it neither
  // fails to parse nor overflows. "0" reaches it and is refused as less than 1.
  if (settings.Get("ConnectTimeout") &&
      (address.connect_timeout.empty() || address.connect_timeout.size() > 6 ||
       address.connect_timeout.find_first_not_of("0123456789") != std::string::npos ||
       std::stoi(address.connect_timeout) < 1))
    FailConnectString("ConnectTimeout '" + address.connect_timeout +
                      "' is not a number of seconds");
  if (std::optional<std::string> pooler = settings.Get("Pooler");
      pooler && !SameName(*pooler, "Transaction") && !SameName(*pooler, "None"))
    FailConnectString("Pooler '" + *pooler + "' is not known (known: Transaction, None)");
  // PostgresRules puts the schema into its SQL and startup options without quoting it, so nothing
  // but a plain name may pass here.
  if (settings.Get("Schema") && !IsPlainName(address.schema))
    FailConnectString("Schema '" + address.schema +
                      "' is not a plain SQL name (letters, digits, _)");
  std::string where = address.host.empty() ? "the local server" : address.host;
  if (!address.port.empty()) where += ":" + address.port;
  Target target;
  // Open compares this with the entry's name exactly, so it must be spelt as in
  // kPostgreSQLProvider.
  target.provider = "PostgreSQL";
  // Holds every field of the address, so that settings differing in one of them get different
  // keys. Host=db;Port=5432;Database=app;User=u gives "PostgreSQL:db:5432/app?u####".
  target.key = "PostgreSQL:" + address.host + ":" + address.port + "/" + address.database + "?" +
               address.user + "#" + address.schema + "#" + address.check_user + "#" +
               address.target_session_attrs + "#" + address.connect_timeout +
               (address.transaction_pooler ? "#pooled" : "");
  target.description = "PostgreSQL database '" + address.database + "' on " + where;
  // Moved only after the last read of settings above; OpenPostgresTarget builds the address from
  // them again.
  target.settings = std::move(settings);
  target.concurrent_writers = true;
  return target;
}

// Expects a target from ResolvePostgres, since AddressOf checks no values. Creating is ignored.
std::unique_ptr<Connection> OpenPostgresTarget(const Target& target, Creating) {
  return WatchedByFaultPlans(OpenPostgres(AddressOf(target.settings), target.description));
}

}  // namespace

const ProviderEntry kPostgreSQLProvider{"PostgreSQL", "Provider=PostgreSQL;Host=HOST;Database=NAME",
                                        &ResolvePostgres, &OpenPostgresTarget};

}  // namespace datatier::db
