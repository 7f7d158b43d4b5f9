/*
 * Gives each test a database of its own, on SQLite or PostgreSQL as two environment variables
 * decide, and compares its contents before and after a call. Create turns the choice into one of
 * two classes that differ in how the database is made and removed; both hand the base class just a
 * connection string. Queries, counts and snapshots open their connections from that string.
 * Differences depends on the sorted rows that TakeSnapshot leaves.
 */
#include "tests/wholestack/database.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "datatier/db/connection_string.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/demo_data.h"
#include "datatier/schema/schema.h"
#include "datatier/testing/temp_database.h"
#include "platform/com/bstr.h"

namespace wholestack {
namespace {

namespace db = datatier::db;
namespace schema = datatier::schema;

// A variable set to nothing counts as unset, so an empty PARVOLIN_WHOLESTACK_DB leaves the choice
// to the server variable.
std::optional<std::string> Environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Text is quoted and numbers are not, so the string '1' and the integer 1 look different in a
// report.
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

// The rows of `a` that `b` lacks, each counted as often as it occurs; both sorted.
std::vector<std::vector<db::Value>> Missing(const std::vector<std::vector<db::Value>>& a,
                                            const std::vector<std::vector<db::Value>>& b) {
  std::vector<std::vector<db::Value>> missing;
  // std::set_difference works on multisets: a row three times in `a` and once in `b` comes out
  // twice. Both inputs must be sorted by the same operator< that it compares with.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(missing));
  return missing;
}

// A setting's value as the connection-string syntax reads it back unchanged.
std::string QuotedIfNeeded(const std::string& value) {
  // An empty value, a separator, a quote or an outer space calls for quoting; inner double quotes
  // are doubled. So a;b"c becomes "a;b""c".
  bool plain = !value.empty() && value.find_first_of(";\"'") == std::string::npos &&
               value.front() != ' ' && value.back() != ' ';
  if (plain) return value;
  std::string quoted = "\"";
  for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Two keys are equal when neither sorts before the other, so "database" matches "Database".
bool SameKey(std::string_view a, std::string_view b) {
  db::CaseInsensitiveLess less;
  return !less(a, b) && !less(b, a);
}

class SQLiteDatabase final : public TestDatabase {
 public:
  explicit SQLiteDatabase(Contents contents)
      : file_(contents == Contents::kDemoData ? datatier::testing::TempDatabase::Contents::kDemoData
                                              : datatier::testing::TempDatabase::Contents::kSchema),
        connect_string_(file_.ConnectString()) {}
  const std::string& ConnectString() const override { return connect_string_; }

 private:
  // Must stay declared before connect_string_, which is initialised from it: members are
  // initialised in declaration order.
  datatier::testing::TempDatabase file_;
  std::string connect_string_;
};

// A database of its own on the server for each test, so that tests may run side by side and a
// test never meets another's rows; dropped again when the test ends.
class PostgreSQLDatabase final : public TestDatabase {
 public:
  PostgreSQLDatabase(const std::string& server, Contents contents)
      : server_(server), name_(NewDatabaseName()) {
    db::Open(db::Resolve(server_))->Execute("CREATE DATABASE " + name_);
    connect_string_ = WithDatabase(server_, name_);
    // A constructor that throws gets no destructor call, so the database just created has to be
    // dropped here before the error goes on.
    try {
      if (contents == Contents::kDemoData)
        datatier::FillDemoData(connect_string_);
      else
        datatier::CreateSchema(connect_string_);
    } catch (...) {
      Drop();
      throw;
    }
  }
  ~PostgreSQLDatabase() override { Drop(); }
  const std::string& ConnectString() const override { return connect_string_; }

 private:
  static std::string NewDatabaseName() {
    // The process id separates test processes running side by side, the atomic counter the
    // databases within one: process 4120 makes parvolin_ws_4120_1, then parvolin_ws_4120_2.
    // Lower-case letters, digits and underscores let the name stand unquoted in SQL.
    static std::atomic<int> serial{0};
    return "parvolin_ws_" + std::to_string(getpid()) + "_" + std::to_string(++serial);
  }

  // Leaves out the server string's own Database setting, however its key is cased, and appends the
  // new one: "Server=h;database=x" becomes "Server=h;Database=parvolin_ws_4120_1".
  static std::string WithDatabase(const std::string& server, const std::string& database) {
    db::ConnectionSettings settings = db::ConnectionSettings::Parse(server);
    std::string text;
    for (const auto& [key, value] : settings.values()) {
      if (!SameKey(key, "Database")) text += key + "=" + QuotedIfNeeded(value) + ";";
    }
    return text + "Database=" + database;
  }

  void Drop() noexcept {
    try {
      // The pool lets go of this database first; FORCE then ends sessions still connected to it.
      // The DROP runs over the server's connection string because PostgreSQL refuses to drop the
      // database a session is connected to.
      if (!connect_string_.empty()) db::Pool::Instance().Drop(db::Resolve(connect_string_).key);
      db::Open(db::Resolve(server_))->Execute("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
      // A database left behind costs nothing but space on a throwaway server; failing the
      // teardown would hide the test's own outcome.
    }
  }

  std::string server_;
  std::string name_;
  std::string connect_string_;
};

}  // namespace

EngineChoice ChooseEngine() {
  std::optional<std::string> server = Environment("PARVOLIN_PG_CONNECT");
  std::optional<std::string> chosen = Environment("PARVOLIN_WHOLESTACK_DB");
  // Without an explicit choice, a configured server selects PostgreSQL. With "postgresql" chosen
  // the server may still be absent, which Create rejects. The spelling is matched exactly, so
  // "SQLite" throws.
  if (!chosen) return {server ? Engine::kPostgreSQL : Engine::kSQLite, server};
  if (*chosen == "sqlite") return {Engine::kSQLite, std::nullopt};
  if (*chosen == "postgresql") return {Engine::kPostgreSQL, server};
  throw std::invalid_argument("PARVOLIN_WHOLESTACK_DB is '" + *chosen +
                              "'; it takes 'sqlite' or 'postgresql'");
}

std::string Differences(const Snapshot& before, const Snapshot& after) {
  std::string text;
  for (const auto& [table, rows] : before) {
    auto found = after.find(table);
    if (found == after.end()) {
      text += table + ": the table is gone\n";
      continue;
    }
    // A changed row appears twice, as its old form lost and its new form gained. Equal snapshots
    // give an empty text, which is what tests compare with.
    for (const auto& row : Missing(rows, found->second))
      text += table + " lost " + RowText(row) + "\n";
    for (const auto& row : Missing(found->second, rows))
      text += table + " gained " + RowText(row) + "\n";
  }
  for (const auto& [table, rows] : after)
    if (!before.count(table)) text += table + ": a new table\n";
  return text;
}

std::unique_ptr<TestDatabase> TestDatabase::Create(Contents contents) {
  EngineChoice choice = ChooseEngine();
  if (choice.engine == Engine::kSQLite) return std::make_unique<SQLiteDatabase>(contents);
  if (!choice.server)
    throw std::invalid_argument("PostgreSQL was chosen, but PARVOLIN_PG_CONNECT names no server");
  return std::make_unique<PostgreSQLDatabase>(*choice.server, contents);
}

std::u16string TestDatabase::ConnectString16() const {
  return com::Utf8ToUtf16(ConnectString());
}

std::unique_ptr<db::Connection> TestDatabase::Open() const {
  return db::Open(db::Resolve(ConnectString()));
}

db::Rows TestDatabase::Query(std::string_view sql) const {
  return Open()->Query(sql);
}

// Both arguments go into the statement as SQL text, so `where` is a whole condition such as
// "FParentID = 1"; an empty one counts the whole table.
std::int64_t TestDatabase::Count(std::string_view table, std::string_view where) const {
  std::string sql = "SELECT count(*) FROM " + std::string(table);
  if (!where.empty()) sql += " WHERE " + std::string(where);
  return std::get<std::int64_t>(Query(sql).At(0, 0));
}

void TestDatabase::Execute(std::string_view sql) const {
  Open()->Execute(sql);
}

Snapshot TestDatabase::TakeSnapshot() const {
  // One connection reads the tables in separate statements, with no transaction opened here, so
  // the snapshot shows a single moment only if nobody writes meanwhile.
  std::unique_ptr<db::Connection> connection = Open();
  Snapshot snapshot;
  for (const schema::TableSpec& table : schema::Tables()) {
    // Leaving the counters out means that a call which merely advances one shows no difference.
    if (table.name == schema::kIdCounters) continue;
    std::string columns;
    // Naming the columns fixes their order to the schema's, so tests can address a cell by
    // position.
    for (const schema::ColumnSpec& c : table.columns)
      columns += (columns.empty() ? "" : ", ") + std::string(c.name);
    db::Rows rows = connection->Query("SELECT " + columns + " FROM " + std::string(table.name));
    // Creates the table's entry even when it has no rows; otherwise Differences would report an
    // empty table as gone.
    auto& kept = snapshot[std::string(table.name)];
    for (std::size_t r = 0; r < rows.RowCount(); ++r) {
      auto& row = kept.emplace_back();
      for (std::size_t c = 0; c < rows.columns.size(); ++c) row.push_back(rows.At(r, c));
    }
    // The SELECT has no ORDER BY, so rows may arrive in any order; Missing needs them sorted.
    std::sort(kept.begin(), kept.end());
  }
  return snapshot;
}

}  // namespace wholestack
