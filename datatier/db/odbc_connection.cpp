#include "datatier/db/odbc_connection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "datatier/db/dialects.h"
#include "datatier/db/odbc_api.h"
#include "datatier/db/odbc_cancel_watch.h"
#include "datatier/db/odbc_text.h"
#include "datatier/db/postgres_sql.h"
#include "datatier/db/row_collector.h"
#include "datatier/db/sql_scanner.h"
#include "datatier/db/statement_messages.h"
#include "platform/com/ascii.h"

namespace datatier::db {
namespace {

using Clock = std::chrono::steady_clock;

enum class Engine { kSqlite, kPostgres };

std::optional<std::int64_t> IntegerText(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// How a result column's cells are read.
enum class Read { kInteger, kReal, kText, kDate, kDecimal };

struct ResultColumn {
  Column column;
  Read read;
};

class OdbcConnection final : public Connection {
 public:
  OdbcConnection(OdbcAddress address, std::string description)
      : address_(std::move(address)),
        description_(std::move(description)),
        connection_(SQL_HANDLE_DBC, Environment()) {}

  ~OdbcConnection() override {
    if (connected_) {
      Rollback();
      SQLDisconnect(connection_.get());
    }
  }

  void Connect() {
    if (!connection_)
      throw Error(Error::Kind::kDatabase, "cannot open " + description_ + ": out of memory");
    std::optional<std::u16string> wide = Utf16Of(address_.connect_string);
    if (!wide) throw Error(Error::Kind::kConnectString, "connection string: not valid text");
    std::u16string text = std::move(*wide);
    SQLSetConnectAttrW(connection_.get(), SQL_ATTR_LOGIN_TIMEOUT,
                       reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(10)), 0);
    SQLRETURN rc;
    {
      // One connect at a time in the process: psqlODBC's SQLDriverConnectW was seen (under
      // AddressSanitizer) reading freed memory while two threads connected at once. Connecting
      // is rare next to the statements a pooled connection then runs.
      static std::mutex connecting;
      std::lock_guard lock(connecting);
      rc = SQLDriverConnectW(connection_.get(), nullptr, Wide(text),
                             static_cast<SQLSMALLINT>(text.size()), nullptr, 0, nullptr,
                             SQL_DRIVER_NOPROMPT);
    }
    if (!Succeeded(rc))
      throw Error(Error::Kind::kDatabase,
                  "cannot open " + description_ + ": " + Said(connection_, "no reason given"));
    connected_ = true;
    std::string dbms = InfoText(SQL_DBMS_NAME);
    if (com::EqualsIgnoringAsciiCase(std::string_view(dbms), "SQLite")) {
      engine_ = Engine::kSqlite;
      for (bool given : {!address_.schema.empty(), !address_.check_connect_string.empty()})
        if (given)
          throw Error(Error::Kind::kConnectString,
                      "connection string: keys 'Schema' and 'CheckUser' are taken only by "
                      "PostgreSQL, and " +
                          description_ + " is SQLite");
      ConfigureSqlite();
    } else if (com::EqualsIgnoringAsciiCase(std::string_view(dbms), "PostgreSQL")) {
      engine_ = Engine::kPostgres;
      if (address_.synchronous_normal)
        throw Error(Error::Kind::kConnectString,
                    "connection string: key 'Synchronous' is taken only by SQLite, and " +
                        description_ + " is PostgreSQL");
      ConfigurePostgres();
    } else {
      throw Error(Error::Kind::kDatabase, "cannot use " + description_ + ": its database is '" +
                                              dbms + "' (known: SQLite, PostgreSQL)");
    }
  }

  std::int64_t Execute(std::string_view sql, std::span<const Value> params) override {
    Screen(sql, params);
    return Guarded(sql, params, nullptr, Guard::kUndoAlone);
  }

  std::int64_t Write(std::string_view sql, std::span<const Value> params) override {
    Screen(sql, params);
    return Guarded(sql, params, nullptr, Guard::kNone);
  }

  Rows Query(std::string_view sql, std::span<const Value> params) override {
    return CollectRows(*this, sql, params);
  }

  void QueryInto(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
    Screen(sql, params);
    Guarded(sql, params, &sink, Guard::kReadOnly);
  }

  bool IsReadOnly(std::string_view sql) override {
    Screen(sql, {});
    return LooksReadOnly(sql, LeadingKeyword(sql, syntax()));
  }

  void Check(std::string_view sql, std::chrono::milliseconds limit) override {
    Screen(sql, {});
    RefuseFailedTransaction();
    const bool nested = in_transaction_;
    // A read-only transaction holds no work of its own that the check would have to see.
    if ((!nested || read_only_transaction_) && !address_.check_connect_string.empty()) {
      OdbcConnection& checker = Checker();
      checker.SetDeadline(deadline_);
      return checker.Check(sql, limit);
    }
    std::chrono::milliseconds allowed = limit;
    if (deadline_ != Clock::time_point::max())
      allowed =
          std::min(allowed, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()));
    if (allowed.count() <= 0) throw TransactionTimedOut(description_, sql);
    BeginCheck(nested);
    bool fired = false;
    std::size_t columns = 0;
    std::optional<Error> failed;
    try {
      Counting counting(columns);
      const Clock::time_point until = Clock::now() + allowed;
      if (engine_ == Engine::kPostgres) {
        // As a cursor that the server moves past every row, so that no row crosses to this
        // process; its row description alone tells whether it selects anything.
        // Only a query goes into a cursor: psqlODBC rolls the whole transaction back when a
        // cursor is refused, so a statement that writes (or SHOW) runs as it is, to be refused
        // by the read-only transaction, or answered with its few rows.
        const std::string keyword = LeadingKeyword(sql, syntax());
        if (LooksReadOnly(sql, keyword) && keyword != "SHOW") {
          Run("DECLARE parvolin_check NO SCROLL CURSOR FOR " + std::string(sql), {}, nullptr, until,
              &fired);
          Run("MOVE FORWARD ALL IN parvolin_check", {}, nullptr, until, &fired);
          Run("FETCH FORWARD 0 FROM parvolin_check", {}, &counting, until, &fired);
        } else {
          Run(sql, {}, &counting, until, &fired);
        }
      } else {
        Run(sql, {}, &counting, until, &fired);
      }
    } catch (const Error& e) {
      failed = e;
    }
    EndCheck(nested);
    if (failed) {
      if (fired) {
        if (allowed < limit) throw TransactionTimedOut(description_, sql);
        throw CheckTimedOut(description_, limit, sql);
      }
      if (IsWriteRefusal(failed->what()))
        Refuse("a check may only read, and this statement writes", sql);
      throw *failed;
    }
    if (columns == 0) Refuse("it has nothing to select", sql);
  }

  void Begin() override {
    BeginAs(engine_ == Engine::kSqlite ? "BEGIN DEFERRED" : "BEGIN READ ONLY",
            "cannot begin a transaction");
    read_only_transaction_ = true;
  }

  // On PostgreSQL read committed whatever the database's default, which LockUntilEnd relies on.
  void BeginWrite() override {
    if (!read_only_.empty()) throw Error(Error::Kind::kDatabase, description_ + ": " + read_only_);
    BeginAs(engine_ == Engine::kSqlite ? "BEGIN IMMEDIATE" : "BEGIN ISOLATION LEVEL READ COMMITTED",
            "cannot begin a write transaction");
    read_only_transaction_ = false;
  }

  void Commit() override {
    const Clock::time_point deadline = std::exchange(deadline_, Clock::time_point::max());
    if (doomed_) {
      Rollback();
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction was rolled back by the server after an error");
    }
    // A read-only transaction has nothing to keep; rolled back, no setting of it survives.
    if (engine_ == Engine::kPostgres && read_only_transaction_) {
      Own("ROLLBACK", "cannot end the read transaction");
    } else if (engine_ == Engine::kPostgres) {
      CommitBy(deadline);
    } else {
      Own("COMMIT", "cannot commit the transaction");
    }
    in_transaction_ = false;
    if (engine_ == Engine::kPostgres && !read_only_transaction_) NoteSettings();
  }

  void Rollback() noexcept override {
    deadline_ = Clock::time_point::max();
    if (!in_transaction_) return;
    try {
      Own("ROLLBACK", "cannot roll back the transaction");
    } catch (...) {
      broken_ = true;  // a transaction of unknown state: the pool closes the connection
    }
    in_transaction_ = false;
    doomed_ = false;
  }

  bool InTransaction() const override { return in_transaction_; }

  // On SQLite the write lock of BEGIN IMMEDIATE keeps every other writer out already; on
  // PostgreSQL an advisory lock of the transaction, which the server lets go when it ends.
  void LockUntilEnd(std::string_view name) override {
    if (!in_transaction_)
      throw Error(Error::Kind::kDatabase, description_ + ": cannot take the lock '" +
                                              std::string(name) + "' outside a transaction");
    if (engine_ == Engine::kSqlite) return;
    Value key[] = {AdvisoryLockKey(name)};
    Discard discard;
    Run("SELECT 1 FROM (SELECT pg_advisory_xact_lock(CAST(? AS BIGINT))) AS l", key, &discard,
        deadline_, nullptr);
  }

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  bool InKnownState() const override { return !in_transaction_ && !broken_ && !settings_moved_; }

  void CreateSequence(std::string_view name, std::int64_t start) override {
    NeedSequences(name);
    Execute("CREATE SEQUENCE " + std::string(name) + " START WITH " + std::to_string(start), {});
  }

  // As the engine's own provider draws them: one value, and batches of growing size while the
  // table holds the values drawn.
  std::int64_t NextUnused(std::string_view name, std::string_view table,
                          std::string_view column) override {
    NeedSequences(name);
    const NextUnusedQueries sql = NextUnusedSql(name, table, column);
    Rows drawn;
    RowCollector first(drawn);
    Guarded(sql.first, {}, &first, Guard::kNone);
    if (drawn.At(0, 1) == Value{std::int64_t{0}}) return std::get<std::int64_t>(drawn.At(0, 0));
    for (std::int64_t size = 16;; size = std::min<std::int64_t>(size * 4, 1 << 20)) {
      Value count[] = {size};
      Rows free;
      RowCollector collect(free);
      Guarded(sql.batch, count, &collect, Guard::kNone);
      if (const auto* n = std::get_if<std::int64_t>(&free.At(0, 0))) return *n;
    }
  }

  // On SQLite the write lock of BeginWrite keeps every other writer out already.
  void HoldIdentifier(std::string_view table, std::int64_t id) override {
    if (engine_ == Engine::kSqlite) return;
    if (!in_transaction_)
      throw Error(Error::Kind::kDatabase, description_ + ": cannot hold identifier " +
                                              std::to_string(id) + " outside a transaction");
    Discard discard;
    Guarded(HoldIdentifierSql(table, id), {}, &discard, Guard::kNone);
  }

  const Dialect& SqlDialect() const override {
    return engine_ == Engine::kSqlite ? kSqliteDialect : kPostgresDialect;
  }

  const std::string& Description() const override { return description_; }

 private:
  SqlSyntax syntax() const { return SqlDialect().syntax; }

  // The connection that checks run on as the check login, opened on first use.
  OdbcConnection& Checker() {
    if (!checker_) {
      OdbcAddress address{address_.check_connect_string, address_.secrets, address_.schema, "",
                          false};
      auto checker = std::make_unique<OdbcConnection>(
          address, description_ + " (checking as the check login)");
      checker->Connect();
      checker_ = std::move(checker);
    }
    return *checker_;
  }

  // Reads a result to its end, keeping nothing.
  class Discard final : public RowSink {
   public:
    void Columns(std::span<const Column>) override {}
    void Row(std::span<const ValueView>) override {}
  };

  // Keeps only how many columns the result has.
  class Counting final : public RowSink {
   public:
    explicit Counting(std::size_t& columns) : columns_(columns) {}
    void Columns(std::span<const Column> columns) override { columns_ = columns.size(); }
    void Row(std::span<const ValueView>) override {}

   private:
    std::size_t& columns_;
  };

  // What surrounds a statement, as on the engine's own provider (see postgres_connection.h):
  //   kReadOnly   it may not write: on SQLite under query_only; on PostgreSQL a savepoint and
  //               read-only inside a transaction, a read-only transaction of its own outside
  //   kUndoAlone  on PostgreSQL inside a transaction, a savepoint, so that a failure undoes the
  //               statement alone (SQLite does so by itself)
  //   kNone       nothing: on PostgreSQL a failure leaves the transaction unusable
  enum class Guard { kReadOnly, kUndoAlone, kNone };

  std::int64_t Guarded(std::string_view sql, std::span<const Value> params, RowSink* sink,
                       Guard guard) {
    RefuseFailedTransaction();
    if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_)
      throw TransactionTimedOut(description_, sql);
    const bool read_only = guard == Guard::kReadOnly;
    Discard discard;
    RowSink* rows = sink ? sink : &discard;
    bool fired = false;
    if (engine_ == Engine::kSqlite) {
      if (!read_only) return RunTimed(sql, params, rows, &fired);
      Own("PRAGMA query_only = ON", "cannot make the query read-only");
      try {
        RunTimed(sql, params, rows, &fired);
      } catch (...) {
        // Also when the sink threw: the connection must not stay read-only.
        UndoOwn("PRAGMA query_only = OFF");
        RethrowFailure(fired, read_only, sql);
      }
      Own("PRAGMA query_only = OFF", "cannot end the read-only query");
      return 0;
    }
    const bool savepoint = in_transaction_ && guard != Guard::kNone;
    const bool guard_read = savepoint && read_only && !read_only_transaction_;
    const bool own_transaction = read_only && !in_transaction_;
    if (savepoint) Own("SAVEPOINT parvolin_statement", "cannot guard the statement");
    if (guard_read) Own("SET LOCAL transaction_read_only = on", "cannot guard the statement");
    if (own_transaction) OwnBegin("BEGIN READ ONLY", "cannot guard the statement");
    std::int64_t changed = 0;
    try {
      changed = RunTimed(sql, params, rows, &fired);
    } catch (...) {
      // Also when the sink threw: nothing of the guards may outlive the statement.
      if (savepoint)
        UndoOwn("ROLLBACK TO SAVEPOINT parvolin_statement");
      else if (own_transaction)
        UndoOwn("ROLLBACK");
      else if (in_transaction_)
        doomed_ = true;
      if (savepoint) UndoOwn("RELEASE SAVEPOINT parvolin_statement");
      RethrowFailure(fired, read_only, sql);
    }
    if (guard_read) Own("ROLLBACK TO SAVEPOINT parvolin_statement", "cannot end the statement");
    if (savepoint) Own("RELEASE SAVEPOINT parvolin_statement", "cannot end the statement");
    if (own_transaction) Own("ROLLBACK", "cannot end the statement");
    return changed;
  }

  // Run under the transaction's deadline, a timeout said as such.
  std::int64_t RunTimed(std::string_view sql, std::span<const Value> params, RowSink* sink,
                        bool* fired) {
    try {
      return Run(sql, params, sink, deadline_, fired);
    } catch (const Error&) {
      if (*fired) throw TransactionTimedOut(description_, sql);
      throw;
    }
  }

  // A statement of the connection's own (transaction control, guards, settings), never the
  // caller's text; stopped once `until` passes (`fired` then set).
  void Own(const char* sql, const char* what, Clock::time_point until = Clock::time_point::max(),
           bool* fired = nullptr) {
    try {
      Discard discard;
      Run(sql, {}, &discard, until, fired);
    } catch (const Error& e) {
      std::string_view said = e.what();
      if (said.starts_with(description_ + ": ")) said.remove_prefix(description_.size() + 2);
      throw Error(e.kind(), description_ + ": " + what + ": " + std::string(said));
    }
  }

  // COMMIT, cancelled once the deadline passes. On PostgreSQL a commit waits for the
  // synchronous standbys for as long as none confirms it, and only a cancel ends that wait;
  // the commit then stands on the primary alone, which a failover may lose, so it is not
  // reported as done. What the driver's session holds after a cancel is not known: it is
  // never handed on.
  void CommitBy(Clock::time_point deadline) {
    bool fired = false;
    try {
      Own("COMMIT", "cannot commit the transaction", deadline, &fired);
    } catch (const Error&) {
      if (!fired) throw;
    }
    if (fired) {
      in_transaction_ = false;
      broken_ = true;
      throw Error(Error::Kind::kDatabase,
                  description_ +
                      ": the commit is not confirmed: it was still waiting for the synchronous "
                      "standbys at the transaction's deadline");
    }
  }

  // An undo after a failure, whose own failure must not hide the first; the connection is then
  // in a state not known, and never handed on.
  void UndoOwn(const char* sql) noexcept {
    try {
      Own(sql, "cannot undo the statement");
    } catch (...) {
      broken_ = true;
      if (in_transaction_) doomed_ = true;
    }
  }

  // Passes on the failure being handled, a query's attempt to write said as the refusal it is.
  [[noreturn]] void RethrowFailure(bool fired, bool read_only, std::string_view sql) {
    try {
      throw;
    } catch (const Error& e) {
      if (!fired && read_only && IsWriteRefusal(e.what()))
        Refuse("a query may only read, and this statement writes", sql);
      throw;
    }
  }

  void BeginAs(const char* sql, const char* what) {
    if (in_transaction_)
      throw Error(Error::Kind::kDatabase, description_ + ": " + what + ": one is open already");
    OwnBegin(sql, what);
    in_transaction_ = true;
    doomed_ = false;
  }

  // Begins a transaction of the connection's own or the caller's. A connection the server
  // dropped (a restart, an idle timeout) is opened anew once here, where nothing of the
  // caller's work can be lost by it.
  void OwnBegin(const char* sql, const char* what) {
    if (lost_) Reopen();
    try {
      Own(sql, what);
    } catch (const Error&) {
      if (!lost_) throw;
      Reopen();
      Own(sql, what);
    }
  }

  void Reopen() {
    checker_.reset();
    SQLDisconnect(connection_.get());
    connected_ = false;
    lost_ = broken_ = doomed_ = settings_moved_ = false;
    Connect();
  }

  // Undoes whatever the check did. A failure here leaves the connection unfit to hand on.
  // The read-only transaction (a savepoint inside an open one) a check runs in.
  void BeginCheck(bool nested) {
    if (engine_ == Engine::kSqlite) {
      if (nested)
        Own("SAVEPOINT parvolin_check", "cannot begin the check");
      else
        OwnBegin("BEGIN DEFERRED", "cannot begin the check");
      Own("PRAGMA query_only = ON", "cannot make the check read-only");
    } else if (nested) {
      Own("SAVEPOINT parvolin_check", "cannot begin the check");
      Own("SET LOCAL transaction_read_only = on", "cannot make the check read-only");
    } else {
      OwnBegin("BEGIN READ ONLY", "cannot begin the check");
    }
  }

  void EndCheck(bool nested) noexcept {
    try {
      if (engine_ == Engine::kSqlite) Own("PRAGMA query_only = OFF", "cannot end the check");
      if (nested) {
        Own("ROLLBACK TO SAVEPOINT parvolin_check", "cannot undo the check");
        Own("RELEASE SAVEPOINT parvolin_check", "cannot undo the check");
      } else {
        Own("ROLLBACK", "cannot undo the check");
      }
      if (engine_ == Engine::kPostgres) {
        Discard discard;
        Run("SELECT pg_advisory_unlock_all()", {}, &discard, Clock::time_point::max(), nullptr);
      }
    } catch (...) {
      broken_ = true;
      if (nested) doomed_ = true;
    }
  }

  // Refusals made before the driver sees a text: a NUL, a second statement, a statement that
  // would change the connection's transaction or settings.
  void Screen(std::string_view sql, std::span<const Value> params) {
    RefuseNul(description_, sql);
    if (HoldsMoreThanOneStatement(sql, syntax())) Refuse("it holds more than one statement", sql);
    std::string keyword = LeadingKeyword(sql, syntax());
    if (const char* why = RefusalOfKeyword(keyword)) Refuse(why, sql);
    if (engine_ == Engine::kSqlite) {
      if (keyword == "ATTACH" || keyword == "DETACH")
        Refuse("it would attach or detach a database", sql);
      if (keyword == "PRAGMA") Refuse("it would change a setting of the connection (PRAGMA)", sql);
      // What SQLite's own provider's authorizer refuses as well: VACUUM attaches a database
      // (VACUUM INTO writes one to any file), a PRAGMA function reads the connection's
      // settings. Their names are looked for anywhere in the text, which may refuse a literal
      // that merely holds one.
      if (keyword == "VACUUM")
        Refuse("it would rewrite the database or write it to another file (VACUUM)", sql);
      if (com::FindIgnoringAsciiCase(sql, "pragma_") != std::string_view::npos)
        Refuse("it would read a setting of the connection (a PRAGMA function)", sql);
      // The SQLite driver turns extension loading on, which SQLite itself leaves off: a
      // statement could load any library into the program. No spelling of the function's name
      // (quoted or in brackets) hides these letters.
      if (com::FindIgnoringAsciiCase(sql, "load_extension") != std::string_view::npos)
        Refuse("it would load a library into the program (load_extension)", sql);
    }
    // PostgreSQL's text cannot hold a NUL, and the SQLite driver passes a text only up to one:
    // such a value is refused, naming it, rather than stored cut short.
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto* text = std::get_if<std::string>(&params[i]);
      if (text && text->find('\0') != std::string::npos)
        throw Error(
            Error::Kind::kDatabase,
            description_ + ": the text '" + Excerpt(*text) + "' (parameter " +
                std::to_string(i + 1) + ") holds a NUL character, which " +
                (engine_ == Engine::kPostgres ? "PostgreSQL cannot store"
                                              : "the SQLite ODBC driver cannot pass whole") +
                " (in: " + Excerpt(sql) + ")");
    }
  }

  void RefuseFailedTransaction() {
    if (doomed_)
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction failed earlier and accepts no more work");
  }

  // Whether a failure says the statement tried to write where it may only read.
  bool IsWriteRefusal(std::string_view message) const {
    if (engine_ == Engine::kSqlite)
      return message.find("readonly database") != std::string_view::npos ||
             message.find("read-only") != std::string_view::npos;
    return last_state_ == "25006";
  }

  [[noreturn]] void Refuse(const std::string& why, std::string_view sql) {
    throw Refused(description_, why, sql);
  }

  void NeedSequences(std::string_view name) {
    if (engine_ == Engine::kPostgres) return;
    throw Error(Error::Kind::kDatabase,
                description_ + ": keeps no sequences (asked for " + std::string(name) + ")");
  }

  // Prepares, binds, runs and reads one statement; its rows go to `sink`. Stopped once `until`
  // passes (`fired` then set). Returns the number of rows changed.
  std::int64_t Run(std::string_view sql, std::span<const Value> params, RowSink* sink,
                   Clock::time_point until, bool* fired) {
    Handle statement(SQL_HANDLE_STMT, connection_.get());
    if (!statement) Fail("cannot make a statement", connection_, sql);
    bool fired_here = false;
    if (!fired) fired = &fired_here;
    CancelWatch::Armed armed(statement.get(), until, fired);
    std::u16string text = Text(sql, sql, 0);
    // Through psqlODBC a prepared BEGIN leaves no transaction open, so on PostgreSQL every
    // statement goes directly, its parameters bound all the same and its placeholders counted
    // here as that engine reads them.
    const bool direct = engine_ == Engine::kPostgres;
    std::size_t expected = 0;
    if (direct) {
      int placeholders = 0;
      NumberPlaceholders(sql, &placeholders);
      expected = static_cast<std::size_t>(placeholders);
    } else {
      if (!Succeeded(Prepare(statement.get(), sql, text)))
        Fail("cannot prepare the statement", statement, sql);
      SQLSMALLINT count = 0;
      if (!Succeeded(SQLNumParams(statement.get(), &count)))
        Fail("cannot count the statement's parameters", statement, sql);
      expected = static_cast<std::size_t>(count);
    }
    if (expected != params.size())
      throw ParameterCountMismatch(description_, expected, params.size(), sql);
    Bound bound(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) Bind(statement, bound, i, params[i], sql);
    SQLRETURN rc =
        direct ? SQLExecDirectW(statement.get(), Wide(text), static_cast<SQLINTEGER>(text.size()))
               : SQLExecute(statement.get());
    if (!Succeeded(rc) && rc != SQL_NO_DATA) Fail("cannot run the statement", statement, sql);
    SQLSMALLINT count = 0;
    if (!Succeeded(SQLNumResultCols(statement.get(), &count)))
      Fail("cannot read the statement's result", statement, sql);
    if (count == 0) {
      if (sink) sink->Columns({});
      SQLLEN changed = 0;
      if (!Succeeded(SQLRowCount(statement.get(), &changed)) || changed < 0) changed = 0;
      return changed;
    }
    ReadResult(statement, count, sql, sink);
    return 0;
  }

  // Where the bound parameters live until the statement has run.
  struct Bound {
    explicit Bound(std::size_t n) : integers(n), reals(n), texts(n), lengths(n) {}
    std::vector<std::int64_t> integers;
    std::vector<double> reals;
    std::vector<std::u16string> texts;
    std::vector<SQLLEN> lengths;
  };

  void Bind(const Handle& statement, Bound& bound, std::size_t i, const Value& value,
            std::string_view sql) {
    const auto number = static_cast<SQLUSMALLINT>(i + 1);
    SQLRETURN rc;
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      bound.integers[i] = *n;
      bound.lengths[i] = 0;
      rc = SQLBindParameter(statement.get(), number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0,
                            0, &bound.integers[i], 0, &bound.lengths[i]);
    } else if (const auto* d = std::get_if<double>(&value)) {
      bound.reals[i] = *d;
      bound.lengths[i] = 0;
      rc = SQLBindParameter(statement.get(), number, SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE, 15,
                            0, &bound.reals[i], 0, &bound.lengths[i]);
    } else if (const auto* t = std::get_if<std::string>(&value)) {
      bound.texts[i] = Text(*t, sql, i + 1);
      std::u16string& wide = bound.texts[i];
      bound.lengths[i] = static_cast<SQLLEN>(wide.size() * sizeof(char16_t));
      SQLULEN size = std::max<SQLULEN>(wide.size(), 1);
      rc = SQLBindParameter(statement.get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                            size > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, size, 0, Wide(wide),
                            bound.lengths[i], &bound.lengths[i]);
    } else {
      bound.lengths[i] = SQL_NULL_DATA;
      rc = SQLBindParameter(statement.get(), number, SQL_PARAM_INPUT, SQL_C_WCHAR, SQL_WVARCHAR, 1,
                            0, nullptr, 0, &bound.lengths[i]);
    }
    if (!Succeeded(rc)) Fail("cannot bind parameter " + std::to_string(i + 1), statement, sql);
  }

  // UTF-8 text (the statement's when `parameter` is 0) as the driver takes it.
  std::u16string Text(std::string_view utf8, std::string_view sql, std::size_t parameter) {
    if (std::optional<std::u16string> wide = Utf16Of(utf8)) return std::move(*wide);
    std::string what =
        parameter ? "parameter " + std::to_string(parameter) : std::string("the statement");
    throw Error(Error::Kind::kDatabase,
                description_ + ": " + what + " is not valid UTF-8 text (in: " + Excerpt(sql) + ")");
  }

  ResultColumn Describe(const Handle& statement, SQLUSMALLINT number, std::string_view sql) {
    SQLWCHAR name[256] = {};
    SQLSMALLINT name_length = 0, type = 0, digits = 0, nullable = 0;
    SQLULEN size = 0;
    if (!Succeeded(SQLDescribeColW(statement.get(), number, name,
                                   static_cast<SQLSMALLINT>(std::size(name)), &name_length, &type,
                                   &size, &digits, &nullable)))
      Fail("cannot describe column " + std::to_string(number), statement, sql);
    ResultColumn column{{Narrow(name, name_length, std::size(name)), ColumnType::kOther},
                        Read::kText};
    switch (type) {
      case SQL_TINYINT:
      case SQL_SMALLINT:
      case SQL_INTEGER:
      case SQL_BIGINT:
      case SQL_BIT:
        column.column.type = ColumnType::kInteger;
        column.read = Read::kInteger;
        break;
      case SQL_REAL:
      case SQL_FLOAT:
      case SQL_DOUBLE:
        column.column.type = ColumnType::kReal;
        column.read = Read::kReal;
        break;
      case SQL_TYPE_DATE:
      case SQL_TYPE_TIMESTAMP:
        column.column.type = ColumnType::kDate;
        column.read = Read::kDate;
        break;
      case SQL_NUMERIC:
      case SQL_DECIMAL:
        column.read = Read::kDecimal;
        break;
      case SQL_CHAR:
      case SQL_VARCHAR:
      case SQL_LONGVARCHAR:
      case SQL_WCHAR:
      case SQL_WVARCHAR:
      case SQL_WLONGVARCHAR:
        column.column.type = ColumnType::kText;
        break;
      default:
        break;
    }
    if (engine_ == Engine::kSqlite) {
      // The declared type, as SQLite's own provider reads it: a money column's scaled integers
      // are reported as text by the driver.
      SQLWCHAR declared[128] = {};
      SQLSMALLINT declared_length = 0;
      if (Succeeded(SQLColAttributeW(statement.get(), number, SQL_DESC_TYPE_NAME, declared,
                                     sizeof declared, &declared_length, nullptr))) {
        std::string type_name =
            Narrow(declared, declared_length / static_cast<SQLSMALLINT>(sizeof(SQLWCHAR)),
                   std::size(declared));
        column.column.type = SqliteColumnType(type_name.c_str());
        if (column.column.type == ColumnType::kMoney) column.read = Read::kDecimal;
      }
    }
    return column;
  }

  void ReadResult(const Handle& statement, SQLSMALLINT count, std::string_view sql, RowSink* sink) {
    std::vector<ResultColumn> described;
    std::vector<Column> columns;
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(count); ++c) {
      described.push_back(Describe(statement, c, sql));
      columns.push_back(described.back().column);
    }
    if (sink) sink->Columns(columns);
    std::vector<std::string> texts(described.size());
    std::vector<ValueView> row(described.size());
    for (;;) {
      SQLRETURN rc = SQLFetch(statement.get());
      if (rc == SQL_NO_DATA) return;
      if (!Succeeded(rc)) Fail("cannot read the query's rows", statement, sql);
      for (std::size_t c = 0; c < described.size(); ++c)
        row[c] =
            Cell(statement, static_cast<SQLUSMALLINT>(c + 1), described[c].read, texts[c], sql);
      if (sink) sink->Row(row);
    }
  }

  ValueView Cell(const Handle& statement, SQLUSMALLINT number, Read read, std::string& text,
                 std::string_view sql) {
    SQLLEN indicator = 0;
    if (read == Read::kInteger) {
      std::int64_t n = 0;
      if (!Succeeded(SQLGetData(statement.get(), number, SQL_C_SBIGINT, &n, sizeof n, &indicator)))
        Fail("cannot read column " + std::to_string(number), statement, sql);
      if (indicator == SQL_NULL_DATA) return std::monostate{};
      return n;
    }
    if (read == Read::kReal) {
      double d = 0;
      if (!Succeeded(SQLGetData(statement.get(), number, SQL_C_DOUBLE, &d, sizeof d, &indicator)))
        Fail("cannot read column " + std::to_string(number), statement, sql);
      if (indicator == SQL_NULL_DATA) return std::monostate{};
      return d;
    }
    if (!ReadText(statement, number, text, sql)) return std::monostate{};
    if (read == Read::kDate) text.resize(std::min<std::size_t>(text.size(), 19));
    // Whole decimals (sums over integers, scaled amounts) stay exact integers.
    if (read == Read::kDecimal)
      if (auto n = IntegerText(text)) return *n;
    return std::string_view(text);
  }

  // A text cell whole, however long, in pieces; false for NULL.
  bool ReadText(const Handle& statement, SQLUSMALLINT number, std::string& text,
                std::string_view sql) {
    std::u16string wide;
    SQLWCHAR piece[2048];
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN rc =
          SQLGetData(statement.get(), number, SQL_C_WCHAR, piece, sizeof piece, &indicator);
      if (rc == SQL_NO_DATA) break;
      if (!Succeeded(rc)) Fail("cannot read column " + std::to_string(number), statement, sql);
      if (indicator == SQL_NULL_DATA) return false;
      std::size_t room = std::size(piece) - 1;  // the driver ends each piece with a NUL
      std::size_t units =
          indicator == SQL_NO_TOTAL || static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR) > room
              ? room
              : static_cast<std::size_t>(indicator) / sizeof(SQLWCHAR);
      wide.append(reinterpret_cast<const char16_t*>(piece), units);
      if (rc == SQL_SUCCESS) break;
    }
    std::optional<std::string> utf8 = Utf8Of(wide);
    if (!utf8)
      throw Error(Error::Kind::kDatabase,
                  description_ + ": column " + std::to_string(number) +
                      " holds text that is not valid UTF-16 (in: " + Excerpt(sql) + ")");
    text = std::move(*utf8);
    return true;
  }

  std::string InfoText(SQLUSMALLINT info) {
    SQLWCHAR value[256] = {};
    SQLSMALLINT length = 0;
    if (!Succeeded(SQLGetInfoW(connection_.get(), info, value, sizeof value, &length))) return "";
    return Narrow(value, length / static_cast<SQLSMALLINT>(sizeof(SQLWCHAR)), std::size(value));
  }

  void ConfigureSqlite() {
    Own("PRAGMA busy_timeout = 10000", "cannot set how long to wait for a lock");
    UseWal();
    Own(address_.synchronous_normal ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL",
        "cannot set how commits reach the disk");
    Own("PRAGMA foreign_keys = ON", "cannot enforce foreign keys");
  }

  // The journal mode a journal_mode PRAGMA answers, in lower case.
  std::string JournalMode(const char* sql) {
    Rows mode;
    RowCollector collect(mode);
    Run(sql, {}, &collect, Clock::time_point::max(), nullptr);
    const auto* text = mode.cells.empty() ? nullptr : std::get_if<std::string>(&mode.cells[0]);
    return text ? com::AsciiLowercase(*text) : std::string("an unknown");
  }

  // Switches the file to WAL mode, which it keeps from then on: a file already in it needs no
  // write, so the mode is asked first. Clients meeting a new file at once switch it side by
  // side; SQLite answers one of them "database is locked" at once, so the switch is tried again
  // until the busy timeout. A file that cannot be written here (a directory the user may not
  // write, a read-only file) stays in its journal mode and is opened for reading only, as by
  // the SQLite provider. The driver reports such a failure by SQLite's own text alone.
  void UseWal() {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        if (JournalMode("PRAGMA journal_mode") == "wal") return;
        std::string mode = JournalMode("PRAGMA journal_mode = WAL");
        if (mode == "wal") return;
        // SQLite keeps a file it cannot write in its mode and says nothing more.
        if (mode == "memory")
          throw Error(Error::Kind::kDatabase,
                      description_ + ": cannot switch to WAL mode (it stays in " + mode + " mode)");
        read_only_ = "it can only be read here (switching it to WAL mode left it in " + mode +
                     " mode: the file or its directory is not writable)";
        return;
      } catch (const Error& e) {
        std::string_view why = e.what();
        for (std::string_view cannot_write :
             {"attempt to write a readonly database", "unable to open database file"})
          if (why.find(cannot_write) != std::string_view::npos) {
            read_only_ =
                "it can only be read here, since the file or its directory is not writable "
                "(switching it to WAL mode failed: " +
                std::string(why) + ")";
            return;
          }
        if (why.find("locked") == std::string_view::npos || Clock::now() >= give_up) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  // The session settings the data tier's SQL relies on (see postgres_connection.h), and what
  // the server reports them as, to tell later whether a statement moved one.
  void ConfigurePostgres() {
    std::string search_path =
        "SET search_path = " + (address_.schema.empty() ? std::string("public") : address_.schema) +
        ", pg_temp";
    for (const char* setting :
         {"SET standard_conforming_strings = on", "SET DateStyle = ISO, MDY",
          "SET extra_float_digits = 3", "SET default_transaction_read_only = off",
          "SET default_transaction_isolation = 'read committed'"})
      Own(setting, "cannot pin a session setting");
    Own(search_path.c_str(), "cannot pin the schema");
    pinned_ = Settings();
  }

  static constexpr const char* kPinnedSettings =
      "SELECT current_setting('standard_conforming_strings') || '|' || "
      "current_setting('search_path') || '|' || current_setting('DateStyle') || '|' || "
      "current_setting('extra_float_digits') || '|' || "
      "current_setting('default_transaction_read_only') || '|' || "
      "current_setting('default_transaction_isolation') || '|' || current_user";

  std::string Settings() {
    Rows rows;
    RowCollector collect(rows);
    Run(kPinnedSettings, {}, &collect, Clock::time_point::max(), nullptr);
    const auto* text = rows.cells.empty() ? nullptr : std::get_if<std::string>(&rows.cells[0]);
    return text ? *text : "";
  }

  // After a committed write, whose statements may have changed a setting for the session
  // (set_config): a connection whose settings moved is not handed on.
  void NoteSettings() {
    try {
      settings_moved_ = settings_moved_ || Settings() != pinned_;
    } catch (const Error&) {
      broken_ = true;
    }
  }

  // The messages of `handle`'s last failure, the secrets blanked out.
  std::string Said(const Handle& handle, const char* otherwise) {
    std::vector<Diagnostic> diagnostics = DiagnosticsOf(handle.type(), handle.get());
    last_state_ = diagnostics.empty() ? "" : diagnostics.front().state;
    last_native_ = diagnostics.empty() ? 0 : diagnostics.front().native;
    std::string text;
    for (const Diagnostic& d : diagnostics) {
      if (!text.empty()) text += "; ";
      text += d.message + " (SQLSTATE " + d.state + ")";
    }
    if (text.empty()) text = otherwise;
    for (const std::string& secret : address_.secrets)
      for (std::size_t at = text.find(secret); at != std::string::npos;
           at = text.find(secret, at + 3))
        text.replace(at, secret.size(), "***");
    return text;
  }

  // The constraint a driver's message of a failed one names (Error::constraint): ODBC has no
  // field of its own for it, so it is read from the engine's message, which the drivers pass
  // on as the engine wrote it, never from the statement.
  std::string ConstraintIn(std::string_view said) const {
    if (engine_ == Engine::kPostgres) {
      constexpr std::string_view kNamed = "constraint \"";
      std::size_t at = said.find(kNamed);
      if (at == std::string_view::npos) return {};
      at += kNamed.size();
      std::size_t end = said.find('"', at);
      return end == std::string_view::npos ? std::string() : std::string(said.substr(at, end - at));
    }
    constexpr std::string_view kFailed = "constraint failed: ";
    std::size_t at = said.find(kFailed);
    if (at == std::string_view::npos) return {};
    at += kFailed.size();
    std::size_t end = said.find_first_of("(;", at);
    std::string_view columns =
        said.substr(at, end == std::string_view::npos ? said.npos : end - at);
    while (!columns.empty() && columns.back() == ' ') columns.remove_suffix(1);
    return std::string(columns);
  }

  [[noreturn]] void Fail(const std::string& what, const Handle& handle, std::string_view sql) {
    const std::string said = Said(handle, "no reason given");
    std::string message = description_ + ": " + what + ": " + said;
    if (!sql.empty()) message += " (in: " + Excerpt(sql) + ")";
    // The connection is gone: said as such, or as the server's shutdown (class 57P).
    if (last_state_.starts_with("08") || last_state_.starts_with("57P")) lost_ = broken_ = true;
    // SQLite's drivers report its result code, whose low byte 19 is a failed constraint.
    bool constraint = last_state_.starts_with("23") ||
                      (engine_ == Engine::kSqlite && (last_native_ & 0xff) == 19);
    if (constraint) throw Error(Error::Kind::kConstraint, message, ConstraintIn(said));
    throw Error(Error::Kind::kDatabase, message);
  }

  OdbcAddress address_;
  std::string description_;
  std::string read_only_;  // why the SQLite file cannot be written here; empty when it can
  Handle connection_;
  bool connected_ = false;
  Engine engine_ = Engine::kSqlite;
  bool in_transaction_ = false;
  bool read_only_transaction_ = false;
  bool doomed_ = false;          // PostgreSQL: a statement failed unguarded in the transaction
  bool broken_ = false;          // lost, or left in a state not known: never handed on
  bool lost_ = false;            // the driver said the connection is gone (SQLSTATE 08...)
  bool settings_moved_ = false;  // a pinned setting is no longer as pinned
  std::string pinned_;           // the pinned settings as the server reported them
  std::string last_state_;       // the SQLSTATE of the last failure
  SQLINTEGER last_native_ = 0;
  Clock::time_point deadline_ = Clock::time_point::max();  // see SetDeadline
  std::unique_ptr<OdbcConnection> checker_;                // see Checker
};

}  // namespace

std::unique_ptr<Connection> OpenOdbc(const OdbcAddress& address, const std::string& description) {
  auto connection = std::make_unique<OdbcConnection>(address, description);
  connection->Connect();
  return connection;
}

}  // namespace datatier::db
