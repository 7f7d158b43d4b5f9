#include "datatier/db/odbc_connection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "datatier/db/engine_rules.h"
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
  // The connection's state is two answers, which change apart: where its transaction stands,
  // and what the session is fit for (a session left unsure stays so through the transactions
  // its holder still runs, until the pool closes it).
  //
  // Transaction (BeginAs sets kReading or kWriting; Commit and Rollback kNone):
  //   kNone     no transaction is open
  //   kReading  one begun by Begin
  //   kWriting  one begun by BeginWrite
  //   kFailed   one that takes no more work, only its rollback: a statement failed in it where
  //             the engine's guards leave it unusable (Guarded), or an undo failed in it
  //             (UndoQuietly, UndoCheck)
  enum class Transaction { kNone, kReading, kWriting, kFailed };
  // Session (Connect sets kSound, Reopen kClosed and then, connecting, kSound again):
  //   kClosed   not connected
  //   kSound    as it was opened: the pool hands it on once no transaction is open
  //   kUnsure   left in a state not known (an undo or a rollback failed, a pinned setting moved
  //             or could not be read: MarkUnsure): never handed on
  //   kLost     the driver said the connection is gone (Fail): never handed on, and opened anew
  //             when a transaction, or a read of its own, begins (OpenTransaction)
  enum class Session { kClosed, kSound, kUnsure, kLost };

 public:
  OdbcConnection(OdbcAddress address, std::string description)
      : address_(std::move(address)),
        description_(std::move(description)),
        connection_(SQL_HANDLE_DBC, Environment()) {}

  ~OdbcConnection() override {
    if (session_ != Session::kClosed) {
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
      throw Error(Error::Kind::kDatabase, "cannot open " + description_ + ": " +
                                              DriverMessage(connection_, "no reason given"));
    session_ = Session::kSound;
    const std::string dbms = InfoText(SQL_DBMS_NAME);
    rules_ = EngineNamed(dbms);
    if (!rules_) {
      std::string known;
      for (const EngineRules* engine : Engines())
        known += (known.empty() ? "" : ", ") + std::string(engine->name());
      throw Error(Error::Kind::kDatabase, "cannot use " + description_ + ": its database is '" +
                                              dbms + "' (known: " + known + ")");
    }
    RefuseKeysOfOtherEngines();
    SetSessionUp();
  }

  std::int64_t Execute(std::string_view sql, std::span<const Value> params) override {
    RefuseBeforeSending(sql, params);
    return Guarded(sql, params, nullptr, StatementGuard::kUndoAlone);
  }

  std::int64_t Write(std::string_view sql, std::span<const Value> params) override {
    RefuseBeforeSending(sql, params);
    return Guarded(sql, params, nullptr, StatementGuard::kNone);
  }

  Rows Query(std::string_view sql, std::span<const Value> params) override {
    return CollectRows(*this, sql, params);
  }

  void QueryInto(std::string_view sql, std::span<const Value> params, RowSink& sink) override {
    RefuseBeforeSending(sql, params);
    Guarded(sql, params, &sink, StatementGuard::kReadOnly);
  }

  bool IsReadOnly(std::string_view sql) override {
    RefuseBeforeSending(sql, {});
    return LooksReadOnly(sql, LeadingKeyword(sql, syntax()));
  }

  void Check(std::string_view sql, std::chrono::milliseconds limit) override {
    RefuseBeforeSending(sql, {});
    RefuseFailedTransaction();
    const bool nested = InTransaction();
    // A read-only transaction holds no work of its own that the check would have to see.
    if ((!nested || transaction_ == Transaction::kReading) &&
        !address_.check_connect_string.empty()) {
      OdbcConnection& checker = Checker();
      checker.SetDeadline(deadline_);
      return checker.Check(sql, limit);
    }
    std::chrono::milliseconds allowed = limit;
    if (deadline_ != Clock::time_point::max())
      allowed =
          std::min(allowed, std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()));
    if (allowed.count() <= 0) throw TransactionTimedOut(description_, sql);
    const GuardPlan guards = rules_->CheckGuards(nested);
    RunGuards(guards);
    bool fired = false;
    std::size_t columns = 0;
    std::optional<Error> failed;
    try {
      Counting counting(columns);
      const Clock::time_point until = Clock::now() + allowed;
      // (psqlODBC rolls the whole transaction back when the server refuses a cursor, which is
      // why a check's form is chosen before it runs rather than tried.)
      const std::vector<std::string> statements = rules_->CheckStatements(sql);
      for (std::size_t i = 0; i < statements.size(); ++i)
        Run(statements[i], {}, i + 1 == statements.size() ? &counting : nullptr, until, &fired);
    } catch (const Error& e) {
      failed = e;
    }
    UndoCheck(guards, nested);
    if (failed) {
      if (fired) {
        if (allowed < limit) throw TransactionTimedOut(description_, sql);
        throw CheckTimedOut(description_, limit, sql);
      }
      if (rules_->IsWriteRefusal(last_state_, failed->what()))
        Refuse("a check may only read, and this statement writes", sql);
      throw *failed;
    }
    if (columns == 0) Refuse("it has nothing to select", sql);
  }

  void Begin() override {
    BeginAs(rules_->BeginRead(), "cannot begin a transaction", Transaction::kReading);
  }

  void BeginWrite() override {
    if (!read_only_.empty()) throw Error(Error::Kind::kDatabase, description_ + ": " + read_only_);
    BeginAs(rules_->BeginWrite(), "cannot begin a write transaction", Transaction::kWriting);
  }

  void Commit() override {
    const Clock::time_point deadline = std::exchange(deadline_, Clock::time_point::max());
    if (transaction_ == Transaction::kFailed) {
      Rollback();
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction was rolled back by the server after an error");
    }
    const bool wrote = transaction_ != Transaction::kReading;
    if (!wrote)
      RunOwn(rules_->EndRead(), "cannot end the read transaction");
    else if (rules_->CommitWaitsForStandbys())
      CommitBy(deadline);
    else
      RunOwn("COMMIT", "cannot commit the transaction");
    transaction_ = Transaction::kNone;
    if (wrote && !rules_->PinnedSettingsQuery().empty()) NoteSettings();
  }

  void Rollback() noexcept override {
    deadline_ = Clock::time_point::max();
    if (!InTransaction()) return;
    try {
      RunOwn("ROLLBACK", "cannot roll back the transaction");
    } catch (...) {
      MarkUnsure();  // a transaction of unknown state: the pool closes the connection
    }
    transaction_ = Transaction::kNone;
  }

  bool InTransaction() const override { return transaction_ != Transaction::kNone; }

  void LockUntilEnd(std::string_view name) override {
    if (!InTransaction())
      throw Error(Error::Kind::kDatabase, description_ + ": cannot take the lock '" +
                                              std::string(name) + "' outside a transaction");
    const std::string lock = rules_->LockSql(name);
    if (lock.empty()) return;
    Discard discard;
    Run(lock, {}, &discard, deadline_, nullptr);
  }

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  bool InKnownState() const override {
    return transaction_ == Transaction::kNone && session_ == Session::kSound;
  }

  void CreateSequence(std::string_view name, std::int64_t start) override {
    NeedSequences(name);
    Execute(rules_->CreateSequenceSql(name, start), {});
  }

  // As the engine's own provider draws them: one value, and batches of growing size while the
  // table holds the values drawn.
  std::int64_t NextUnused(std::string_view name, std::string_view table,
                          std::string_view column) override {
    NeedSequences(name);
    const NextUnusedQueries sql = rules_->NextUnusedSql(name, table, column);
    Rows drawn;
    RowCollector first(drawn);
    Guarded(sql.first, {}, &first, StatementGuard::kNone);
    if (drawn.At(0, 1) == Value{std::int64_t{0}}) return std::get<std::int64_t>(drawn.At(0, 0));
    for (std::int64_t size = 16;; size = std::min<std::int64_t>(size * 4, 1 << 20)) {
      Value count[] = {size};
      Rows free;
      RowCollector collect(free);
      Guarded(sql.batch, count, &collect, StatementGuard::kNone);
      if (const auto* n = std::get_if<std::int64_t>(&free.At(0, 0))) return *n;
    }
  }

  void HoldIdentifier(std::string_view table, std::int64_t id) override {
    const std::string hold = rules_->HoldIdentifierSql(table, id);
    if (hold.empty()) return;
    if (!InTransaction())
      throw Error(Error::Kind::kDatabase, description_ + ": cannot hold identifier " +
                                              std::to_string(id) + " outside a transaction");
    Discard discard;
    Guarded(hold, {}, &discard, StatementGuard::kNone);
  }

  const Dialect& SqlDialect() const override { return rules_->dialect(); }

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

  std::int64_t Guarded(std::string_view sql, std::span<const Value> params, RowSink* sink,
                       StatementGuard guard) {
    RefuseFailedTransaction();
    if (deadline_ != Clock::time_point::max() && Clock::now() >= deadline_)
      throw TransactionTimedOut(description_, sql);
    Discard discard;
    RowSink* rows = sink ? sink : &discard;
    bool fired = false;
    const GuardPlan guards = rules_->StatementGuards(guard, TransactionNow());
    RunGuards(guards);
    std::int64_t changed = 0;
    try {
      changed = RunTimed(sql, params, rows, &fired);
    } catch (...) {
      // Also when the sink threw: nothing of the guards may outlive the statement.
      for (const OwnStatement& undo : guards.undo) UndoQuietly(undo.sql);
      if (guards.failure_ends_transaction && InTransaction()) transaction_ = Transaction::kFailed;
      RethrowFailure(fired, guard == StatementGuard::kReadOnly, sql);
    }
    for (const OwnStatement& after : guards.after) RunOwn(after.sql, after.what);
    return changed;
  }

  // The transaction as the engine's guards tell transactions apart.
  TransactionKind TransactionNow() const {
    switch (transaction_) {
      case Transaction::kNone:
        return TransactionKind::kNone;
      case Transaction::kReading:
        return TransactionKind::kReading;
      default:
        return TransactionKind::kWriting;
    }
  }

  // The guards before a statement; the first opens a transaction where the plan says so.
  void RunGuards(const GuardPlan& guards) {
    bool first = true;
    for (const OwnStatement& before : guards.before) {
      if (first && guards.opens_transaction)
        OpenTransaction(before.sql, before.what);
      else
        RunOwn(before.sql, before.what);
      first = false;
    }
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
  // caller's text; a failure says what failed. Stopped once `until` passes (`fired` then set).
  void RunOwn(const char* sql, const char* what, Clock::time_point until = Clock::time_point::max(),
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

  // COMMIT, cancelled once the deadline passes (EngineRules::CommitWaitsForStandbys). On
  // PostgreSQL a commit waits for the synchronous standbys for as long as none confirms it, and
  // only a cancel ends that wait; the commit then stands on the primary alone, which a failover may
  // lose, so it is not reported as done. What the driver's session holds after a cancel is not
  // known: it is never handed on.
  void CommitBy(Clock::time_point deadline) {
    bool fired = false;
    try {
      RunOwn("COMMIT", "cannot commit the transaction", deadline, &fired);
    } catch (const Error&) {
      if (!fired) throw;
    }
    if (fired) {
      transaction_ = Transaction::kNone;
      MarkUnsure();
      throw Error(Error::Kind::kDatabase,
                  description_ +
                      ": the commit is not confirmed: it was still waiting for the synchronous "
                      "standbys at the transaction's deadline");
    }
  }

  // An undo after a failure, whose own failure must not hide the first; the connection is then
  // in a state not known, and never handed on.
  void UndoQuietly(const char* sql) noexcept {
    try {
      RunOwn(sql, "cannot undo the statement");
    } catch (...) {
      MarkUnsure();
      if (InTransaction()) transaction_ = Transaction::kFailed;
    }
  }

  // Never handed on from now (a connection already lost stays so).
  void MarkUnsure() noexcept {
    if (session_ == Session::kSound) session_ = Session::kUnsure;
  }

  // Passes on the failure being handled, a query's attempt to write said as the refusal it is.
  [[noreturn]] void RethrowFailure(bool fired, bool read_only, std::string_view sql) {
    try {
      throw;
    } catch (const Error& e) {
      if (!fired && read_only && rules_->IsWriteRefusal(last_state_, e.what()))
        Refuse("a query may only read, and this statement writes", sql);
      throw;
    }
  }

  void BeginAs(const char* sql, const char* what, Transaction begun) {
    if (InTransaction())
      throw Error(Error::Kind::kDatabase, description_ + ": " + what + ": one is open already");
    OpenTransaction(sql, what);
    transaction_ = begun;
  }

  // Begins a transaction of the connection's own or the caller's. A connection the server
  // dropped (a restart, an idle timeout) is opened anew once here, where nothing of the
  // caller's work can be lost by it.
  void OpenTransaction(const char* sql, const char* what) {
    if (session_ == Session::kLost) Reopen();
    try {
      RunOwn(sql, what);
    } catch (const Error&) {
      if (session_ != Session::kLost) throw;
      Reopen();
      RunOwn(sql, what);
    }
  }

  void Reopen() {
    checker_.reset();
    SQLDisconnect(connection_.get());
    session_ = Session::kClosed;
    transaction_ = Transaction::kNone;
    Connect();
  }

  // Undoes whatever the check did. A failure here leaves the connection unfit to hand on.
  void UndoCheck(const GuardPlan& guards, bool nested) noexcept {
    try {
      for (const OwnStatement& undo : guards.undo) RunOwn(undo.sql, undo.what);
    } catch (...) {
      MarkUnsure();
      if (nested) transaction_ = Transaction::kFailed;
    }
  }

  // Refusals made before the driver sees a text: a NUL, a second statement, a statement that
  // would change the connection's transaction or settings, or that the engine's own provider
  // refuses by a mechanism this transport cannot reach.
  void RefuseBeforeSending(std::string_view sql, std::span<const Value> params) {
    RefuseNul(description_, sql);
    if (HoldsMoreThanOneStatement(sql, syntax())) Refuse("it holds more than one statement", sql);
    if (const char* why = rules_->Refusal(sql, LeadingKeyword(sql, syntax()))) Refuse(why, sql);
    // Such a value is refused, naming it, rather than stored cut short.
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto* text = std::get_if<std::string>(&params[i]);
      if (text && text->find('\0') != std::string::npos)
        throw Error(Error::Kind::kDatabase,
                    description_ + ": the text '" + Excerpt(*text) + "' (parameter " +
                        std::to_string(i + 1) + ") holds a NUL character, which " +
                        (rules_->TextHoldsNul() ? "the " + std::string(rules_->name()) +
                                                      " ODBC driver cannot pass whole"
                                                : std::string(rules_->name()) + " cannot store") +
                        " (in: " + Excerpt(sql) + ")");
    }
  }

  void RefuseFailedTransaction() {
    if (transaction_ == Transaction::kFailed)
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction failed earlier and accepts no more work");
  }

  [[noreturn]] void Refuse(const std::string& why, std::string_view sql) {
    throw Refused(description_, why, sql);
  }

  void NeedSequences(std::string_view name) {
    if (SqlDialect().sequences) return;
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
    // Where the driver needs it (through psqlODBC a prepared BEGIN leaves no transaction open)
    // every statement goes directly, its parameters bound all the same and its placeholders
    // counted here as the engine reads them.
    const bool direct = rules_->OdbcSendsDirectly();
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
    if (rules_->TypesFromDeclarations()) {
      // The declared type, as the engine's own provider reads it: a money column's scaled
      // integers are reported as text by the SQLite driver.
      SQLWCHAR declared[128] = {};
      SQLSMALLINT declared_length = 0;
      if (Succeeded(SQLColAttributeW(statement.get(), number, SQL_DESC_TYPE_NAME, declared,
                                     sizeof declared, &declared_length, nullptr))) {
        std::string type_name =
            Narrow(declared, declared_length / static_cast<SQLSMALLINT>(sizeof(SQLWCHAR)),
                   std::size(declared));
        column.column.type = rules_->DeclaredType(type_name.c_str());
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

  // The data tier's own keys of the connection string that the engine found does not take are
  // refused, never dropped unseen.
  void RefuseKeysOfOtherEngines() const {
    const std::pair<std::string_view, bool> keys[] = {
        {"Schema", !address_.schema.empty()},
        {"CheckUser", !address_.check_connect_string.empty()},
        {"Synchronous", address_.synchronous_normal}};
    auto takes = [](const EngineRules& engine, std::string_view key) {
      return std::ranges::find(engine.OwnKeys(), key) != engine.OwnKeys().end();
    };
    for (auto [key, given] : keys) {
      if (!given || takes(*rules_, key)) continue;
      std::string takers;
      for (const EngineRules* engine : Engines())
        if (takes(*engine, key))
          takers += (takers.empty() ? "" : ", ") + std::string(engine->name());
      throw Error(Error::Kind::kConnectString,
                  "connection string: key '" + std::string(key) + "' is taken only by " + takers +
                      ", and " + description_ + " is " + std::string(rules_->name()));
    }
  }

  // The engine's session set-up, then its journal, then what its pinned settings read as.
  void SetSessionUp() {
    const SessionOptions options{address_.schema, address_.synchronous_normal};
    for (const SetupStatement& statement : rules_->SessionSetup(options))
      RunOwn(statement.sql.c_str(), statement.what);
    if (const WalSwitch* wal = rules_->Wal()) UseWal(*wal);
    if (!rules_->PinnedSettingsQuery().empty()) pinned_ = Settings();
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
  void UseWal(const WalSwitch& wal) {
    const auto give_up = Clock::now() + std::chrono::seconds(10);
    for (;;) {
      try {
        if (JournalMode(wal.ask) == wal.wal) return;
        std::string mode = JournalMode(wal.switch_to);
        if (mode == wal.wal) return;
        // SQLite keeps a file it cannot write in its mode and says nothing more.
        if (mode == "memory")
          throw Error(Error::Kind::kDatabase,
                      description_ + ": cannot switch to WAL mode (it stays in " + mode + " mode)");
        read_only_ = "it can only be read here (switching it to WAL mode left it in " + mode +
                     " mode: the file or its directory is not writable)";
        return;
      } catch (const Error& e) {
        std::string_view why = e.what();
        for (std::string_view cannot_write : wal.cannot_write)
          if (why.find(cannot_write) != std::string_view::npos) {
            read_only_ =
                "it can only be read here, since the file or its directory is not writable "
                "(switching it to WAL mode failed: " +
                std::string(why) + ")";
            return;
          }
        if (why.find(wal.locked) == std::string_view::npos || Clock::now() >= give_up) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  // What the pinned settings read as now, to tell whether a statement moved one.
  std::string Settings() {
    Rows rows;
    RowCollector collect(rows);
    Run(rules_->PinnedSettingsQuery(), {}, &collect, Clock::time_point::max(), nullptr);
    const auto* text = rows.cells.empty() ? nullptr : std::get_if<std::string>(&rows.cells[0]);
    return text ? *text : "";
  }

  // After a committed write, whose statements may have changed a setting for the session
  // (set_config): a connection whose settings moved is not handed on.
  void NoteSettings() {
    try {
      if (Settings() != pinned_) MarkUnsure();
    } catch (const Error&) {
      MarkUnsure();
    }
  }

  // The messages of `handle`'s last failure, the secrets blanked out; its SQLSTATE and native
  // code kept for the failure's reading.
  std::string DriverMessage(const Handle& handle, const char* otherwise) {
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

  [[noreturn]] void Fail(const std::string& what, const Handle& handle, std::string_view sql) {
    const std::string said = DriverMessage(handle, "no reason given");
    std::string message = description_ + ": " + what + ": " + said;
    if (!sql.empty()) message += " (in: " + Excerpt(sql) + ")";
    if (rules_->IsConnectionLost(last_state_)) session_ = Session::kLost;
    // ODBC has no field of its own for the constraint that failed: it is read from the engine's
    // message, which the drivers pass on as the engine wrote it, never from the statement.
    if (rules_->IsConstraintFailure(last_state_, last_native_))
      throw Error(Error::Kind::kConstraint, message, rules_->ConstraintIn(said));
    throw Error(Error::Kind::kDatabase, message);
  }

  OdbcAddress address_;
  std::string description_;
  std::string read_only_;  // why the SQLite file cannot be written here; empty when it can
  Handle connection_;
  const EngineRules* rules_ = nullptr;  // the engine's, chosen by Connect
  Transaction transaction_ = Transaction::kNone;
  Session session_ = Session::kClosed;
  std::string pinned_;      // the pinned settings as the server reported them
  std::string last_state_;  // the SQLSTATE of the last failure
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
