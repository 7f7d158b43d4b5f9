#include "bench/handwritten.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace bench {
namespace {

// The statements both engines run, as the data tier words them; numbered placeholders, which
// ForPostgres() turns into libpq's.
constexpr const char* kCheckNumber =
    "SELECT t.FID, c.FName FROM QXVoucherTpl t LEFT JOIN QXVoucherTplClass c ON c.FID = "
    "t.FParentID WHERE t.FParentID = ?1 AND t.FNumber = ?2 AND t.FID <> ?3 LIMIT 1";
constexpr const char* kCheckName =
    "SELECT t.FID, c.FName FROM QXVoucherTpl t LEFT JOIN QXVoucherTplClass c ON c.FID = "
    "t.FParentID WHERE t.FParentID = ?1 AND t.FName = ?2 AND t.FID <> ?3 LIMIT 1";
constexpr const char* kMaxHeader = "SELECT max(FID) FROM QXVoucherTpl";
constexpr const char* kMaxEntry = "SELECT max(FID) FROM QXVoucherTplEntry";
constexpr const char* kMoveCounter =
    "INSERT INTO QXIdCounter (FTableName, FLastID) VALUES (?1, ?2) "
    "ON CONFLICT (FTableName) DO UPDATE SET FLastID = CASE "
    "WHEN QXIdCounter.FLastID + 1 > excluded.FLastID THEN QXIdCounter.FLastID + 1 "
    "ELSE excluded.FLastID END";
constexpr const char* kReadCounter = "SELECT FLastID FROM QXIdCounter WHERE FTableName = ?1";
constexpr const char* kInsertHeader =
    "INSERT INTO QXVoucherTpl (FParentID, FID, FNumber, FName, FVoucherID, FBillerID, FDate) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr const char* kInsertEntry =
    "INSERT INTO QXVoucherTplEntry (FID, FEntryID, FExplanation, FAccountID, FDC, FAmountExp, "
    "FCurrencyID, FParentID) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
constexpr const char* kReadHeaders =
    "SELECT FID, FParentID, FNumber, FName, FDate, FVoucherID, FBillerID FROM QXVoucherTpl "
    "WHERE FParentID = ?1 ORDER BY FID";
constexpr const char* kReadItems =
    "SELECT FItemID, FItemClassID, FNumber, FName FROM Item ORDER BY FItemID";

// "?1" -> "$1" for libpq.
std::string ForPostgres(std::string sql) {
  for (char& c : sql)
    if (c == '?') c = '$';
  return sql;
}

std::string ColumnText(const unsigned char* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// --- SQLite ---------------------------------------------------------------------------------

class SqliteStatement {
 public:
  SqliteStatement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
  }
  ~SqliteStatement() { sqlite3_finalize(stmt_); }
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  SqliteStatement& Bind(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  SqliteStatement& Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  // True while a row is there; throws on an error. The statement resets itself at its end.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    sqlite3_reset(stmt_);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
    return false;
  }
  void Run() {
    while (Step()) {
    }
  }
  // The first column of the only row (0 when none or NULL).
  std::int64_t Scalar() {
    std::int64_t v = Step() ? sqlite3_column_int64(stmt_, 0) : 0;
    sqlite3_reset(stmt_);
    return v;
  }
  std::string Text() {
    std::string v = Step() ? ColumnText(sqlite3_column_text(stmt_, 0)) : std::string();
    sqlite3_reset(stmt_);
    return v;
  }
  bool Any() {
    bool any = Step();
    sqlite3_reset(stmt_);
    return any;
  }
  sqlite3_stmt* get() { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteHandWritten final : public HandWritten {
 public:
  explicit SqliteHandWritten(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("open " + path + ": " + sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 10'000);
    // The settings the data tier gives its connections, so both write the same way.
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA foreign_keys=ON");
    begin_ = std::make_unique<SqliteStatement>(db_, "BEGIN IMMEDIATE");
    commit_ = std::make_unique<SqliteStatement>(db_, "COMMIT");
    check_number_ = std::make_unique<SqliteStatement>(db_, kCheckNumber);
    check_name_ = std::make_unique<SqliteStatement>(db_, kCheckName);
    max_header_ = std::make_unique<SqliteStatement>(db_, kMaxHeader);
    max_entry_ = std::make_unique<SqliteStatement>(db_, kMaxEntry);
    move_counter_ = std::make_unique<SqliteStatement>(db_, kMoveCounter);
    read_counter_ = std::make_unique<SqliteStatement>(db_, kReadCounter);
    now_ = std::make_unique<SqliteStatement>(
        db_, "SELECT strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')");
    insert_header_ = std::make_unique<SqliteStatement>(db_, kInsertHeader);
    insert_entry_ = std::make_unique<SqliteStatement>(db_, kInsertEntry);
    read_headers_ = std::make_unique<SqliteStatement>(db_, kReadHeaders);
    read_items_ = std::make_unique<SqliteStatement>(db_, kReadItems);
  }
  ~SqliteHandWritten() override {
    begin_.reset();
    commit_.reset();
    check_number_.reset();
    check_name_.reset();
    max_header_.reset();
    max_entry_.reset();
    move_counter_.reset();
    read_counter_.reset();
    now_.reset();
    insert_header_.reset();
    insert_entry_.reset();
    read_headers_.reset();
    read_items_.reset();
    sqlite3_close(db_);
  }

  std::int32_t Save(const PlainTemplate& t) override {
    begin_->Run();
    try {
      const std::int32_t id = SaveInTransaction(t);
      commit_->Run();
      return id;
    } catch (...) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::vector<HeaderRow> ReadHeaders(int class_id) override {
    std::vector<HeaderRow> rows;
    SqliteStatement& s = read_headers_->Bind(1, std::int64_t{class_id});
    while (s.Step()) {
      sqlite3_stmt* r = s.get();
      rows.push_back({sqlite3_column_int(r, 0), sqlite3_column_int(r, 1),
                      ColumnText(sqlite3_column_text(r, 2)), ColumnText(sqlite3_column_text(r, 3)),
                      ColumnText(sqlite3_column_text(r, 4)), sqlite3_column_int(r, 5),
                      sqlite3_column_int(r, 6)});
    }
    return rows;
  }

  std::vector<ItemRow> ReadItems() override {
    std::vector<ItemRow> rows;
    while (read_items_->Step()) {
      sqlite3_stmt* r = read_items_->get();
      rows.push_back({sqlite3_column_int(r, 0), sqlite3_column_int(r, 1),
                      ColumnText(sqlite3_column_text(r, 2)),
                      ColumnText(sqlite3_column_text(r, 3))});
    }
    return rows;
  }

 private:
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db_));
  }

  std::int32_t Issue(SqliteStatement& max, const std::string& table) {
    std::int64_t above_rows = std::max<std::int64_t>(max.Scalar(), 0) + 1;
    move_counter_->Bind(1, table).Bind(2, above_rows).Run();
    return static_cast<std::int32_t>(read_counter_->Bind(1, table).Scalar());
  }

  std::int32_t SaveInTransaction(const PlainTemplate& t) {
    const std::int64_t cls = kSaveClass;
    if (check_number_->Bind(1, cls).Bind(2, t.number).Bind(3, std::int64_t{-1}).Any() ||
        check_name_->Bind(1, cls).Bind(2, t.name).Bind(3, std::int64_t{-1}).Any())
      throw std::runtime_error("template number or name is already used");
    const std::int32_t id = Issue(*max_header_, "QXVoucherTpl");
    const std::string now = now_->Text();
    insert_header_->Bind(1, cls)
        .Bind(2, std::int64_t{id})
        .Bind(3, t.number)
        .Bind(4, t.name)
        .Bind(5, std::int64_t{t.voucher})
        .Bind(6, std::int64_t{kUserId})
        .Bind(7, now)
        .Run();
    for (const PlainEntry& e : t.entries) {
      const std::int32_t entry_id = Issue(*max_entry_, "QXVoucherTplEntry");
      insert_entry_->Bind(1, std::int64_t{entry_id})
          .Bind(2, std::int64_t{e.line})
          .Bind(3, e.explanation)
          .Bind(4, std::int64_t{e.account})
          .Bind(5, std::int64_t{e.dc})
          .Bind(6, e.amount_exp)
          .Bind(7, std::int64_t{e.currency})
          .Bind(8, std::int64_t{id})
          .Run();
    }
    return id;
  }

  sqlite3* db_ = nullptr;
  std::unique_ptr<SqliteStatement> begin_, commit_, check_number_, check_name_, max_header_,
      max_entry_, move_counter_, read_counter_, now_, insert_header_, insert_entry_, read_headers_,
      read_items_;
};

// --- PostgreSQL -----------------------------------------------------------------------------

class PgResult {
 public:
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* get() const { return r_; }
  int Rows() const { return PQntuples(r_); }
  const char* At(int row, int column) const { return PQgetvalue(r_, row, column); }
  bool IsNull(int row, int column) const { return PQgetisnull(r_, row, column); }

 private:
  PGresult* r_;
};

class PgConnection {
 public:
  explicit PgConnection(const std::map<std::string, std::string>& address) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : address) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back("client_encoding");
    values.push_back("UTF8");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (PQstatus(conn_) != CONNECTION_OK)
      throw std::runtime_error(std::string("connect: ") + PQerrorMessage(conn_));
  }
  ~PgConnection() { PQfinish(conn_); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  void Prepare(const char* name, const char* sql) {
    PgResult r(PQprepare(conn_, name, ForPostgres(sql).c_str(), 0, nullptr));
    Expect(r, PGRES_COMMAND_OK, name);
  }
  void Command(const char* sql) {
    PgResult r(PQexec(conn_, sql));
    Expect(r, PGRES_COMMAND_OK, sql);
  }
  // Runs a prepared statement with text parameters; its rows (or none, for a command).
  template <std::size_t N>
  PgResult Run(const char* name, const std::array<const char*, N>& params) {
    PgResult r(
        PQexecPrepared(conn_, name, static_cast<int>(N), params.data(), nullptr, nullptr, 0));
    ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
      throw std::runtime_error(std::string(name) + ": " + PQerrorMessage(conn_));
    return r;
  }
  template <std::size_t N>
  std::int64_t Scalar(const char* name, const std::array<const char*, N>& params) {
    PgResult r = Run(name, params);
    return r.Rows() && !r.IsNull(0, 0) ? std::stoll(r.At(0, 0)) : 0;
  }

 private:
  void Expect(const PgResult& r, ExecStatusType status, const char* what) {
    if (PQresultStatus(r.get()) != status)
      throw std::runtime_error(std::string(what) + ": " + PQerrorMessage(conn_));
  }
  PGconn* conn_ = nullptr;
};

class PgHandWritten final : public HandWritten {
 public:
  explicit PgHandWritten(const std::map<std::string, std::string>& address)
      : main_(address), ids_(address) {
    main_.Command("SET DateStyle = ISO");
    main_.Prepare("check_number", kCheckNumber);
    main_.Prepare("check_name", kCheckName);
    main_.Prepare("now", "SELECT to_char(localtimestamp(0), 'YYYY-MM-DD HH24:MI:SS')");
    main_.Prepare("insert_header", kInsertHeader);
    main_.Prepare("insert_entry", kInsertEntry);
    main_.Prepare("read_headers", kReadHeaders);
    main_.Prepare("read_items", kReadItems);
    ids_.Prepare("max_header", kMaxHeader);
    ids_.Prepare("max_entry", kMaxEntry);
    ids_.Prepare("move_counter", kMoveCounter);
    ids_.Prepare("read_counter", kReadCounter);
  }

  std::int32_t Save(const PlainTemplate& t) override {
    main_.Command("BEGIN");
    try {
      const std::int32_t id = SaveInTransaction(t);
      main_.Command("COMMIT");
      return id;
    } catch (...) {
      main_.Command("ROLLBACK");
      throw;
    }
  }

  std::vector<HeaderRow> ReadHeaders(int class_id) override {
    const std::string cls = std::to_string(class_id);
    PgResult r = main_.Run("read_headers", std::array{cls.c_str()});
    std::vector<HeaderRow> rows;
    rows.reserve(r.Rows());
    for (int i = 0; i < r.Rows(); ++i)
      rows.push_back({std::stoi(r.At(i, 0)), std::stoi(r.At(i, 1)), r.At(i, 2), r.At(i, 3),
                      r.At(i, 4), std::stoi(r.At(i, 5)), std::stoi(r.At(i, 6))});
    return rows;
  }

  std::vector<ItemRow> ReadItems() override {
    PgResult r = main_.Run("read_items", std::array<const char*, 0>{});
    std::vector<ItemRow> rows;
    rows.reserve(r.Rows());
    for (int i = 0; i < r.Rows(); ++i)
      rows.push_back({std::stoi(r.At(i, 0)), std::stoi(r.At(i, 1)), r.At(i, 2), r.At(i, 3)});
    return rows;
  }

 private:
  // In a short transaction of its own on the second connection, as the data tier does.
  std::int32_t Issue(const char* max, const char* table) {
    ids_.Command("BEGIN");
    try {
      const std::string above_rows = std::to_string(
          std::max<std::int64_t>(ids_.Scalar(max, std::array<const char*, 0>{}), 0) + 1);
      ids_.Run("move_counter", std::array{table, above_rows.c_str()});
      const std::int64_t id = ids_.Scalar("read_counter", std::array{table});
      ids_.Command("COMMIT");
      return static_cast<std::int32_t>(id);
    } catch (...) {
      ids_.Command("ROLLBACK");
      throw;
    }
  }

  std::int32_t SaveInTransaction(const PlainTemplate& t) {
    const std::string cls = std::to_string(kSaveClass), none = "-1";
    if (main_.Run("check_number", std::array{cls.c_str(), t.number.c_str(), none.c_str()}).Rows() ||
        main_.Run("check_name", std::array{cls.c_str(), t.name.c_str(), none.c_str()}).Rows())
      throw std::runtime_error("template number or name is already used");
    const std::string id = std::to_string(Issue("max_header", "QXVoucherTpl"));
    PgResult now = main_.Run("now", std::array<const char*, 0>{});
    const std::string voucher = std::to_string(t.voucher), user = std::to_string(kUserId);
    main_.Run("insert_header", std::array{cls.c_str(), id.c_str(), t.number.c_str(), t.name.c_str(),
                                          voucher.c_str(), user.c_str(), now.At(0, 0)});
    for (const PlainEntry& e : t.entries) {
      const std::string entry_id = std::to_string(Issue("max_entry", "QXVoucherTplEntry"));
      const std::string line = std::to_string(e.line), account = std::to_string(e.account),
                        dc = std::to_string(e.dc), currency = std::to_string(e.currency);
      main_.Run("insert_entry",
                std::array{entry_id.c_str(), line.c_str(), e.explanation.c_str(), account.c_str(),
                           dc.c_str(), e.amount_exp.c_str(), currency.c_str(), id.c_str()});
    }
    return std::stoi(id);
  }

  PgConnection main_;
  PgConnection ids_;
};

}  // namespace

std::unique_ptr<HandWritten> HandWritten::Open(Engine engine,
                                               const std::map<std::string, std::string>& address) {
  if (engine == Engine::kSQLite) return std::make_unique<SqliteHandWritten>(address.at("path"));
  return std::make_unique<PgHandWritten>(address);
}

}  // namespace bench
