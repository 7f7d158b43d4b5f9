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
// The data tier's identifier statements: on SQLite, the table's largest identifier and its
// counter read together, then the counter moved; on PostgreSQL, the sequence's next value
// looked for in the table.
constexpr const char* kLastHeader =
    "SELECT (SELECT max(FID) FROM QXVoucherTpl), "
    "(SELECT FLastID FROM QXIdCounter WHERE FTableName = 'QXVoucherTpl')";
constexpr const char* kLastEntry =
    "SELECT (SELECT max(FID) FROM QXVoucherTplEntry), "
    "(SELECT FLastID FROM QXIdCounter WHERE FTableName = 'QXVoucherTplEntry')";
constexpr const char* kMoveCounter =
    "INSERT INTO QXIdCounter (FTableName, FLastID) VALUES (?1, ?2) "
    "ON CONFLICT (FTableName) DO UPDATE SET FLastID = excluded.FLastID";
constexpr const char* kDrawHeader =
    "SELECT s.n, EXISTS (SELECT 1 FROM QXVoucherTpl WHERE FID = s.n) "
    "FROM (SELECT nextval('QXId_QXVoucherTpl') AS n) s";
constexpr const char* kDrawEntry =
    "SELECT s.n, EXISTS (SELECT 1 FROM QXVoucherTplEntry WHERE FID = s.n) "
    "FROM (SELECT nextval('QXId_QXVoucherTplEntry') AS n) s";
// The floors' identifiers.
constexpr const char* kMaxHeader = "SELECT coalesce(max(FID), 0) FROM QXVoucherTpl";
constexpr const char* kMaxEntry = "SELECT coalesce(max(FID), 0) FROM QXVoucherTplEntry";
constexpr const char* kNextHeader = "SELECT nextval('QXId_QXVoucherTpl')";
constexpr const char* kInsertEntryDrawn =
    "INSERT INTO QXVoucherTplEntry (FID, FEntryID, FExplanation, FAccountID, FDC, FAmountExp, "
    "FCurrencyID, FParentID) VALUES (nextval('QXId_QXVoucherTplEntry'), ?1, ?2, ?3, ?4, ?5, "
    "?6, ?7)";
// The PostgreSQL floor's: identifiers drawn and the date taken inside the inserts, every entry
// pointing at the header drawn just before it in the same session.
constexpr const char* kInsertHeaderDrawn =
    "INSERT INTO QXVoucherTpl (FParentID, FID, FNumber, FName, FVoucherID, FBillerID, FDate) "
    "VALUES (?1, nextval('QXId_QXVoucherTpl'), ?2, ?3, ?4, ?5, date_trunc('second', "
    "localtimestamp)) RETURNING FID";
constexpr const char* kInsertEntryOfHeader =
    "INSERT INTO QXVoucherTplEntry (FID, FEntryID, FExplanation, FAccountID, FDC, FAmountExp, "
    "FCurrencyID, FParentID) VALUES (nextval('QXId_QXVoucherTplEntry'), ?1, ?2, ?3, ?4, ?5, "
    "?6, currval('QXId_QXVoucherTpl'))";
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
  // Every question mark is replaced, so a statement passed through here must not contain one in a
  // literal or an operator. The number after it stays: "?3" becomes "$3".
  for (char& c : sql)
    if (c == '?') c = '$';
  return sql;
}

// A NULL column arrives as a null pointer and becomes an empty string.
std::string ColumnText(const unsigned char* text) {
  return text ? std::string(reinterpret_cast<const char*>(text)) : std::string();
}

// --- SQLite ---------------------------------------------------------------------------------

class SqliteStatement {
 public:
  // The persistent flag tells SQLite that the statement will be kept and run many times.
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
  // SQLITE_STATIC makes SQLite keep the pointer without copying the text, so the string must stay
  // alive and unchanged until the statement has run. Binding and running in one expression, as the
  // callers do, satisfies this even for a temporary.
  SqliteStatement& Bind(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  // True while a row is there; throws on an error. The statement resets itself at its end.
  bool Step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // Resetting on both the end and an error leaves the statement ready for new bindings. It does
    // not lose the message, because sqlite3_reset reports the failed step's error again.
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
    // Step leaves the statement open while it is on a row, and SQLite refuses new bindings on an
    // open statement, so it is reset here. Text and Any do the same.
    sqlite3_reset(stmt_);
    return v;
  }
  std::string Text() {
    // The text is copied before the reset, since SQLite's pointer is valid only while the
    // statement stays on the row.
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
  SqliteHandWritten(const std::map<std::string, std::string>& address, Design design)
      : design_(design) {
    const std::string& path = address.at("path");
    // One thread uses the connection, as the data tier's: no mutex around every call, which
    // the library's default serialized mode takes (about a fifth of a read's instructions).
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK)
      throw std::runtime_error("open " + path + ": " + sqlite3_errmsg(db_));
    sqlite3_busy_timeout(db_, 10'000);
    // The settings the data tier gives its connections, so both write the same way.
    Exec("PRAGMA journal_mode=WAL");
    Exec(("PRAGMA synchronous=" + address.at("synchronous")).c_str());
    Exec("PRAGMA foreign_keys=ON");
    for (auto [slot, sql] : {std::pair{&begin_, "BEGIN IMMEDIATE"},
                             {&commit_, "COMMIT"},
                             {&check_number_, kCheckNumber},
                             {&check_name_, kCheckName},
                             {&last_header_, kLastHeader},
                             {&last_entry_, kLastEntry},
                             {&move_counter_, kMoveCounter},
                             {&max_header_, kMaxHeader},
                             {&max_entry_, kMaxEntry},
                             {&insert_header_, kInsertHeader},
                             {&insert_entry_, kInsertEntry},
                             {&read_headers_, kReadHeaders},
                             {&read_items_, kReadItems},
                             {&now_, "SELECT strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')"}}) {
      statements_.push_back(std::make_unique<SqliteStatement>(db_, sql));
      *slot = statements_.back().get();
    }
  }
  ~SqliteHandWritten() override {
    statements_.clear();
    sqlite3_close(db_);
  }

  std::int32_t Save(const PlainTemplate& t) override {
    // BEGIN IMMEDIATE takes the write lock at once, so no other writer can add a clashing number
    // or identifier between the checks and the inserts. It stands outside the try block because
    // there is nothing to roll back if it fails.
    begin_->Run();
    try {
      const std::int32_t id = SaveInTransaction(t);
      commit_->Run();
      return id;
    } catch (...) {
      // The result is ignored so that the caller gets the exception that caused the rollback. A
      // failed COMMIT ends up here as well.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      throw;
    }
  }

  std::vector<HeaderRow> ReadHeaders(int class_id) override {
    std::vector<HeaderRow> rows;
    SqliteStatement& s = read_headers_->Bind(1, std::int64_t{class_id});
    // The last Step resets the statement, so the next call can bind another class.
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

  // As the data tier issues them: one more than the larger of the table's largest and its
  // counter, the counter then moved.
  std::int32_t Issue(SqliteStatement& last, const std::string& table) {
    // With a largest identifier of 7 and a counter of 9 the next is 10; with 12 and 9 it is 13. An
    // empty table and a missing counter both read as NULL and are skipped, which leaves 1.
    std::int64_t next = 1;
    if (last.Step()) {
      for (int c = 0; c < 2; ++c)
        if (sqlite3_column_type(last.get(), c) != SQLITE_NULL)
          next = std::max<std::int64_t>(next, sqlite3_column_int64(last.get(), c) + 1);
      sqlite3_reset(last.get());
    }
    move_counter_->Bind(1, table).Bind(2, next).Run();
    return static_cast<std::int32_t>(next);
  }

  std::int32_t SaveInTransaction(const PlainTemplate& t) {
    const std::int64_t cls = kSaveClass;
    // The third parameter excludes the template being saved from the check. A new one has no
    // identifier yet, and -1 matches none of those issued here, which start at 1. The name is
    // checked only if the number is free.
    if (check_number_->Bind(1, cls).Bind(2, t.number).Bind(3, std::int64_t{-1}).Any() ||
        check_name_->Bind(1, cls).Bind(2, t.name).Bind(3, std::int64_t{-1}).Any())
      throw std::runtime_error("template number or name is already used");
    const bool floor = design_ == Design::kFloor;
    // The floor leaves the counter where it is. Issue also looks at the table's largest
    // identifier, so it still steps past rows saved this way.
    const std::int32_t id = floor ? static_cast<std::int32_t>(max_header_->Scalar() + 1)
                                  : Issue(*last_header_, "QXVoucherTpl");
    const std::string now = now_->Text();
    insert_header_->Bind(1, cls)
        .Bind(2, std::int64_t{id})
        .Bind(3, t.number)
        .Bind(4, t.name)
        .Bind(5, std::int64_t{t.voucher})
        .Bind(6, std::int64_t{kUserId})
        .Bind(7, now)
        .Run();
    // The floor reads the largest entry identifier once and counts on: it holds the only
    // write lock.
    std::int64_t last_entry = floor ? max_entry_->Scalar() : 0;
    // Issue reads the table and moves the counter again for each entry, while the floor only
    // increments: after a largest identifier of 40, three entries get 41, 42 and 43.
    for (const PlainEntry& e : t.entries) {
      const std::int64_t entry_id = floor ? ++last_entry : Issue(*last_entry_, "QXVoucherTplEntry");
      insert_entry_->Bind(1, entry_id)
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

  Design design_;
  sqlite3* db_ = nullptr;
  std::vector<std::unique_ptr<SqliteStatement>> statements_;  // finalized before the close
  // These point into statements_ and own nothing; the constructor sets each of them.
  SqliteStatement *begin_, *commit_, *check_number_, *check_name_, *last_header_, *last_entry_,
      *move_counter_, *max_header_, *max_entry_, *insert_header_, *insert_entry_, *read_headers_,
      *read_items_, *now_;
};

// --- PostgreSQL -----------------------------------------------------------------------------

class PgResult {
 public:
  // Takes ownership of the result and clears it once. PQclear accepts null, which is what a
  // moved-from object holds.
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* get() const { return r_; }
  int Rows() const { return PQntuples(r_); }
  // The pointer belongs to the result and is valid only as long as this object. A NULL value reads
  // as an empty string, so IsNull is needed to tell the two apart.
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
  PGconn* get() const { return conn_; }

  void Prepare(const char* name, const char* sql) {
    // No parameter types are given, so the server infers them from the statement; this lets Run
    // send numbers as text.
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
    // Null lengths and formats mean that each parameter is zero-terminated text, and the last 0
    // asks for text results. The strings need to live only until this call returns.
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
  PgHandWritten(const std::map<std::string, std::string>& address, Design design)
      : design_(design), main_(address) {
    main_.Command("SET DateStyle = ISO");
    main_.Prepare("check_number", kCheckNumber);
    main_.Prepare("check_name", kCheckName);
    main_.Prepare("now", "SELECT to_char(localtimestamp(0), 'YYYY-MM-DD HH24:MI:SS')");
    main_.Prepare("insert_header", kInsertHeader);
    main_.Prepare("insert_entry", kInsertEntry);
    main_.Prepare("insert_entry_drawn", kInsertEntryDrawn);
    main_.Prepare("read_headers", kReadHeaders);
    main_.Prepare("read_items", kReadItems);
    main_.Prepare("draw_header", kDrawHeader);
    main_.Prepare("draw_entry", kDrawEntry);
    main_.Prepare("next_header", kNextHeader);
    main_.Prepare("insert_header_drawn", kInsertHeaderDrawn);
    main_.Prepare("insert_entry_of_header", kInsertEntryOfHeader);
  }

  std::int32_t Save(const PlainTemplate& t) override {
    if (design_ == Design::kFloor) return SavePipelined(t);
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
    // libpq has the whole result in memory by now, so the row count is known before the first row
    // is copied.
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
  // As the data tier draws them, inside the save's transaction: the sequence's next value
  // that the table does not hold.
  std::string Issue(const char* draw) {
    // If the sequence gives 5 and the table already holds 5, the second column is "t" and the loop
    // draws again, perhaps getting 6. Drawn values are not given back on a rollback, so gaps are
    // normal.
    for (;;) {
      PgResult r = main_.Run(draw, std::array<const char*, 0>{});
      if (std::string_view(r.At(0, 1)) == "f") return r.At(0, 0);
    }
  }

  std::int32_t SaveInTransaction(const PlainTemplate& t) {
    const std::string cls = std::to_string(kSaveClass), none = "-1";
    if (main_.Run("check_number", std::array{cls.c_str(), t.number.c_str(), none.c_str()}).Rows() ||
        main_.Run("check_name", std::array{cls.c_str(), t.name.c_str(), none.c_str()}).Rows())
      throw std::runtime_error("template number or name is already used");
    const bool floor = design_ == Design::kFloor;
    // The identifier stays text because it is only passed on as a parameter until the return
    // converts it.
    const std::string id =
        floor ? std::to_string(main_.Scalar("next_header", std::array<const char*, 0>{}))
              : Issue("draw_header");
    // The result is kept in a variable because the header insert reads the time straight out of
    // it.
    PgResult now = main_.Run("now", std::array<const char*, 0>{});
    const std::string voucher = std::to_string(t.voucher), user = std::to_string(kUserId);
    main_.Run("insert_header", std::array{cls.c_str(), id.c_str(), t.number.c_str(), t.name.c_str(),
                                          voucher.c_str(), user.c_str(), now.At(0, 0)});
    for (const PlainEntry& e : t.entries) {
      const std::string line = std::to_string(e.line), account = std::to_string(e.account),
                        dc = std::to_string(e.dc), currency = std::to_string(e.currency);
      // The floor needs one statement per entry, the other route at least two: 20 entries take 20
      // round trips here against 40 or more with Issue.
      if (floor) {
        main_.Run("insert_entry_drawn",
                  std::array{line.c_str(), e.explanation.c_str(), account.c_str(), dc.c_str(),
                             e.amount_exp.c_str(), currency.c_str(), id.c_str()});
        continue;
      }
      const std::string entry_id = Issue("draw_entry");
      main_.Run("insert_entry",
                std::array{entry_id.c_str(), line.c_str(), e.explanation.c_str(), account.c_str(),
                           dc.c_str(), e.amount_exp.c_str(), currency.c_str(), id.c_str()});
    }
    return std::stoi(id);
  }

  // The floor: the whole transaction in one round trip (a pipeline), the checks left to the
  // unique constraints of number and name. Any failure skips the rest up to the sync, and the
  // transaction is rolled back.
  std::int32_t SavePipelined(const PlainTemplate& t) {
    PGconn* c = main_.get();
    const std::string cls = std::to_string(kSaveClass), voucher = std::to_string(t.voucher),
                      user = std::to_string(kUserId);
    auto command = [&](const char* sql) {
      return PQsendQueryParams(c, sql, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    auto prepared = [&](const char* name, const std::vector<const char*>& params) {
      return PQsendQueryPrepared(c, name, static_cast<int>(params.size()), params.data(), nullptr,
                                 nullptr, 0) == 1;
    };
    if (!PQenterPipelineMode(c)) throw std::runtime_error("pipeline mode refused");
    bool sent = command("BEGIN") &&
                prepared("insert_header_drawn", {cls.c_str(), t.number.c_str(), t.name.c_str(),
                                                 voucher.c_str(), user.c_str()});
    std::vector<std::array<std::string, 4>> numbers;
    numbers.reserve(t.entries.size());
    for (const PlainEntry& e : t.entries) {
      if (!sent) break;
      auto& n = numbers.emplace_back(std::array{std::to_string(e.line), std::to_string(e.account),
                                                std::to_string(e.dc), std::to_string(e.currency)});
      sent = prepared("insert_entry_of_header", {n[0].c_str(), e.explanation.c_str(), n[1].c_str(),
                                                 n[2].c_str(), e.amount_exp.c_str(), n[3].c_str()});
    }
    sent = sent && command("COMMIT") && PQpipelineSync(c) == 1;
    std::string failure = sent ? "" : PQerrorMessage(c);
    std::int32_t id = 0;
    const std::size_t commands = 3 + t.entries.size();
    for (std::size_t k = 0; sent && k <= commands; ++k) {
      PgResult r(PQgetResult(c));
      if (!r.get()) break;
      ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      while (PGresult* end = PQgetResult(c)) PQclear(end);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failure.empty())
        failure = PQresultErrorMessage(r.get());
      if (k == 1 && status == PGRES_TUPLES_OK) id = std::stoi(r.At(0, 0));
    }
    PQexitPipelineMode(c);
    if (failure.empty()) return id;
    main_.Command("ROLLBACK");
    throw std::runtime_error("pipelined save: " + failure);
  }

  Design design_;
  PgConnection main_;
};

}  // namespace

std::unique_ptr<HandWritten> HandWritten::Open(Engine engine,
                                               const std::map<std::string, std::string>& address,
                                               Design design) {
  // The SQLite class looks up "path" and "synchronous" in the address and throws if either is
  // missing; the PostgreSQL class hands every pair to libpq as a keyword.
  if (engine == Engine::kSQLite) return std::make_unique<SqliteHandWritten>(address, design);
  return std::make_unique<PgHandWritten>(address, design);
}

}  // namespace bench
