#include "datatier/db/sqlite_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <unordered_map>

#include "datatier/db/statement_messages.h"

namespace datatier::db {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

ColumnType TypeOfDeclaration(const char* declared) {
  if (!declared) return ColumnType::kOther;
  std::string d(declared);
  std::transform(d.begin(), d.end(), d.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto has = [&](const char* part) { return d.find(part) != std::string::npos; };
  if (has("INT")) return ColumnType::kInteger;
  if (has("CURRENCY") || has("MONEY")) return ColumnType::kMoney;
  if (has("DATE") || has("TIME")) return ColumnType::kDate;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return ColumnType::kText;
  if (has("REAL") || has("FLOA") || has("DOUB")) return ColumnType::kReal;
  return ColumnType::kOther;
}

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(sqlite3* db, std::string description)
      : db_(db), description_(std::move(description)) {
    sqlite3_set_authorizer(db_, &SqliteConnection::Authorize, this);
  }
  ~SqliteConnection() override {
    Rollback();
    cache_.clear();
    sqlite3_close_v2(db_);
  }

  std::int64_t Execute(std::string_view sql, std::span<const Value> params) override {
    Borrowed statement(*this, sql);
    Bind(statement.get(), params, sql);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail("cannot run the statement", rc, sql);
    return sqlite3_stmt_readonly(statement.get()) ? 0 : sqlite3_changes64(db_);
  }

  Rows Query(std::string_view sql, std::span<const Value> params) override {
    Rows rows;
    Collect collect(rows);
    QueryInto(sql, params, collect);
    return rows;
  }

  void QueryInto(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
    Borrowed statement(*this, sql);
    if (!sqlite3_stmt_readonly(statement.get()))
      Refuse("a query may only read, and this statement writes", sql);
    Bind(statement.get(), params, sql);
    Read(statement.get(), sql, sink);
  }

  bool IsReadOnly(std::string_view sql) override {
    Borrowed statement(*this, sql);  // kept for the Execute or Query that follows
    return sqlite3_stmt_readonly(statement.get()) != 0;
  }

  void Begin() override { RunOwn("BEGIN DEFERRED", "cannot begin a transaction"); }
  void BeginWrite() override { RunOwn("BEGIN IMMEDIATE", "cannot begin a write transaction"); }
  void Commit() override { RunOwn("COMMIT", "cannot commit the transaction"); }
  void Rollback() noexcept override {
    if (!InTransaction()) return;
    Lifted lifted(*this);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

  std::vector<std::string> TableNames() override {
    Rows rows = Query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite!_%' "
        "ESCAPE '!' ORDER BY name",
        {});
    std::vector<std::string> names;
    for (const Value& v : rows.cells) names.push_back(std::get<std::string>(v));
    return names;
  }

  std::string CurrentTimestamp() override {
    Rows rows = Query("SELECT strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')", {});
    return std::get<std::string>(rows.At(0, 0));
  }

  std::string_view TypeName(ColumnType type) const override {
    switch (type) {
      case ColumnType::kInteger:
        return "INTEGER";
      case ColumnType::kReal:
        return "REAL";
      case ColumnType::kText:
        return "TEXT";
      case ColumnType::kDate:
        return "DATETIME";  // NUMERIC affinity keeps the agreed text as text
      case ColumnType::kMoney:
        return "CURRENCY";  // NUMERIC affinity keeps the scaled integers as integers
      case ColumnType::kOther:
        break;
    }
    return "";
  }

  const std::string& Description() const override { return description_; }

  // The settings every connection needs, run once at open.
  void Configure() {
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kSqliteBusyTimeoutMs);
    Lifted lifted(*this);
    Rows mode = ReadAll(PrepareOne("PRAGMA journal_mode=WAL").get(), "PRAGMA journal_mode=WAL");
    const auto* text = mode.RowCount() ? std::get_if<std::string>(&mode.At(0, 0)) : nullptr;
    if (!text || *text != "wal")
      throw Error(Error::Kind::kDatabase, description_ +
                                              ": cannot switch to WAL mode (journal mode is " +
                                              (text ? *text : std::string("unknown")) + ")");
    RunOwn("PRAGMA foreign_keys=ON", "cannot enforce foreign keys");
  }

 private:
  // Lets the connection's own statements through the authorizer while it lives.
  class Lifted {
   public:
    explicit Lifted(SqliteConnection& c) : c_(c), was_(c.own_) { c_.own_ = true; }
    ~Lifted() { c_.own_ = was_; }

   private:
    SqliteConnection& c_;
    bool was_;
  };

  static int Authorize(void* self, int action, const char*, const char*, const char*, const char*) {
    auto* c = static_cast<SqliteConnection*>(self);
    if (c->own_) return SQLITE_OK;
    switch (action) {
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
        c->denied_ = "it would begin or end a transaction, which belongs to the data tier";
        return SQLITE_DENY;
      case SQLITE_ATTACH:
      case SQLITE_DETACH:
        c->denied_ = "it would attach or detach a database";
        return SQLITE_DENY;
      case SQLITE_PRAGMA:
        c->denied_ = "it would change a setting of the connection (PRAGMA)";
        return SQLITE_DENY;
      default:
        return SQLITE_OK;
    }
  }

  // Enough for every statement of the components' paths; caller-built texts (filters) may
  // push out the ones least recently used.
  static constexpr std::size_t kCacheSize = 64;
  struct Kept {
    Statement statement;
    std::uint64_t returned;  // when the last loan ended, by returns_
    bool on_loan;
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };

  // Evicts the statement returned longest ago when the cache is full; one on loan stays.
  void MakeRoom() {
    if (cache_.size() < kCacheSize) return;
    auto oldest = cache_.end();
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (!it->second.on_loan && (oldest == cache_.end() || it->second.returned < oldest->second.returned))
        oldest = it;
    if (oldest != cache_.end()) cache_.erase(oldest);
  }

  // A prepared statement on loan from the cache, or prepared anew; back into the cache, reset
  // and unbound, when the loan ends. Preparing cost more than running for the short statements
  // a save makes by the dozen, so each text is prepared once per connection. Only statements
  // prepared under the authorizer's full checks are kept: the connection's own (lifted) ones
  // never are, so that a caller's text can never reuse what was allowed only to the
  // connection itself. SQLite re-prepares a kept statement, through the authorizer, when the
  // schema changes.
  class Borrowed {
   public:
    Borrowed(SqliteConnection& c, std::string_view sql) : c_(c) {
      if (!c_.own_) {
        auto found = c_.cache_.find(sql);
        if (found == c_.cache_.end()) {
          Statement prepared = c_.PrepareOne(sql);
          c_.MakeRoom();
          found = c_.cache_.emplace(std::string(sql), Kept{std::move(prepared), 0, false}).first;
        }
        // On loan already: a nested use of the same text prepares its own.
        if (!found->second.on_loan) {
          kept_ = &found->second;
          kept_->on_loan = true;
          statement_ = kept_->statement.get();
          return;
        }
      }
      own_statement_ = c_.PrepareOne(sql);
      statement_ = own_statement_.get();
    }
    ~Borrowed() {
      if (!kept_) return;
      sqlite3_reset(statement_);
      sqlite3_clear_bindings(statement_);
      kept_->on_loan = false;
      kept_->returned = ++c_.returns_;
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;
    sqlite3_stmt* get() const { return statement_; }

   private:
    SqliteConnection& c_;
    Kept* kept_ = nullptr;      // the cache's, while on loan (its node never moves)
    Statement own_statement_;  // the connection's own, or a nested use: never kept
    sqlite3_stmt* statement_ = nullptr;
  };

  // Prepares the one statement of `sql`; a text with a second statement (or with none) is
  // refused, and nothing of it has run.
  Statement PrepareOne(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) Refuse("the statement is too long", sql);
    const char* at = sql.data();
    const char* end = at + sql.size();
    Statement first;
    while (at < end) {
      sqlite3_stmt* raw = nullptr;
      const char* tail = nullptr;
      denied_.clear();
      int rc = sqlite3_prepare_v2(db_, at, static_cast<int>(end - at), &raw, &tail);
      Statement statement(raw);
      if (rc != SQLITE_OK) {
        if (first) Refuse("it holds more than one statement", sql);
        if (!denied_.empty()) Refuse(denied_, sql);
        Fail("cannot prepare the statement", rc, sql);
      }
      if (statement) {
        if (first) Refuse("it holds more than one statement", sql);
        first = std::move(statement);
      }
      if (!tail || tail <= at) break;
      at = tail;
    }
    if (!first) Refuse("it holds no statement", sql);
    return first;
  }

  void Bind(sqlite3_stmt* s, std::span<const Value> params, std::string_view sql) {
    int expected = sqlite3_bind_parameter_count(s);
    if (expected != static_cast<int>(params.size()))
      throw ParameterCountMismatch(description_, static_cast<std::size_t>(expected), params.size(),
                                   sql);
    for (int i = 0; i < expected; ++i) {
      const Value& v = params[static_cast<std::size_t>(i)];
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&v)) {
        rc = sqlite3_bind_int64(s, i + 1, *n);
      } else if (const auto* d = std::get_if<double>(&v)) {
        rc = sqlite3_bind_double(s, i + 1, *d);
      } else if (const auto* t = std::get_if<std::string>(&v)) {
        rc = sqlite3_bind_text64(s, i + 1, t->data(), t->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else {
        rc = sqlite3_bind_null(s, i + 1);
      }
      if (rc != SQLITE_OK) Fail("cannot bind parameter " + std::to_string(i + 1), rc, sql);
    }
  }

  // Collects a result whole.
  class Collect final : public RowSink {
   public:
    explicit Collect(Rows& rows) : rows_(rows) {}
    void Columns(std::span<const Column> columns) override {
      rows_.columns.assign(columns.begin(), columns.end());
    }
    void Row(std::span<const ValueView> cells) override {
      for (const ValueView& cell : cells)
        rows_.cells.push_back(std::visit(
            [](const auto& v) -> Value {
              if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string_view>)
                return std::string(v);
              else
                return v;
            },
            cell));
    }

   private:
    Rows& rows_;
  };

  Rows ReadAll(sqlite3_stmt* s, std::string_view sql) {
    Rows rows;
    Collect collect(rows);
    Read(s, sql, collect);
    return rows;
  }

  void Read(sqlite3_stmt* s, std::string_view sql, RowSink& sink) {
    // The columns are read after the first step: a kept statement is prepared anew inside it
    // when the schema changed, and may then have other columns than before.
    int rc = sqlite3_step(s);
    int count = sqlite3_column_count(s);
    std::vector<Column> columns;
    columns.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      const char* name = sqlite3_column_name(s, i);
      columns.push_back({name ? name : "", TypeOfDeclaration(sqlite3_column_decltype(s, i))});
    }
    sink.Columns(columns);
    std::vector<ValueView> row(static_cast<std::size_t>(count));
    for (; rc == SQLITE_ROW; rc = sqlite3_step(s)) {
      for (int i = 0; i < count; ++i) row[static_cast<std::size_t>(i)] = ReadCell(s, i);
      sink.Row(row);
    }
    if (rc != SQLITE_DONE) Fail("cannot run the query", rc, sql);
  }

  static ValueView ReadCell(sqlite3_stmt* s, int i) {
    switch (sqlite3_column_type(s, i)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_column_int64(s, i));
      case SQLITE_FLOAT:
        return sqlite3_column_double(s, i);
      case SQLITE_NULL:
        return std::monostate{};
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
        return std::string_view(text ? text : "",
                                static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
      }
    }
  }

  void RunOwn(const char* sql, const std::string& what) {
    Lifted lifted(*this);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) Fail(what, rc, {});
  }

  [[noreturn]] void Refuse(const std::string& why, std::string_view sql) {
    throw Refused(description_, why, sql);
  }

  [[noreturn]] void Fail(const std::string& what, int rc, std::string_view sql) {
    std::string message = description_ + ": " + what + ": " + sqlite3_errmsg(db_);
    if (!sql.empty()) message += " (in: " + Excerpt(sql) + ")";
    auto kind =
        (rc & 0xff) == SQLITE_CONSTRAINT ? Error::Kind::kConstraint : Error::Kind::kDatabase;
    throw Error(kind, message);
  }

  sqlite3* db_;
  std::string description_;
  bool own_ = false;
  std::string denied_;
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> cache_;  // see Borrowed
  std::uint64_t returns_ = 0;
};

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const std::string& path, const std::string& description) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    throw Error(Error::Kind::kDatabase, "cannot open " + description + ": " + message);
  }
  auto connection = std::make_unique<SqliteConnection>(db, description);
  connection->Configure();
  return connection;
}

}  // namespace datatier::db
