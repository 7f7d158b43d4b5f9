/*
 * Makes test databases on SQLite or PostgreSQL, each reached natively or through ODBC, and
 * compares their contents before and after a call. A test picks an engine with ChooseEngine, asks
 * ReasonToSkip whether it can run here, and gets its database from TestDatabase::Create.
 * ConnectStringOn builds the connection strings for all engines, so the rest of the code differs
 * by engine only in how a database is made, dropped and has its identifiers set. TakeSnapshot
 * sorts the rows of each table, which Differences relies on.
 */
#include "datatier/testing/test_database.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <utility>

#include "datatier/core/table_access.h"
#include "datatier/db/connection_string.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"
#include "datatier/schema/schema.h"
#include "platform/com/bstr.h"

namespace datatier::testing {
namespace {

// A variable set to the empty string counts as unset.
std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// A setting's value in a form the connection-string reader gives back unchanged.
std::string QuotedIfNeeded(const std::string& value) {
  // A value needs quotes when it is empty, contains a separator or quote character, or starts or
  // ends with a space. So a;b becomes "a;b", and a"b becomes "a""b" with the inner quote doubled.
  bool plain = !value.empty() && value.find_first_of(";\"'") == std::string::npos &&
               value.front() != ' ' && value.back() != ' ';
  if (plain) return value;
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Two keys are equal when neither sorts before the other, so Database and DATABASE match.
bool SameKey(std::string_view a, std::string_view b) {
  db::CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

// The ODBC driver libraries the build found (datatier/CMakeLists.txt), empty where it found
// none or built no ODBC provider.
constexpr std::string_view kOdbcSQLiteDriver = PARVOLIN_ODBC_SQLITE_DRIVER;
constexpr std::string_view kOdbcPostgreSQLDriver = PARVOLIN_ODBC_POSTGRES_DRIVER;

// Looks at the engine underneath, so it also answers for a native engine. An empty result means
// the build found no driver.
std::string_view OdbcDriverOf(Engine engine) {
  return NativeEngine(engine) == Engine::kSQLite ? kOdbcSQLiteDriver : kOdbcPostgreSQLDriver;
}

bool OdbcProviderBuilt() {
  try {
    // Only resolves the string and opens nothing, so the driver name need not exist. A db::Error
    // is taken to mean that the provider is not built in.
    db::Resolve("Provider=ODBC;Driver=any");
    return true;
  } catch (const db::Error&) {
    return false;
  }
}

constexpr const char* kNoServer = "PARVOLIN_PG_CONNECT names no PostgreSQL server";

// The server PARVOLIN_PG_CONNECT names; throws std::invalid_argument when it names none.
std::string RequireServer() {
  std::optional<std::string> server = PostgresServer();
  if (!server) throw std::invalid_argument(kNoServer);
  return *server;
}

// The server's connection string with its database replaced by `database`.
std::string WithDatabase(const std::string& server, const std::string& database) {
  db::ConnectionSettings settings = db::ConnectionSettings::Parse(server);
  std::string text;
  // All settings but the database are copied, so the login and host stay the same. With the name
  // t1, Host=h;Database=main becomes Host=h;Database=t1.
  for (const auto& [key, value] : settings.values()) {
    if (!SameKey(key, "Database")) text += key + "=" + QuotedIfNeeded(value) + ";";
  }
  return text + "Database=" + QuotedIfNeeded(database);
}

// The PostgreSQL server's host, port and login, as the ODBC driver names them.
std::string OdbcFormOfServer(const std::string& server) {
  db::ConnectionSettings settings = db::ConnectionSettings::Parse(server);
  std::string text;
  // Each setting starts with its own semicolon because the text is appended after the driver, and
  // a setting the server string lacks is left out. Host=h;User=u gives ;Server=h;UID=u.
  for (const auto& [ours, odbc] : {std::pair{"Host", "Server"}, {"Port", "Port"}, {"User", "UID"}})
    if (std::optional<std::string> value = settings.Get(ours))
      text += std::string(";") + odbc + "=" + QuotedIfNeeded(*value);
  return text;
}

// The connection string that reaches `database` (a file on SQLite, a database of the server
// PARVOLIN_PG_CONNECT names on PostgreSQL) on `engine`, through the provider the engine names.
std::string ConnectStringOn(Engine engine, const std::string& database) {
  const bool sqlite = NativeEngine(engine) == Engine::kSQLite;
  if (engine == Engine::kSQLite) return "Provider=SQLite;Data Source=" + QuotedIfNeeded(database);
  if (engine == Engine::kPostgreSQL) return WithDatabase(RequireServer(), database);
  // RequireServer runs only for PostgreSQL, so SQLite through ODBC works without
  // PARVOLIN_PG_CONNECT.
  return "Provider=ODBC;Driver=" + std::string(OdbcDriverOf(engine)) +
         (sqlite ? "" : OdbcFormOfServer(RequireServer())) +
         ";Database=" + QuotedIfNeeded(database);
}

// Drops the pooled connections to `connect_string`, of which a test leaves none behind.
void DropPooled(const std::string& connect_string) noexcept {
  // Runs during teardown, where an exception would end the process, so everything is caught. An
  // empty string means the database never got its connection string.
  try {
    if (!connect_string.empty()) db::Pool::Instance().Drop(db::Resolve(connect_string).key);
  } catch (...) {
    // Nothing was pooled under a string that does not resolve.
  }
}

// A database of its own on the shared PostgreSQL server, created in the constructor and dropped in
// the destructor. Both statements run on server_, a connection string for the server's existing
// database, since PostgreSQL cannot drop the database a session is connected to.
class PostgreSQLDatabase final : public TestDatabase {
 public:
  PostgreSQLDatabase(Engine engine, Contents contents)
      : engine_(engine),
        server_(ConnectStringOn(engine, ServerDatabase())),
        name_(NewDatabaseName()) {
    testing::Open(server_)->Execute("CREATE DATABASE " + name_);
    connect_string_ = ConnectStringOn(engine_, name_);
    native_connect_string_ = ConnectStringOn(Engine::kPostgreSQL, name_);
    // The destructor does not run for an object whose constructor throws, so a failure while
    // filling has to drop the new database here.
    try {
      if (contents == Contents::kDemoData)
        FillDemoData(connect_string_);
      else if (contents == Contents::kSchema)
        CreateSchema(connect_string_);
    } catch (...) {
      Drop();
      throw;
    }
  }
  ~PostgreSQLDatabase() override { Drop(); }
  const std::string& ConnectString() const override { return connect_string_; }
  const std::string& NativeConnectString() const override { return native_connect_string_; }
  std::string ConnectStringFor(const std::string& database) const override {
    return ConnectStringOn(engine_, database);
  }
  // Identifiers come from sequences here, and a snapshot reads only tables, so the counter table
  // has no reason to move and any change in it counts as a difference.
  Counters CountersAfterRollback() const override { return Counters::kUnchanged; }
  void SetLastIssued(std::string_view table, std::int64_t id) const override {
    db::Value params[] = {schema::IdSequence(schema::Table(table)), id};
    // In PostgreSQL, setval with two arguments marks the value as already issued, so the next
    // identifier comes after id.
    Open()->Execute("SELECT setval(?, ?)", params);
  }

 private:
  // The database the server's connection string names, from which the test's own is made.
  static std::string ServerDatabase() {
    return db::ConnectionSettings::Parse(RequireServer()).Require("Database");
  }

  // Unique across the processes that share the server as well as within this one.
  static std::string NewDatabaseName() {
    // Process 4711 gets parvolin_test_4711_1, then parvolin_test_4711_2. The name has only
    // lower-case letters, digits and underscores, so it can stand unquoted in CREATE and DROP. The
    // counter is atomic so that threads cannot draw the same number.
    static std::atomic<int> serial{0};
    return "parvolin_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  }

  void Drop() noexcept {
    // Pooled connections are released first, under both strings, because a test may have used
    // either provider. FORCE then ends any session that is still open, which would otherwise block
    // the drop.
    DropPooled(connect_string_);
    DropPooled(native_connect_string_);
    try {
      testing::Open(server_)->Execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
      // A database left behind costs nothing but space on a throwaway server; failing the
      // teardown would hide the test's own outcome.
    }
  }

  Engine engine_;
  std::string server_;
  std::string name_;
  std::string connect_string_;
  std::string native_connect_string_;
};

// Text is quoted so that '1' and the number 1, or 'NULL' and a real null, read differently in a
// failure message.
std::string CellText(const db::Value& cell) {
  if (db::IsNull(cell)) return "NULL";
  if (const auto* n = std::get_if<std::int64_t>(&cell)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&cell)) return std::to_string(*d);
  return "'" + std::get<std::string>(cell) + "'";
}

std::string RowText(const std::vector<db::Value>& row) {
  std::string text = "(";
  for (std::size_t i = 0; i < row.size(); ++i) text += (i ? ", " : "") + CellText(row[i]);
  return text + ")";
}

// The rows of sorted `a` that sorted `b` lacks, each counted as often as it occurs.
TableRows Missing(const TableRows& a, const TableRows& b) {
  TableRows missing;
  // set_difference needs both inputs sorted by the same ordering. A row that occurs twice in a and
  // once in b is reported once.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  return missing;
}

// Whether `after` is `before` with some counters (FTableName, FLastID) moved up and perhaps
// new counters begun.
bool CountersOnlyAdvanced(const TableRows& before, const TableRows& after) {
  std::map<db::Value, db::Value> last;
  for (const auto& row : after) last[row.at(0)] = row.at(1);
  for (const auto& row : before) {
    auto found = last.find(row.at(0));
    // If a counter stood at 5 before, 5 or 7 afterwards passes, while 4 or a missing row fails.
    // Counters found only in after are not looked at, which is what lets new ones begin.
    if (found == last.end() || found->second < row.at(1)) return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<db::Connection> Open(std::string_view connect_string) {
  // Opens directly and not through the pool, so the caller owns the connection and shares no open
  // transaction with the code under test.
  return db::Open(db::Resolve(connect_string));
}

db::Rows Query(std::string_view connect_string, std::string_view sql) {
  return Open(connect_string)->Query(sql);
}

std::int64_t Count(std::string_view connect_string, std::string_view table,
                   std::string_view where) {
  // The table name and condition are pasted into the statement as they stand, so where must be a
  // complete SQL condition without the WHERE.
  std::string sql = "SELECT count(*) FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return std::get<std::int64_t>(Query(connect_string, sql).At(0, 0));
}

void Execute(std::string_view connect_string, std::string_view sql) {
  Open(connect_string)->Execute(sql);
}

namespace {

// Names, settings and native engines all come from kEngineTable, so a new engine needs a row
// there; without one, this throws.
const EngineEntry& EntryOf(Engine engine) {
  for (const EngineEntry& entry : kEngineTable)
    if (entry.engine == engine) return entry;
  throw std::invalid_argument("engine " + std::to_string(static_cast<int>(engine)) +
                              " is not in the engine table");
}

}  // namespace

std::string EngineName(Engine engine) {
  return std::string(EntryOf(engine).name);
}

// A native engine maps to itself and an ODBC one to the engine behind the driver. ReasonToSkip
// uses that difference to tell the two apart.
Engine NativeEngine(Engine engine) {
  return EntryOf(engine).native;
}

std::optional<std::string> PostgresServer() {
  return Environment("PARVOLIN_PG_CONNECT");
}

// PARVOLIN_WHOLESTACK_DB decides when set. Without it, PostgreSQL is chosen if a server is named
// and SQLite otherwise. Whether the chosen engine can run here is left to ReasonToSkip.
Engine ChooseEngine() {
  std::optional<std::string> chosen = Environment("PARVOLIN_WHOLESTACK_DB");
  if (!chosen) return PostgresServer() ? Engine::kPostgreSQL : Engine::kSQLite;
  std::string settings;
  for (const EngineEntry& entry : kEngineTable) {
    // The match is exact, including case. An unknown value throws and lists the accepted ones, so
    // a typing mistake cannot quietly run the tests on another engine.
    if (*chosen == entry.setting) return entry.engine;
    settings += (settings.empty() ? "'" : ", '") + std::string(entry.setting) + "'";
  }
  throw std::invalid_argument("PARVOLIN_WHOLESTACK_DB is '" + *chosen + "'; it takes one of " +
                              settings);
}

// Reports the first thing missing, in the order provider, driver, server. The server is only
// checked for being named; no connection is tried.
std::optional<std::string> ReasonToSkip(Engine engine) {
  const bool odbc = NativeEngine(engine) != engine;
  if (odbc && !OdbcProviderBuilt()) return "the data tier is built without its ODBC provider";
  if (odbc && OdbcDriverOf(engine).empty())
    return "no " + EngineName(NativeEngine(engine)) + " ODBC driver was found";
  if (NativeEngine(engine) == Engine::kPostgreSQL && !PostgresServer()) return kNoServer;
  return std::nullopt;
}

// Returns an empty string when nothing differs. A changed row shows up twice, as the old row lost
// and the new one gained: (1, 'a') edited to (1, 'b') gives one line of each.
std::string Differences(const Snapshot& before, const Snapshot& after, Counters counters) {
  std::string text;
  for (const auto& [table, rows] : before) {
    auto found = after.find(table);
    if (found == after.end()) {
      text += table + ": the table is gone\n";
      continue;
    }
    // Identifiers used up by a rolled-back call may stay used, so advanced counters are accepted
    // when the caller allows it. If a counter went back or vanished, the table falls through to
    // the row comparison, which then names the rows.
    if (counters == Counters::kMayAdvance && table == schema::kIdCounters &&
        CountersOnlyAdvanced(rows, found->second))
      continue;
    for (const auto& row : Missing(rows, found->second))
      text += table + " lost " + RowText(row) + "\n";
    for (const auto& row : Missing(found->second, rows))
      text += table + " gained " + RowText(row) + "\n";
  }
  for (const auto& [table, rows] : after)
    if (!before.count(table)) text += table + ": a new table\n";
  return text;
}

std::unique_ptr<TestDatabase> TestDatabase::Create(Contents contents, Engine engine) {
  // Checked before anything is built, so the exception names the missing piece and not some later
  // connection failure.
  if (std::optional<std::string> reason = ReasonToSkip(engine))
    throw std::invalid_argument("no " + EngineName(engine) + " test database: " + *reason);
  if (NativeEngine(engine) == Engine::kSQLite)
    return std::make_unique<SQLiteTestDatabase>(contents, engine);
  return std::make_unique<PostgreSQLDatabase>(engine, contents);
}

std::u16string TestDatabase::ConnectString16() const {
  return com::Utf8ToUtf16(ConnectString());
}

// Serves databases that keep counter rows; the PostgreSQL class overrides it to set a sequence. An
// existing row is overwritten whatever its value, so a test can also move a counter down.
void TestDatabase::SetLastIssued(std::string_view table, std::int64_t id) const {
  db::Value params[] = {std::string(table), id};
  Open()->Execute(
      "INSERT INTO QXIdCounter (FTableName, FLastID) VALUES (?, ?) "
      "ON CONFLICT (FTableName) DO UPDATE SET FLastID = excluded.FLastID",
      params);
}

std::unique_ptr<db::Connection> TestDatabase::Open() const {
  return testing::Open(ConnectString());
}

db::Rows TestDatabase::Query(std::string_view sql) const {
  return testing::Query(ConnectString(), sql);
}

std::int64_t TestDatabase::Count(std::string_view table, std::string_view where) const {
  return testing::Count(ConnectString(), table, where);
}

void TestDatabase::Execute(std::string_view sql) const {
  testing::Execute(ConnectString(), sql);
}

Snapshot TestDatabase::TakeSnapshot() const {
  std::unique_ptr<db::Connection> connection = Open();
  Snapshot snapshot;
  for (const schema::TableSpec& table : schema::Tables()) {
    // The data tier's own select path: an amount as its exact Money cell, not as SQL sees it.
    db::Rows rows = SelectRows(*connection, table, u"", u"");
    // Indexing creates the entry even when the table has no rows, so Differences can tell an empty
    // table from a missing one.
    TableRows& kept = snapshot[std::string(table.name)];
    for (std::size_t r = 0; r < rows.RowCount(); ++r) {
      auto& row = kept.emplace_back();
      for (std::size_t c = 0; c < rows.columns.size(); ++c) row.push_back(rows.At(r, c));
    }
    // The query asks for no order, so rows could come back differently each time. Sorting makes
    // two snapshots comparable and is what Missing depends on.
    std::sort(kept.begin(), kept.end());
  }
  return snapshot;
}

// The members build on each other: directory_ must exist before path_, and path_ before the two
// connection strings.
SQLiteTestDatabase::SQLiteTestDatabase(Contents contents, Engine engine)
    : engine_(engine),
      path_(directory_.File("test.db")),
      connect_string_(ConnectStringOn(engine, path_)),
      native_connect_string_(ConnectStringOn(Engine::kSQLite, path_)) {
  // Building the strings opens nothing, so a wrong engine is turned away before any schema or data
  // is written.
  if (NativeEngine(engine) != Engine::kSQLite)
    throw std::invalid_argument(EngineName(engine) + " is no engine of SQLite files");
  if (contents == Contents::kSchema) CreateSchema(connect_string_);
  if (contents == Contents::kDemoData) FillDemoData(connect_string_);
}

// The body runs before directory_ is destroyed, so the pooled connections are gone by then. For
// plain SQLite both strings are the same and the second call finds nothing left.
SQLiteTestDatabase::~SQLiteTestDatabase() {
  DropPooled(connect_string_);
  DropPooled(native_connect_string_);
}

// Only builds the string, with the same provider and driver as this database; the file is neither
// opened nor created.
std::string SQLiteTestDatabase::ConnectStringFor(const std::string& file) const {
  return ConnectStringOn(engine_, file);
}

}  // namespace datatier::testing
