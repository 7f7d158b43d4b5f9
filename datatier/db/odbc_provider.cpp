// The ODBC provider's entry: a database behind an ODBC driver.
#include <system_error>

#include "datatier/db/fault_plan.h"
#include "datatier/db/odbc_connect_string.h"
#include "datatier/db/odbc_connection.h"
#include "datatier/db/provider_table.h"

namespace datatier::db {
namespace {

// Every key but the data tier's own (Provider, Schema, CheckUser, Synchronous) goes to the
// driver (odbc_connect_string.h); the key and the description hold no secret. A relative file
// name would name another database from another working directory, so the key of a relative
// Database holds the working directory.
Target ResolveOdbc(ConnectionSettings settings) {
  OdbcConnectString odbc = ToOdbcConnectString(settings);
  std::string schema = settings.Get("Schema").value_or("");
  if (settings.Get("Schema") && !IsPlainName(schema))
    FailConnectString("Schema '" + schema + "' is not a plain SQL name (letters, digits, _)");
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

std::unique_ptr<Connection> OpenOdbcTarget(const Target& target, Creating) {
  OdbcConnectString odbc = ToOdbcConnectString(target.settings);
  std::string check_user = target.settings.Get("CheckUser").value_or("");
  OdbcAddress address{
      odbc.text, odbc.secrets, target.settings.Get("Schema").value_or(""),
      check_user.empty() ? "" : ToCheckConnectString(target.settings, check_user).text,
      SyncsAtCheckpointsOnly(target.settings)};
  return WatchedByFaultPlans(OpenOdbc(address, target.description));
}

}  // namespace

const ProviderEntry kODBCProvider{"ODBC", "Provider=ODBC;Driver=DRIVER;Database=NAME", &ResolveOdbc,
                                  &OpenOdbcTarget};

}  // namespace datatier::db
