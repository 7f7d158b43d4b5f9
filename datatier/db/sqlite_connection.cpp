#include "datatier/db/sqlite_connection.h"

#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <thread>
#include <unordered_map>

#include "datatier/db/dialects.h"
#include "datatier/db/row_collector.h"
#include "datatier/db/sqlite_rules.h"
#include "datatier/db/statement_messages.h"
#include "platform/com/ascii.h"

namespace datatier::db {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;
using Clock = std::chrono::steady_clock;

// How many virtual-machine steps pass between two looks at the clock while a statement runs.
constexpr int kProgressSteps = 1000;

// The longest text or blob a check may make: far above any value of the schema's tables, and
// low enough that no check can hold much memory (its rows are never read, only stepped past).
constexpr int kCheckMaxLength = 1'000'000;

// The functions no check may call, whatever its text: they change the process (register a
// tokenizer, load a library) or reveal it (fts3_tokenizer answers a module's address).
constexpr std::string_view kProcessFunctions[] = {"fts3_tokenizer", "load_extension"};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(sqlite3* db, std::string description)
      : db_(db), description_(std::move(description)) {
    sqlite3_set_authorizer(db_, &SqliteConnection::Authorize, this);
    sqlite3_progress_handler(db_, kProgressSteps, &SqliteConnection::Progress, this);
  }
  ~SqliteConnection() override {
    Rollback();
    cache_.clear();
    sqlite3_close_v2(db_);
  }

  std::int64_t Execute(std::string_view sql, std::span<const Value> params) override {
    RefusePastDeadline(sql);
    if (!InTransaction()) RequireSameFile();
    WaitWindow window(*this);
    Borrowed statement(*this, sql);
    Bind(statement.get(), params, sql);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail("cannot run the statement", rc, sql);
    return sqlite3_stmt_readonly(statement.get()) ? 0 : sqlite3_changes64(db_);
  }

  // SQLite undoes a failing statement alone at no extra cost.
  std::int64_t Write(std::string_view sql, std::span<const Value> params) override {
    return Execute(sql, params);
  }

  Rows Query(std::string_view sql, std::span<const Value> params) override {
    return CollectRows(*this, sql, params);
  }

  void QueryInto(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
    RefusePastDeadline(sql);
    if (!InTransaction()) RequireSameFile();
    WaitWindow window(*this);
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

  void Check(std::string_view sql, std::chrono::milliseconds limit) override {
    RefusePastDeadline(sql);
    const bool nested = InTransaction();
    if (!nested) RequireSameFile();
    WaitWindow window(*this);
    RunOwn(nested ? SqliteRules::kCheckSavepoint : SqliteRules::kBeginRead,
           "cannot begin the check");
    try {
      RunCheck(sql, limit);
    } catch (...) {
      EndCheck(nested);
      throw;
    }
    EndCheck(nested);
  }

  void LimitChecksTo(std::span<const std::string_view> tables) override {
    checkable_.assign(tables.begin(), tables.end());
  }

  void Begin() override {
    RequireSameFile();
    RunOwn(SqliteRules::kBeginRead, "cannot begin a transaction");
  }
  void BeginWrite() override {
    if (!read_only_.empty()) throw Error(Error::Kind::kDatabase, description_ + ": " + read_only_);
    RequireSameFile();
    RunOwn(SqliteRules::kBeginWrite, "cannot begin a write transaction");
  }
  void Commit() override {
    deadline_ = Clock::time_point::max();
    busy_until_ = Clock::time_point::max();
    RunOwn(SqliteRules::kCommit, "cannot commit the transaction");
  }
  void Rollback() noexcept override {
    deadline_ = Clock::time_point::max();
    busy_until_ = Clock::time_point::max();
    if (!InTransaction()) return;
    OwnStatementsAllowed own_statements(*this);
    sqlite3_exec(db_, SqliteRules::kRollback, nullptr, nullptr, nullptr);
  }
  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }
  // A write transaction (BEGIN IMMEDIATE) holds the file's one write lock, which keeps every
  // other writer out already.
  void LockUntilEnd(std::string_view name) override {
    if (!InTransaction())
      throw Error(Error::Kind::kDatabase, description_ + ": cannot take the lock '" +
                                              std::string(name) + "' outside a transaction");
  }
  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }
  bool InKnownState() const override { return !InTransaction() && !FileMoved(); }

  // No sequences (kSqliteDialect).
  void CreateSequence(std::string_view name, std::int64_t) override { NoSequences(name); }
  std::int64_t NextUnused(std::string_view name, std::string_view, std::string_view) override {
    NoSequences(name);
  }
  // The write lock of BeginWrite keeps every other writer out already.
  void HoldIdentifier(std::string_view, std::int64_t) override {}

  const Dialect& SqlDialect() const override { return kSqliteDialect; }

  const std::string& Description() const override { return description_; }

  // The settings every connection needs, run once at open.
  void Configure(Synchronous synchronous) {
    sqlite3_extended_result_codes(db_, 1);
    // Whatever SQL runs here, it cannot corrupt the file (writable_schema, shadow tables of
    // virtual tables), register a tokenizer from a pointer, load a library, or have the
    // schema's views and triggers call functions with side effects.
    for (auto [option, value] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                 {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},
                                 {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
                                 {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0}})
      if (sqlite3_db_config(db_, option, value, nullptr) != SQLITE_OK)
        throw Error(Error::Kind::kDatabase,
                    description_ + ": cannot configure the connection defensively (option " +
                        std::to_string(option) + ")");
    sqlite3_busy_handler(db_, &SqliteConnection::Busy, this);
    UseWal();
    RunOwn(SqliteRules::SynchronousPragma(synchronous == Synchronous::kNormal),
           "cannot set how commits reach the disk");
    RunOwn(SqliteRules::kForeignKeys, "cannot enforce foreign keys");
  }

 private:
  // Lets the connection's own statements through the authorizer while it lives.
  class OwnStatementsAllowed {
   public:
    explicit OwnStatementsAllowed(SqliteConnection& c) : c_(c), was_(c.own_) { c_.own_ = true; }
    ~OwnStatementsAllowed() { c_.own_ = was_; }

   private:
    SqliteConnection& c_;
    bool was_;
  };

  // While a check runs it may select, read the business tables (LimitChecksTo) of the main
  // database, and call functions but those of kProcessFunctions: the database reads the text,
  // so a name inside a literal or an alias is no call and answers as SQLite answers.
  static int Authorize(void* self, int action, const char* first, const char* second,
                       const char* database, const char*) {
    auto* c = static_cast<SqliteConnection*>(self);
    if (c->own_) return SQLITE_OK;
    if (c->checking_) {
      // The table for a read, the function for a call.
      const char* named = action == SQLITE_FUNCTION ? second : first;
      std::string_view name = named ? named : "";
      switch (action) {
        case SQLITE_SELECT:
        case SQLITE_RECURSIVE:
          return SQLITE_OK;
        case SQLITE_READ:
          // (SQLite names no database where it counts a table's rows.)
          if ((!database || std::string_view(database) == "main") &&
              std::any_of(c->checkable_.begin(), c->checkable_.end(), [&](std::string_view t) {
                return com::EqualsIgnoringAsciiCase(t, name);
              }))
            return SQLITE_OK;
          c->denied_ = "a check may read only the data tier's tables, and '" + std::string(name) +
                       "' is none of them";
          return SQLITE_DENY;
        case SQLITE_FUNCTION:
          for (std::string_view refused : kProcessFunctions)
            if (com::EqualsIgnoringAsciiCase(refused, name)) {
              c->denied_ = "a check may not call " + std::string(refused) +
                           ", which changes or reveals the program";
              return SQLITE_DENY;
            }
          return SQLITE_OK;
        default:
          c->denied_ = "a check may only read";
          return SQLITE_DENY;
      }
    }
    switch (action) {
      case SQLITE_TRANSACTION:
      case SQLITE_SAVEPOINT:
        c->denied_ = "it would begin or end a transaction, which belongs to the data tier";
        return SQLITE_DENY;
      case SQLITE_ATTACH:
      case SQLITE_DETACH:
        c->denied_ = SqliteRules::kAttachRefused;
        return SQLITE_DENY;
      case SQLITE_PRAGMA:
        c->denied_ = SqliteRules::kPragmaRefused;
        return SQLITE_DENY;
      default:
        return SQLITE_OK;
    }
  }

  // Stops the running statement (SQLITE_INTERRUPT) once it passes the time it must end by.
  static int Progress(void* self) {
    auto* c = static_cast<SqliteConnection*>(self);
    Clock::time_point stop = std::min(c->deadline_, c->check_until_);
    return stop != Clock::time_point::max() && Clock::now() >= stop ? 1 : 0;
  }

  // Waits for another connection's lock, as sqlite3_busy_timeout would, up to
  // kSqliteBusyTimeoutMs in all, but never past the deadline.
  static int Busy(void* self, int attempt) {
    auto* c = static_cast<SqliteConnection*>(self);
    (void)attempt;
    Clock::time_point now = Clock::now();
    if (c->busy_until_ == Clock::time_point::max())
      c->busy_until_ = now + std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    Clock::time_point until = std::min({c->busy_until_, c->deadline_, c->check_until_});
    if (now >= until) return 0;
    auto pause = std::chrono::milliseconds(std::min(attempt + 1, 25));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
    return 1;
  }

  // One busy timeout for all the waits of one statement outside a transaction, or of one
  // transaction (its begin, statements and commit): SQLite calls the busy handler afresh for
  // each lock a statement waits for, and several in a row would otherwise wait the timeout
  // each.
  class WaitWindow {
   public:
    explicit WaitWindow(SqliteConnection& c) : c_(c), own_(!c.InTransaction()) {}
    ~WaitWindow() {
      if (own_ && !c_.InTransaction()) c_.busy_until_ = Clock::time_point::max();
    }

   private:
    SqliteConnection& c_;
    bool own_;
  };

  // Whether the file at the connection's path is no longer the file it opened (removed, or
  // replaced by another): the connection would go on writing into a file nobody reaches.
  bool FileMoved() const {
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
  }

  void RequireSameFile() {
    if (FileMoved())
      throw Error(Error::Kind::kDatabase,
                  description_ +
                      ": the database file was removed or replaced since this connection opened "
                      "it; nothing more is read or written through it");
  }

  void RefusePastDeadline(std::string_view sql) {
    if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_)
      throw TransactionTimedOut(description_, sql);
  }

  // The check itself, under the reading-only authorizer and the check's limit; prepared anew
  // rather than taken from the cache, whose statements passed the ordinary authorizer only.
  void RunCheck(std::string_view sql, std::chrono::milliseconds limit) {
    struct Checking {
      SqliteConnection& c;
      int length;  // the connection's own limit, back after the check
      Checking(SqliteConnection& connection, std::chrono::milliseconds limit)
          : c(connection), length(sqlite3_limit(connection.db_, SQLITE_LIMIT_LENGTH, -1)) {
        c.checking_ = true;
        c.check_limit_ = limit;
        c.check_until_ = Clock::now() + limit;
        sqlite3_limit(c.db_, SQLITE_LIMIT_LENGTH, std::min(length, kCheckMaxLength));
      }
      ~Checking() {
        sqlite3_limit(c.db_, SQLITE_LIMIT_LENGTH, length);
        c.checking_ = false;
        c.check_until_ = Clock::time_point::max();
      }
    } checking(*this, limit);
    Statement statement = PrepareOne(sql);
    if (!sqlite3_stmt_readonly(statement.get()))
      Refuse("a check may only read, and this statement writes", sql);
    if (sqlite3_column_count(statement.get()) == 0) Refuse("it has nothing to select", sql);
    int rc;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) Fail("cannot run the statement", rc, sql);
  }

  // Undoes whatever the check did. A failure here leaves the transaction open, and the pool
  // then closes the connection rather than hand it on.
  void EndCheck(bool nested) noexcept {
    OwnStatementsAllowed own_statements(*this);
    if (!nested) {
      sqlite3_exec(db_, SqliteRules::kRollback, nullptr, nullptr, nullptr);
    } else if (sqlite3_exec(db_, SqliteRules::kCheckRollback, nullptr, nullptr, nullptr) ==
               SQLITE_OK) {
      sqlite3_exec(db_, SqliteRules::kCheckRelease, nullptr, nullptr, nullptr);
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
      if (!it->second.on_loan &&
          (oldest == cache_.end() || it->second.returned < oldest->second.returned))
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
    Kept* kept_ = nullptr;     // the cache's, while on loan (its node never moves)
    Statement own_statement_;  // the connection's own, or a nested use: never kept
    sqlite3_stmt* statement_ = nullptr;
  };

  // Prepares the one statement of `sql`; a text with a second statement (or with none) is
  // refused, and nothing of it has run.
  Statement PrepareOne(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX)) Refuse("the statement is too long", sql);
    RefuseNul(description_, sql);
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

  Rows ReadAll(sqlite3_stmt* s, std::string_view sql) {
    Rows rows;
    RowCollector collect(rows);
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
      columns.push_back({name ? name : "", SqliteColumnType(sqlite3_column_decltype(s, i))});
    }
    sink.Columns(columns);
    std::vector<ValueView> row(static_cast<std::size_t>(count));
    for (; rc == SQLITE_ROW; rc = sqlite3_step(s)) {
      for (int i = 0; i < count; ++i) row[static_cast<std::size_t>(i)] = ReadCell(s, i);
      sink.Row(row);
    }
    if (rc != SQLITE_DONE) Fail("cannot run the query", rc, sql);
  }

  // The cell is looked up once and its type and contents read from it, rather than through a
  // sqlite3_column_* call each (every one of them finds the cell anew). The value is one SQLite
  // calls unprotected, which is safe here: the connection is used by one thread at a time and
  // opened without the library's mutex, so no other call can change it meanwhile.
  static ValueView ReadCell(sqlite3_stmt* s, int i) {
    sqlite3_value* cell = sqlite3_column_value(s, i);
    switch (sqlite3_value_type(cell)) {
      case SQLITE_INTEGER:
        return static_cast<std::int64_t>(sqlite3_value_int64(cell));
      case SQLITE_FLOAT:
        return sqlite3_value_double(cell);
      case SQLITE_NULL:
        return std::monostate{};
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(cell));
        return std::string_view(text ? text : "",
                                static_cast<std::size_t>(sqlite3_value_bytes(cell)));
      }
    }
  }

  // Switches the file to WAL mode, which it keeps from then on: a file already in it needs no
  // write. Clients meeting a new file at once switch it side by side, and SQLite answers a
  // switch that meets another client's switch with "database is locked" at once, without its
  // busy handler; so the switch waits here as that handler would, up to the busy timeout,
  // asking the mode anew each time (the other client may have switched it meanwhile). A file
  // that cannot be written here (a directory the user may not write, a read-only file) stays
  // in its journal mode and is opened for reading only.
  void UseWal() {
    OwnStatementsAllowed own_statements(*this);
    // The same window as the busy handler's: opening waits for a lock once, not twice.
    if (busy_until_ == Clock::time_point::max())
      busy_until_ = Clock::now() + std::chrono::milliseconds(kSqliteBusyTimeoutMs);
    const auto deadline = busy_until_;
    for (;;) {
      std::string mode;
      const char* step = "cannot read the journal mode";
      int rc = JournalMode(SqliteRules::kWal.ask, &mode);
      if (rc == SQLITE_DONE && mode == SqliteRules::kWal.wal) return;
      if (rc == SQLITE_DONE) {
        step = "cannot switch to WAL mode";
        rc = JournalMode(SqliteRules::kWal.switch_to, &mode);
        if (rc == SQLITE_DONE && mode == SqliteRules::kWal.wal) return;
        std::string why = rc == SQLITE_DONE ? "it stays in " + mode + " mode" : sqlite3_errmsg(db_);
        if (CannotWrite(rc)) {
          read_only_ =
              "it can only be read here, since the file or its directory is not "
              "writable (switching it to WAL mode failed: " +
              why + ")";
          return;
        }
        if (rc == SQLITE_DONE)
          throw Error(Error::Kind::kDatabase, description_ + ": " + step + " (" + why + ")");
      }
      if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline)
        Fail(step, rc, {});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  // Whether a journal-mode switch that ended with `rc` failed for want of a writable file.
  bool CannotWrite(int rc) const {
    if (rc == SQLITE_DONE) return sqlite3_db_readonly(db_, "main") == 1;
    return (rc & 0xff) == SQLITE_READONLY || (rc & 0xff) == SQLITE_CANTOPEN;
  }

  // Runs a journal_mode PRAGMA, the mode it answers into `mode`; the result code of its step
  // (SQLITE_DONE when it succeeded).
  int JournalMode(const char* sql, std::string* mode) {
    Statement statement = PrepareOne(sql);
    int rc = sqlite3_step(statement.get());
    if (rc != SQLITE_ROW) return rc;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
    *mode = text ? text : "";
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    return rc;
  }

  void RunOwn(const char* sql, const std::string& what) {
    OwnStatementsAllowed own_statements(*this);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) Fail(what, rc, {});
  }

  [[noreturn]] void NoSequences(std::string_view name) {
    throw Error(Error::Kind::kDatabase,
                description_ + ": keeps no sequences (asked for " + std::string(name) + ")");
  }

  [[noreturn]] void Refuse(const std::string& why, std::string_view sql) {
    throw Refused(description_, why, sql);
  }

  [[noreturn]] void Fail(const std::string& what, int rc, std::string_view sql) {
    if (((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) &&
        check_until_ != Clock::time_point::max() && Clock::now() >= check_until_)
      throw CheckTimedOut(description_, check_limit_, sql);
    if (((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) &&
        deadline_ != Clock::time_point::max() && Clock::now() >= deadline_)
      throw TransactionTimedOut(description_, sql.empty() ? std::string_view(what) : sql);
    std::string said = sqlite3_errmsg(db_);
    std::string message = description_ + ": " + what + ": " + said;
    if (!sql.empty()) message += " (in: " + Excerpt(sql) + ")";
    if (kSqliteRules.IsConstraintFailure({}, rc))
      throw Error(Error::Kind::kConstraint, message, kSqliteRules.ConstraintIn(said));
    throw Error(Error::Kind::kDatabase, message);
  }

  sqlite3* db_;
  std::string description_;
  bool own_ = false;
  bool checking_ = false;  // a check is being prepared or run: reading alone is allowed
  std::string denied_;
  std::string read_only_;  // why the file cannot be written here; empty when it can
  Clock::time_point deadline_ = Clock::time_point::max();     // see SetDeadline
  Clock::time_point check_until_ = Clock::time_point::max();  // while a check runs
  std::chrono::milliseconds check_limit_{0};
  // When waiting for locks gives up (WaitWindow); max() until the first wait.
  Clock::time_point busy_until_ = Clock::time_point::max();
  std::vector<std::string> checkable_;                                      // see LimitChecksTo
  std::unordered_map<std::string, Kept, TextHash, std::equal_to<>> cache_;  // see Borrowed
  std::uint64_t returns_ = 0;
};

// A write past the process's file-size limit (RLIMIT_FSIZE) raises SIGXFSZ, whose default action
// ends the process: the host program would die in the middle of a save. Ignored, the write fails
// with EFBIG, which SQLite reports as an error of the statement. A handler the host program set
// itself is left alone.
void IgnoreFileSizeSignal() {
#ifdef SIGXFSZ  // Windows has no file-size limit signal
  struct sigaction current {};
  if (sigaction(SIGXFSZ, nullptr, &current) != 0) return;
  if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_DFL) signal(SIGXFSZ, SIG_IGN);
#endif
}

}  // namespace

std::unique_ptr<Connection> OpenSqlite(const std::string& path, const std::string& description,
                                       Synchronous synchronous, bool create) {
  IgnoreFileSizeSignal();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db,
      SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    if (!create && (rc & 0xff) == SQLITE_CANTOPEN && access(path.c_str(), F_OK) != 0)
      throw Error(Error::Kind::kDatabase,
                  "cannot open " + description +
                      ": the file is gone (it was there before; nothing creates it anew)");
    throw Error(Error::Kind::kDatabase, "cannot open " + description + ": " + message);
  }
  auto connection = std::make_unique<SqliteConnection>(db, description);
  connection->Configure(synchronous);
  return connection;
}

}  // namespace datatier::db
