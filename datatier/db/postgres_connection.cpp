#include "datatier/db/postgres_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

#include "datatier/db/dialects.h"
#include "datatier/db/postgres_cells.h"
#include "datatier/db/postgres_rules.h"
#include "datatier/db/postgres_sql.h"
#include "datatier/db/sql_scanner.h"
#include "datatier/db/statement_messages.h"

namespace datatier::db {
namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;
using Clock = std::chrono::steady_clock;

std::string Trimmed(const char* message) {
  std::string text(message ? message : "");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

class PostgresConnection final : public Connection {
  // A command sent ahead of a statement: its text, and what failed should it fail (null for the
  // statement's own guards).
  struct Command {
    const char* text;
    const char* what = nullptr;
  };
  struct Queued {
    std::string command;
    std::string what;
  };

 public:
  PostgresConnection(PostgresAddress address, std::string description)
      : address_(std::move(address)),
        description_(std::move(description)),
        options_(address_.transaction_pooler ? "" : PostgresRules::PinnedOptions(address_.schema)),
        pinned_in_transaction_(
            address_.transaction_pooler ? PostgresRules::PinnedInTransaction(address_.schema) : ""),
        primary_only_(address_.target_session_attrs == "read-write" ||
                      address_.target_session_attrs == "primary"),
        standby_only_(address_.target_session_attrs == "standby") {}
  ~PostgresConnection() override {
    if (!conn_) return;  // out of memory in Connect
    Rollback();
    PQfinish(conn_);
  }

  // Keepalives probe a silent server after 2 s and give it up after 3 more unanswered probes
  // 1 s apart; data it never acknowledges is given up after 5 s (tcp_user_timeout). A server
  // that is alive acknowledges both, however long its statement runs.
  void Connect() {
    const char* keywords[] = {"host",
                              "port",
                              "dbname",
                              "user",
                              "connect_timeout",
                              "target_session_attrs",
                              "keepalives",
                              "keepalives_idle",
                              "keepalives_interval",
                              "keepalives_count",
                              "tcp_user_timeout",
                              "application_name",
                              "client_encoding",
                              "options",
                              nullptr};
    const char* values[] = {
        Empty(address_.host),
        Empty(address_.port),
        Empty(address_.database),
        Empty(address_.user),
        address_.connect_timeout.empty() ? "10" : address_.connect_timeout.c_str(),
        Empty(address_.target_session_attrs),
        "1",
        "2",
        "1",
        "3",
        "5000",
        "parvolin",
        "UTF8",
        Empty(options_),
        nullptr};
    conn_ = PQconnectdbParams(keywords, values, 0);
    // Set before anything can fail, so that no notice ever reaches the host's standard error.
    if (conn_) PQsetNoticeReceiver(conn_, &PostgresConnection::ReceiveNotice, this);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK)
      throw Error(Error::Kind::kDatabase,
                  "cannot connect to " + description_ + ": " +
                      Trimmed(conn_ ? PQerrorMessage(conn_) : "out of memory"));
  }

  std::int64_t Execute(std::string_view sql, std::span<const Value> params) override {
    return Changed(Run(sql, params, Guard::kUndoAlone).get());
  }

  std::int64_t Write(std::string_view sql, std::span<const Value> params) override {
    return Changed(Run(sql, params, Guard::kNone).get());
  }

  Rows Query(std::string_view sql, std::span<const Value> params) override {
    Result r = Run(sql, params, Guard::kReadOnly);
    return ReadRows(r.get());
  }

  // Without asking the server (LooksReadOnly).
  bool IsReadOnly(std::string_view sql) override {
    std::string keyword = LeadingKeyword(sql, SqlSyntax::kPostgres);
    if (const char* why = kPostgresRules.Refusal(sql, keyword)) Refuse(why, sql);
    return LooksReadOnly(sql, keyword);
  }

  // A check: read-only, its own limit as the statement timeout, and rolled back whatever it
  // did, which undoes every setting (set_config) and object (a large object) it made. Session
  // advisory locks are the one thing a rollback keeps, so they are let go too. What a check may
  // reach is what the login it runs as may (CheckUser): the server's privileges decide, not
  // the text. It runs as a cursor that the server moves past every row, so that no row crosses
  // to this process however large; the cursor's row description alone tells whether it
  // selects anything. The caller's text stays one statement of the extended query protocol,
  // which the server refuses to read as more.
  void Check(std::string_view sql, std::chrono::milliseconds limit) override {
    PrepareText(sql, {});
    RefuseFailedTransaction();
    const bool nested = InTransaction();
    // A read-only transaction holds no work of its own that the check would have to see.
    if ((!nested || read_only_transaction_) && !address_.check_user.empty()) {
      PostgresConnection& checker = Checker();
      checker.SetDeadline(deadline_);
      return checker.Check(sql, limit);
    }
    // Outside a transaction nothing is lost by opening anew a connection the server dropped.
    if (!nested && PQstatus(conn_) != CONNECTION_OK) Reconnect();
    std::chrono::milliseconds allowed = limit;
    if (deadline_ != Clock::time_point::max()) allowed = std::min(allowed, TimeLeft(sql));
    std::string timeout = PostgresRules::StatementTimeout(allowed);
    const GuardPlan plan = kPostgresRules.CheckGuards(nested);
    std::vector<Command> guards;
    for (const OwnStatement& guard : plan.before) guards.push_back({guard.sql});
    guards.push_back({timeout.c_str()});
    if (!nested && !pinned_in_transaction_.empty())
      guards.push_back({pinned_in_transaction_.c_str()});
    std::vector<Command> before = nested ? Unsent() : std::vector<Command>{};
    before.insert(before.end(), guards.begin(), guards.end());
    const std::string undo_text = Joined(plan.undo);
    const char* undo = undo_text.c_str();
    notices_.clear();
    const std::string cursor = std::string(PostgresRules::kCheckCursor) + std::string(sql);
    auto run = [&](bool as_cursor) {
      Result r;
      try {
        // Tried as it is after the cursor, the transaction's own commands were sent already.
        r = as_cursor
                ? Pipelined(before, cursor, {}, {}, /*keep=*/false,
                            {{PostgresRules::kCheckCursorMove}, {PostgresRules::kCheckCursorFetch}})
                : Pipelined(guards, std::string(sql), {}, {}, /*keep=*/false);
      } catch (...) {
        Own(undo);
        throw;
      }
      return r;
    };
    Result r = run(true);
    // A statement that is no query a cursor can hold (one that writes, SHOW) is refused as a
    // cursor before anything runs; run as it is, it gets the database's own answer (a write is
    // refused by the read-only transaction), with no more than a few rows.
    const std::string refused_as_cursor = Trimmed(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE));
    if (refused_as_cursor == PostgresRules::kSyntaxError ||
        refused_as_cursor == PostgresRules::kNotSupported) {
      Own(undo);
      r = run(false);
    }
    Result undone = Own(undo);
    ExecStatusType status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (Trimmed(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) == PostgresRules::kCancelled) {
        if (allowed < limit) throw TransactionTimedOut(description_, sql);
        throw CheckTimedOut(description_, limit, sql);
      }
      FailStatement(r.get(), sql, /*read_only=*/true);
    }
    if (PQresultStatus(undone.get()) != PGRES_TUPLES_OK)
      Fail("cannot undo the check", undone.get(), sql);
    // "select " alone: the cursor describes a row of no columns, where a query must select
    // something.
    if (PQnfields(r.get()) == 0) Refuse("it has nothing to select", sql);
  }

  // The BEGIN needs no answer of its own: it goes to the server with the transaction's first
  // statement, in that statement's round trip (Unsent).
  void Begin() override {
    begin_ = PostgresRules::kBeginRead;
    read_only_transaction_ = true;
  }
  // Read committed whatever the database's default: each statement sees what others committed
  // before it began, which LockUntilEnd relies on (at a stricter level the snapshot would be
  // taken before the lock is granted, and the work after it would miss the previous holder's).
  void BeginWrite() override {
    read_only_transaction_ = false;
    begin_ = PostgresRules::kBeginWrite;
  }

  void SetDeadline(Clock::time_point deadline) override { deadline_ = deadline; }

  // Without a round trip: the transaction state, and the pinned settings the server reports
  // whenever they change. A statement that changed one in a committed write (set_config)
  // makes the connection unfit to hand on.
  // A session no longer on the kind of node it was opened for (OffTarget) is not handed on.
  // Behind a transaction-mode pooler the settings are set in each transaction, and what the
  // pooler reports of the session says nothing of the next transaction's.
  bool InKnownState() const override {
    if (PQstatus(conn_) != CONNECTION_OK || !begin_.empty()) return false;
    // A read transaction's end on its way (Commit) leaves the session as it began.
    if (!ending_ &&
        (PQtransactionStatus(conn_) != PQTRANS_IDLE || PQpipelineStatus(conn_) != PQ_PIPELINE_OFF))
      return false;
    if (OffTarget() || (checker_ && checker_->OffTarget())) return false;
    if (address_.transaction_pooler) return true;
    static const std::pair<const char*, const char*> kReported[] = {
        {"standard_conforming_strings", "on"},
        {"DateStyle", "ISO, MDY"},
        {"client_encoding", "UTF8"},
        {"default_transaction_read_only", "off"},  // reported by servers from version 14
    };
    for (const auto& [name, pinned] : kReported) {
      const char* now = PQparameterStatus(conn_, name);
      if (now && std::string_view(now) != pinned) return false;
    }
    return true;
  }

  // A read-only transaction has nothing to commit: it is rolled back, which also undoes any
  // setting a statement in it changed (EndRead). A transaction that sent nothing has nothing
  // to end.
  void Commit() override {
    const Clock::time_point deadline = std::exchange(deadline_, Clock::time_point::max());
    if (!begin_.empty()) return ForgetUnsent();
    SettleEnd();
    if (read_only_transaction_ && PQtransactionStatus(conn_) == PQTRANS_INTRANS) return EndRead();
    notices_.clear();
    warned_ = false;
    Result r = CommitBy(deadline);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK)
      Fail("cannot commit the transaction", r.get(), {});
    // The server warns when it stopped waiting for the synchronous standbys (the cancel at the
    // deadline, the session ending): the commit stands on the primary alone and a failover may
    // lose it, so it is not reported as done.
    if (warned_)
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the commit is not confirmed: " + notices_.back());
    // COMMIT of a transaction the server had already failed answers ROLLBACK.
    if (std::string_view(PQcmdStatus(r.get())) == "ROLLBACK")
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction was rolled back by the server after an error");
  }

  // COMMIT, cancelled once the deadline passes. A commit waits for the synchronous standbys
  // for as long as none confirms it, and the statement timeout does not end that wait; a cancel
  // does, and the server then answers at once (a server cut off is given up by the keepalives).
  Result CommitBy(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return Own("COMMIT");
    if (PQsendQuery(conn_, "COMMIT") != 1) return Result(PQgetResult(conn_));
    bool cancelled = false;
    while (PQisBusy(conn_)) {
      int wait_ms = -1;
      if (!cancelled) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
          cancelled = true;
          if (PGcancel* cancel = PQgetCancel(conn_)) {
            char error[256];
            PQcancel(cancel, error, sizeof error);
            PQfreeCancel(cancel);
          }
        } else {
          wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
      }
      pollfd ready{PQsocket(conn_), POLLIN, 0};
      if (poll(&ready, 1, cancelled ? -1 : wait_ms) < 0 && errno != EINTR) break;
      if (PQconsumeInput(conn_) != 1) break;
    }
    // As PQexec, the last result.
    Result last;
    while (PGresult* next = PQgetResult(conn_)) last.reset(next);
    return last;
  }

  void Rollback() noexcept override {
    deadline_ = Clock::time_point::max();
    if (!begin_.empty()) return ForgetUnsent();
    if (!InTransaction()) return;
    PQclear(PQexec(conn_, PostgresRules::kRollback));
  }

  bool InTransaction() const override {
    if (!begin_.empty()) return true;
    if (ending_) return false;
    PGTransactionStatusType status = PQtransactionStatus(conn_);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
  }

  // An advisory lock of the transaction (PostgresRules::LockSql).
  void LockUntilEnd(std::string_view name) override {
    if (!InTransaction())
      throw Error(Error::Kind::kDatabase, description_ + ": cannot take the lock '" +
                                              std::string(name) + "' outside a transaction");
    // Taken with the next statement, before it runs: nothing of the transaction's can read or
    // write in between, and the wait for it counts against the deadline as that statement's.
    queued_.push_back(
        {kPostgresRules.LockSql(name), "cannot take the lock '" + std::string(name) + "'"});
  }

  void CreateSequence(std::string_view name, std::int64_t start) override {
    Execute(kPostgresRules.CreateSequenceSql(name, start), {});
  }

  // One round trip draws a value and looks for it in the table. A value the table holds (a row
  // stored under an identifier of its own) is passed over; should there be a run of them, the
  // values are then drawn in growing batches, so that even a long run costs few round trips.
  std::int64_t NextUnused(std::string_view name, std::string_view table,
                          std::string_view column) override {
    const NextUnusedQueries sql = NextUnusedSql(name, table, column);
    Result first = Run(sql.first, {}, Guard::kNone);
    Rows drawn = ReadRows(first.get());
    if (drawn.At(0, 1) == Value{std::int64_t{0}}) return std::get<std::int64_t>(drawn.At(0, 0));
    for (std::int64_t size = 16;; size = std::min<std::int64_t>(size * 4, 1 << 20)) {
      Value count[] = {size};
      Result r = Run(sql.batch, count, Guard::kNone);
      Rows free = ReadRows(r.get());
      if (const auto* n = std::get_if<std::int64_t>(&free.At(0, 0))) return *n;
    }
  }

  // Taken with the next statement, in its round trip, before it runs (as LockUntilEnd's locks).
  void HoldIdentifier(std::string_view table, std::int64_t id) override {
    if (!InTransaction())
      throw Error(Error::Kind::kDatabase, description_ + ": cannot hold identifier " +
                                              std::to_string(id) + " outside a transaction");
    queued_.push_back(
        {HoldIdentifierSql(table, id),
         "cannot hold identifier " + std::to_string(id) + " of " + std::string(table)});
  }

  const Dialect& SqlDialect() const override { return kPostgresDialect; }

  const std::string& Description() const override { return description_; }

 private:
  static const char* Empty(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

  // Whether the session's node is no longer of the kind its target asks for: a primary demoted
  // to a standby, or a standby a failover promoted (whose reads are the primary's). Servers
  // from version 14 report it (in_hot_standby), without a round trip but only at the end of
  // a statement: a session idle since the change learns it with the answer of its next one.
  bool OffTarget() const {
    const char* standby = PQparameterStatus(conn_, "in_hot_standby");
    if (!standby) return false;
    const std::string_view now(standby);
    return (primary_only_ && now == "on") || (standby_only_ && now == "off");
  }

  // The connection that checks run on as the check login, opened on first use.
  PostgresConnection& Checker() {
    if (!checker_) {
      PostgresAddress address = address_;
      address.user = std::exchange(address.check_user, "");
      auto checker = std::make_unique<PostgresConnection>(
          address, description_ + " (checking as '" + address.user + "')");
      checker->Connect();
      checker_ = std::move(checker);
    }
    return *checker_;
  }

  static void ReceiveNotice(void* self, const PGresult* notice) {
    auto* c = static_cast<PostgresConnection*>(self);
    constexpr std::size_t kKept = 4;
    if (c->notices_.size() >= kKept) c->notices_.pop_front();
    c->notices_.push_back(Trimmed(PQresultErrorMessage(notice)));
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && std::string_view(severity) == "WARNING") c->warned_ = true;
  }

  // The text to send: refused forms stopped, placeholders numbered.
  std::string PrepareText(std::string_view sql, std::span<const Value> params) {
    RefuseNul(description_, sql);
    if (const char* why = kPostgresRules.Refusal(sql, LeadingKeyword(sql, SqlSyntax::kPostgres)))
      Refuse(why, sql);
    RefuseNulParameters(params, sql);
    if (params.empty()) return std::string(sql);
    int found = 0;
    std::string text = NumberPlaceholders(sql, &found);
    if (static_cast<std::size_t>(found) != params.size())
      throw ParameterCountMismatch(description_, static_cast<std::size_t>(found), params.size(),
                                   sql);
    return text;
  }

  // Text parameters travel as C strings, which would end at a NUL: the server's text cannot
  // hold one, so such a value is refused, naming it, rather than stored cut short.
  void RefuseNulParameters(std::span<const Value> params, std::string_view sql) {
    for (std::size_t i = 0; i < params.size(); ++i) {
      const auto* text = std::get_if<std::string>(&params[i]);
      if (text && text->find('\0') != std::string::npos)
        throw Error(Error::Kind::kDatabase,
                    description_ + ": the text '" + Excerpt(*text) + "' (parameter " +
                        std::to_string(i + 1) +
                        ") holds a NUL character, which PostgreSQL cannot store (in: " +
                        Excerpt(sql) + ")");
    }
  }

  void RefuseFailedTransaction() {
    if (PQtransactionStatus(conn_) == PQTRANS_INERROR)
      throw Error(Error::Kind::kDatabase,
                  description_ + ": the transaction failed earlier and accepts no more work");
  }

  // What is left of the transaction's time, at least 1 ms; throws once nothing is.
  std::chrono::milliseconds TimeLeft(std::string_view sql) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) throw TransactionTimedOut(description_, sql);
    return left;
  }

  static std::int64_t Changed(PGresult* r) {
    const char* changed = PQcmdTuples(r);
    return changed && *changed ? std::atoll(changed) : 0;
  }

  // What surrounds a statement (PostgresRules::StatementGuards). A transaction with a deadline
  // gives the statement the time left as its timeout.
  using Guard = StatementGuard;

  // Own statements as one text, for one round trip.
  static std::string Joined(const OwnStatements& statements) {
    std::string text;
    for (const OwnStatement& statement : statements)
      text += (text.empty() ? "" : "; ") + std::string(statement.sql);
    return text;
  }

  // Runs one statement with its guards, all in one round trip.
  Result Run(std::string_view sql, std::span<const Value> params, Guard guard) {
    std::string text = PrepareText(sql, params);
    bool in_transaction = InTransaction();
    RefuseFailedTransaction();
    notices_.clear();
    const bool read_only = guard == Guard::kReadOnly;
    const GuardPlan guards =
        kPostgresRules.StatementGuards(guard, !in_transaction          ? TransactionKind::kNone
                                              : read_only_transaction_ ? TransactionKind::kReading
                                                                       : TransactionKind::kWriting);
    std::string timeout;  // the time left of the transaction, as the statement's timeout
    if (in_transaction && deadline_ != Clock::time_point::max())
      timeout = PostgresRules::StatementTimeout(TimeLeft(sql));
    // Behind a pooler a statement outside every transaction (none of the data tier's own: a
    // test's or an administrator's CREATE DATABASE, which no transaction may hold) runs
    // without the pinned settings.
    const bool own_transaction = guards.opens_transaction;
    std::vector<Command> after;
    auto send = [&] {
      std::vector<Command> before = Unsent(timeout);
      for (const OwnStatement& guard : guards.before) before.push_back({guard.sql});
      // The read's own transaction, behind a pooler, with the pinned settings.
      if (own_transaction && !pinned_in_transaction_.empty())
        before.push_back({pinned_in_transaction_.c_str()});
      for (const OwnStatement& guard : guards.after) after.push_back({guard.sql});
      return Pipelined(before, text, params, after);
    };
    Result r;
    if (begin_.empty() && !own_transaction) {
      r = send();
    } else {
      // The transaction's first statement, or a read in a transaction of its own: a connection
      // the server dropped (a restart, an idle timeout, a failover) is opened anew once, since
      // nothing of the caller's work can be lost by it.
      const std::string begin = begin_;
      const std::vector<Queued> queued = queued_;
      // So is a session whose node a failover moved off its target: what the statement did
      // there is undone with the session, and the one opened anew is on a node of the target
      // again, or fails as none answers.
      if (PQstatus(conn_) != CONNECTION_OK) Reconnect();
      bool again = false;
      try {
        r = send();
        again = OffTarget();
      } catch (const Error&) {
        if (PQstatus(conn_) == CONNECTION_OK) throw;
        again = true;
      }
      if (again) {
        Reconnect();
        begin_ = begin;
        queued_ = queued;
        after.clear();
        r = send();
      }
    }
    ExecStatusType status = PQresultStatus(r.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
    // The commands after the statement did not run; the statement's own undo does now.
    if (!guards.undo.empty()) Own(Joined(guards.undo).c_str());
    // A table changed under the prepared statements (another process migrated the schema):
    // they are prepared anew, and the statement runs again where its failure undid nothing
    // else.
    if (!address_.transaction_pooler &&
        Trimmed(PQresultErrorField(r.get(), PG_DIAG_SQLSTATE)) == "0A000" &&
        std::string_view(PQresultErrorMessage(r.get())).find("cached plan") !=
            std::string_view::npos) {
      PQclear(PQexec(conn_, "DEALLOCATE ALL"));
      prepared_.clear();
      if (!guards.failure_ends_transaction) return Run(sql, params, guard);
    }
    FailStatement(r.get(), sql, read_only);
  }

  // Each statement text is prepared once per connection, in the same round trip as its first
  // run: the name it has or gets, and whether it still has to be prepared. To make room, the
  // least recently run of kMaxPrepared is closed; `close` receives its name.
  std::pair<std::string, bool> PreparedName(const std::string& text, std::string* close) {
    auto found = prepared_.find(text);
    if (found != prepared_.end()) {
      found->second.used = ++uses_;
      return {found->second.name, false};
    }
    if (prepared_.size() >= kMaxPrepared) {
      auto oldest = std::min_element(
          prepared_.begin(), prepared_.end(),
          [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      *close = "DEALLOCATE " + oldest->second.name;
      prepared_.erase(oldest);
    }
    return {"parvolin_" + std::to_string(++names_), true};
  }

  // Sends the connection's own commands around the statement in one round trip (a pipeline)
  // and returns the statement's result. When the statement fails, the commands after it are
  // skipped by the server and its failed result comes back (its prepare's, when that failed).
  // A text that is not to be kept (`keep` false: a check's, which is the caller's own and rarely
  // comes twice) runs as the unnamed statement, which the next statement replaces.
  // `then` (a check's): commands that carry on the statement's work, run right after it; the
  // first of them that fails, or else the last, answers in the statement's place.
  Result Pipelined(const std::vector<Command>& before, const std::string& text,
                   std::span<const Value> params, const std::vector<Command>& after,
                   bool keep = true, const std::vector<Command>& then = {}) {
    std::string close;
    // Behind a transaction-mode pooler a statement prepared in one transaction may be missing
    // from the server session of the next.
    keep = keep && !address_.transaction_pooler;
    auto [name, prepare] =
        keep ? PreparedName(text, &close) : std::pair<std::string, bool>{"", true};
    if (!PQenterPipelineMode(conn_)) Fail("cannot send commands together", nullptr, {});
    auto own = [&](const Command& command) {
      return PQsendQueryParams(conn_, command.text, 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    };
    Parameters p = TextOf(params);
    const int count = static_cast<int>(params.size());
    bool sent =
        (close.empty() || own({close.c_str()})) && std::all_of(before.begin(), before.end(), own) &&
        (!prepare || PQsendPrepare(conn_, name.c_str(), text.c_str(), count, nullptr) == 1) &&
        PQsendQueryPrepared(conn_, name.c_str(), count, p.values.data(), nullptr, nullptr, 0) ==
            1 &&
        std::all_of(then.begin(), then.end(), own) &&
        std::all_of(after.begin(), after.end(), own) && PQpipelineSync(conn_) == 1;
    const std::optional<Result> end_failed = ReadEnd();
    std::vector<Result> results;
    const std::size_t guards = close.empty() ? 0 : 1;                   // where the guards start
    const std::size_t at = guards + before.size() + (prepare ? 1 : 0);  // the statement's
    const std::size_t expected = at + 1 + then.size() + after.size();
    while (sent && results.size() < expected) {
      Result r(PQgetResult(conn_));
      if (!r) break;  // the connection failed
      // Each command's results end with a null result; a pipeline sync has none.
      while (PGresult* more = PQgetResult(conn_)) PQclear(more);
      results.push_back(std::move(r));
    }
    // The sync point, then back to one command at a time.
    while (PGresult* rest = PQgetResult(conn_)) {
      bool sync = PQresultStatus(rest) == PGRES_PIPELINE_SYNC;
      PQclear(rest);
      if (sync) break;
    }
    PQexitPipelineMode(conn_);
    if (end_failed) Fail("cannot end the read transaction", end_failed->get(), {});
    if (results.size() != expected) {
      prepared_.clear();  // what the server still holds is not known
      Fail("the server did not answer every command", nullptr, {});
    }
    for (std::size_t k = 0; k < guards + before.size(); ++k) {
      ExecStatusType guarded = PQresultStatus(results[k].get());
      if (guarded == PGRES_COMMAND_OK || guarded == PGRES_TUPLES_OK) continue;  // or a SELECT
      const Command* failed = k < guards ? nullptr : &before[k - guards];
      if (failed && failed->what) {
        if (Trimmed(PQresultErrorField(results[k].get(), PG_DIAG_SQLSTATE)) ==
                PostgresRules::kCancelled &&
            deadline_ != Clock::time_point::max())
          throw TransactionTimedOut(description_, failed->text);
        Fail(failed->what, results[k].get(), {});
      }
      Fail("cannot guard the statement", results[k].get(), {});
    }
    if (prepare) {
      if (PQresultStatus(results[at - 1].get()) != PGRES_COMMAND_OK)
        return std::move(results[at - 1]);
      if (keep) prepared_.emplace(text, Prepared{name, uses_});
    }
    auto ok = [](const Result& r) {
      ExecStatusType status = PQresultStatus(r.get());
      return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    };
    std::size_t answer = at;
    while (answer < at + then.size() && ok(results[answer])) ++answer;
    Result& statement = results[answer];
    if (ok(statement))
      for (std::size_t k = at + 1 + then.size(); k < expected; ++k)
        if (PQresultStatus(results[k].get()) != PGRES_COMMAND_OK)
          Fail("cannot end the statement", results[k].get(), {});
    return std::move(statement);
  }

  // The commands that need no answer of their own, sent ahead of the next statement in its
  // round trip, in this order: the transaction's BEGIN (behind a pooler with the settings
  // after it), the statement timeout (`timeout`, when given), the locks taken since
  // (LockUntilEnd). Taken: once sent they are the server's. The texts stay in sent_begin_ and
  // sent_queued_ until the next call.
  std::vector<Command> Unsent(const std::string& timeout = {}) {
    sent_begin_ = std::exchange(begin_, {});
    sent_queued_ = std::exchange(queued_, {});
    std::vector<Command> unsent;
    if (!sent_begin_.empty()) {
      unsent.push_back({sent_begin_.c_str(), "cannot begin a transaction"});
      if (!pinned_in_transaction_.empty())
        unsent.push_back({pinned_in_transaction_.c_str(), "cannot begin a transaction"});
    }
    if (!timeout.empty()) unsent.push_back({timeout.c_str()});
    for (const Queued& q : sent_queued_) unsent.push_back({q.command.c_str(), q.what.c_str()});
    return unsent;
  }

  // A read transaction's end needs no answer before its caller goes on, since all it read has
  // been answered: the ROLLBACK is sent here, and its answer is read by the connection's next
  // use after that has sent its own commands (Pipelined), so that it costs no round trip of
  // its own and the session holds no transaction while the connection waits in the pool. A
  // session the server ended since its last answer has said so already, which is found
  // without waiting and fails the commit. An end that fails later fails the next call; what
  // that call sent meanwhile ran in the read-only transaction the end left open, so it wrote
  // nothing, and its answer is not used.
  void EndRead() {
    if (SessionEnded()) Fail("cannot end the read transaction", nullptr, {});
    const bool sent = PQenterPipelineMode(conn_) == 1 &&
                      PQsendQueryParams(conn_, kPostgresRules.EndRead(), 0, nullptr, nullptr,
                                        nullptr, nullptr, 0) == 1 &&
                      PQpipelineSync(conn_) == 1;
    if (!sent) {
      PQexitPipelineMode(conn_);
      Fail("cannot end the read transaction", nullptr, {});
    }
    ending_ = true;
  }

  // Reads the answer of the end EndRead sent, ahead of whatever was sent after it: none when
  // the transaction ended, else what failed (null for a connection that failed).
  std::optional<Result> ReadEnd() {
    if (!std::exchange(ending_, false)) return std::nullopt;
    Result end(PQgetResult(conn_));
    if (end)
      while (PGresult* more = PQgetResult(conn_)) PQclear(more);
    while (PGresult* rest = PQgetResult(conn_)) {
      bool sync = PQresultStatus(rest) == PGRES_PIPELINE_SYNC;
      PQclear(rest);
      if (sync) break;
    }
    if (end && PQresultStatus(end.get()) == PGRES_COMMAND_OK) return std::nullopt;
    return end;
  }

  // Where nothing else is sent first.
  void SettleEnd() {
    std::optional<Result> failed = ReadEnd();
    if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF) PQexitPipelineMode(conn_);
    if (failed) Fail("cannot end the read transaction", failed->get(), {});
  }

  // Whether the server has ended the session: what it sent since its last answer (the reason
  // it gives, then the end of the stream) is read without waiting for more.
  bool SessionEnded() {
    for (;;) {
      pollfd ready{PQsocket(conn_), POLLIN, 0};
      if (poll(&ready, 1, 0) <= 0) return PQstatus(conn_) != CONNECTION_OK;
      if (PQconsumeInput(conn_) != 1 || PQstatus(conn_) != CONNECTION_OK) return true;
    }
  }

  void ForgetUnsent() {
    begin_.clear();
    queued_.clear();
  }

  void Reconnect() {
    prepared_.clear();  // a new session holds none
    ending_ = false;    // nor the transaction EndRead ended
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
      throw Error(Error::Kind::kDatabase,
                  "cannot connect to " + description_ + ": " + Trimmed(PQerrorMessage(conn_)));
  }

  Result Own(const char* sql) { return Result(PQexec(conn_, sql)); }

  [[noreturn]] void Refuse(const std::string& why, std::string_view sql) {
    throw Refused(description_, why, sql);
  }

  [[noreturn]] void FailStatement(const PGresult* r, std::string_view sql, bool read_only) {
    std::string state = r ? Trimmed(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : "";
    std::string message = Trimmed(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (state == "42601" && message.find("multiple commands") != std::string::npos)
      Refuse("it holds more than one statement", sql);
    if (read_only && kPostgresRules.IsWriteRefusal(state, {}))
      Refuse("a query may only read, and this statement writes", sql);
    if (state == PostgresRules::kCancelled && deadline_ != Clock::time_point::max() &&
        Clock::now() + std::chrono::milliseconds(5) >= deadline_)
      throw TransactionTimedOut(description_, sql);
    Fail("cannot run the statement", r, sql);
  }

  [[noreturn]] void Fail(const std::string& what, const PGresult* r, std::string_view sql) {
    std::string state = r ? Trimmed(PQresultErrorField(r, PG_DIAG_SQLSTATE)) : "";
    std::string detail =
        Trimmed(r && PQresultErrorMessage(r) && *PQresultErrorMessage(r) ? PQresultErrorMessage(r)
                                                                         : PQerrorMessage(conn_));
    std::string message = description_ + ": " + what + ": " + detail;
    if (!sql.empty()) message += " (in: " + Excerpt(sql) + ")";
    for (const std::string& notice : notices_) message += " (the server also said: " + notice + ")";
    if (kPostgresRules.IsConstraintFailure(state, 0))
      throw Error(Error::Kind::kConstraint, message,
                  Trimmed(PQresultErrorField(r, PG_DIAG_CONSTRAINT_NAME)));
    throw Error(Error::Kind::kDatabase, message);
  }

  PostgresAddress address_;
  std::string description_;
  std::string options_;                 // PinnedOptions, or empty behind a pooler
  std::string pinned_in_transaction_;   // PinnedInTransaction behind a pooler, else empty
  bool primary_only_;                   // the target session is the primary's
  bool standby_only_;                   // the target session is a standby's
  bool warned_ = false;                 // a warning arrived since Commit began
  PGconn* conn_ = nullptr;              // set by Connect, then never null
  bool read_only_transaction_ = false;  // the open transaction, if any, began with Begin
  std::string begin_;                   // the BEGIN of a transaction no statement has reached
  bool ending_ = false;                 // EndRead's ROLLBACK sent, its answer not yet read
  std::vector<Queued> queued_;          // locks to take before the next statement (LockUntilEnd)
  std::string sent_begin_;              // what Unsent last sent, kept while it is sent
  std::vector<Queued> sent_queued_;
  Clock::time_point deadline_ = Clock::time_point::max();  // see SetDeadline
  // The server's notices and warnings since the last statement began: the data tier reports
  // through errors alone, so they go into the message of a statement that fails, and nowhere
  // else (libpq would print them on the host program's standard error).
  std::deque<std::string> notices_;
  std::unique_ptr<PostgresConnection> checker_;  // see Checker
  // Statements prepared on this connection, by text (see PreparedName).
  struct Prepared {
    std::string name;
    std::uint64_t used;  // when last run, by uses_
  };
  static constexpr std::size_t kMaxPrepared = 64;
  std::unordered_map<std::string, Prepared> prepared_;
  std::uint64_t uses_ = 0;
  std::uint64_t names_ = 0;
};

}  // namespace

std::unique_ptr<Connection> OpenPostgres(const PostgresAddress& address,
                                         const std::string& description) {
  auto connection = std::make_unique<PostgresConnection>(address, description);
  connection->Connect();
  return connection;
}

}  // namespace datatier::db
