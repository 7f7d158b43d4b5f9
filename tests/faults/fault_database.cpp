/*
 * Gives the fault tests a database of their own filled with demo data, on SQLite or PostgreSQL,
 * and tells what changed in it between two moments. FaultDatabase::Create picks the engine's
 * class, and Query and Take open their connections from the connect string that class supplies.
 * Take copies the schema's tables into sorted rows, an order Differences needs to find lost and
 * gained rows. An empty text from Differences means that no change was found beyond the counter
 * advances the caller allowed.
 */
#include "tests/faults/fault_database.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iterator>
#include <stdexcept>

#include "datatier/db/connection_string.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"
#include "datatier/schema/schema.h"
#include "datatier/testing/temp_database.h"

namespace faults {
namespace {

namespace db = datatier::db;
namespace schema = datatier::schema;

class SQLiteDatabase final : public FaultDatabase {
 public:
  SQLiteDatabase()
      : file_(datatier::testing::TempDatabase::Contents::kDemoData),
        connect_string_(file_.ConnectString()) {}
  const std::string& ConnectString() const override { return connect_string_; }
  bool IssuesIdentifiersOutsideTransactions() const override { return false; }

 private:
  // Must stay declared before connect_string_, whose initializer reads it: members are built in
  // declaration order.
  datatier::testing::TempDatabase file_;
  std::string connect_string_;
};

// A setting's value in a form the connection-string reader gives back unchanged.
std::string Quoted(const std::string& value) {
  // The emptiness test comes first because front() and back() need a character. An empty value is
  // written as a pair of quotes.
  if (!value.empty() && value.find_first_of(";\"'") == std::string::npos && value.front() != ' ' &&
      value.back() != ' ')
    return value;
  std::string quoted = "\"";
  // Inner double quotes are doubled, so a;"b becomes "a;""b".
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Owns one database on the server: server_ is used to create and drop it, connect_string_ to work
// inside it.
class PostgreSQLDatabase final : public FaultDatabase {
 public:
  explicit PostgreSQLDatabase(std::string server) : server_(std::move(server)), name_(NewName()) {
    db::Open(db::Resolve(server_))->Execute("CREATE DATABASE " + name_);
    db::ConnectionSettings settings = db::ConnectionSettings::Parse(server_);
    // Copies every setting except Database, in whatever letter case: keys of which neither sorts
    // before the other are equal. The name appended below is then the only one.
    for (const auto& [key, value] : settings.values())
      if (db::CaseInsensitiveLess{}(key, "Database") || db::CaseInsensitiveLess{}("Database", key))
        connect_string_ += key + "=" + Quoted(value) + ";";
    connect_string_ += "Database=" + name_;
    try {
      datatier::FillDemoData(connect_string_);
    } catch (...) {
      // A constructor that throws gets no destructor call, so the database just created is dropped
      // here.
      Drop();
      throw;
    }
  }
  ~PostgreSQLDatabase() override { Drop(); }
  const std::string& ConnectString() const override { return connect_string_; }
  bool IssuesIdentifiersOutsideTransactions() const override { return true; }

 private:
  // The process id keeps concurrent test processes apart, the serial the databases within one: the
  // second of process 412 is parvolin_faults_412_2.
  static std::string NewName() {
    static std::atomic<int> serial{0};
    return "parvolin_faults_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  }

  void Drop() noexcept {
    try {
      if (!connect_string_.empty()) db::Pool::Instance().Drop(db::Resolve(connect_string_).key);
      // Runs over the server's own connect string, since PostgreSQL refuses to drop the database a
      // session is connected to. FORCE ends sessions still open on it, which would otherwise make
      // the drop fail.
      db::Open(db::Resolve(server_))->Execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
      // A database left on a throwaway server costs only space; the test's outcome matters more.
    }
  }

  std::string server_;
  std::string name_;
  std::string connect_string_;
};

// Quotes set the text '7' apart from the number 7, and 'NULL' from a null. Doubles show six
// decimals, as in 10.500000.
std::string CellText(const db::Value& cell) {
  if (db::IsNull(cell)) return "NULL";
  if (const auto* n = std::get_if<std::int64_t>(&cell)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&cell)) return std::to_string(*d);
  return "'" + std::get<std::string>(cell) + "'";
}

std::string RowText(const std::vector<db::Value>& row) {
  std::string text;
  for (const db::Value& cell : row) text += (text.empty() ? "(" : ", ") + CellText(cell);
  return text + ")";
}

using TableRows = std::vector<std::vector<db::Value>>;

// The rows of sorted `a` that sorted `b` lacks, duplicates counted.
TableRows Missing(const TableRows& a, const TableRows& b) {
  TableRows missing;
  // A row held twice in a and once in b comes out once.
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
    // A counter at 12 may go to 15 but not to 11, nor vanish. One found only in after is never
    // looked up, so it passes.
    if (found == last.end() || found->second < row.at(1)) return false;
  }
  return true;
}

}  // namespace

std::string EngineName(Engine engine) {
  return engine == Engine::kSQLite ? "SQLite" : "PostgreSQL";
}

std::optional<std::string> PostgresServer() {
  // Unset and empty both count as no server.
  const char* server = std::getenv("PARVOLIN_PG_CONNECT");
  if (!server || !*server) return std::nullopt;
  return std::string(server);
}

std::unique_ptr<FaultDatabase> FaultDatabase::Create(Engine engine) {
  if (engine == Engine::kSQLite) return std::make_unique<SQLiteDatabase>();
  std::optional<std::string> server = PostgresServer();
  if (!server) throw std::invalid_argument("PARVOLIN_PG_CONNECT names no PostgreSQL server");
  return std::make_unique<PostgreSQLDatabase>(*server);
}

db::Rows FaultDatabase::Query(const std::string& sql) const {
  return db::Open(db::Resolve(ConnectString()))->Query(sql);
}

Snapshot FaultDatabase::Take() const {
  std::unique_ptr<db::Connection> connection = db::Open(db::Resolve(ConnectString()));
  Snapshot snapshot;
  for (const schema::TableSpec& table : schema::Tables()) {
    std::string columns;
    for (const schema::ColumnSpec& column : table.columns)
      columns += (columns.empty() ? "" : ", ") + std::string(column.name);
    db::Rows rows = connection->Query("SELECT " + columns + " FROM " + std::string(table.name));
    // Makes the entry even for a table without rows, so that Differences does not report it as
    // gone.
    TableRows& kept = snapshot[std::string(table.name)];
    for (std::size_t r = 0; r < rows.RowCount(); ++r) {
      auto& row = kept.emplace_back();
      for (std::size_t c = 0; c < rows.columns.size(); ++c) row.push_back(rows.At(r, c));
    }
    // The query has no ORDER BY, so rows may arrive in any order.
    std::sort(kept.begin(), kept.end());
  }
  return snapshot;
}

std::string Differences(const Snapshot& before, const Snapshot& after, bool counters_may_advance) {
  std::string text;
  for (const auto& [table, rows] : before) {
    auto found = after.find(table);
    if (found == after.end()) {
      text += table + " is gone\n";
      continue;
    }
    // Counters that moved back or vanished fall through to the row comparison and are reported
    // there.
    if (counters_may_advance && table == schema::kIdCounters &&
        CountersOnlyAdvanced(rows, found->second))
      continue;
    // A changed row shows up twice, as its old form lost and its new form gained.
    for (const auto& row : Missing(rows, found->second))
      text += table + " lost " + RowText(row) + "\n";
    for (const auto& row : Missing(found->second, rows))
      text += table + " gained " + RowText(row) + "\n";
  }
  return text;
}

}  // namespace faults
