// One database engine's rules, apart from the transports that reach it: its SQL texts, the forms
// of its transactions, the guards around a caller's statement and a check, its locks, what it
// refuses before a text is sent, and how its failures read. Every transport of an engine (its
// own client library, ODBC) drives the same rules object, so that no engine's rule is written
// twice: an engine is one rules object (sqlite_rules.h, postgres_rules.h), a transport holds the
// one of the engine it reaches and asks it, branching on no engine.
//
// What a rules object hands out is text and small plans of statements; running them, reading
// their results and telling a lost connection apart is the transport's. The native transports
// also use their engine's own constants directly (SqliteRules, PostgresRules), where the
// interface would only add a call.
//
// Thread safety: constants and pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatier/db/connection.h"
#include "datatier/db/postgres_sql.h"

namespace datatier::db {

// A statement of a connection's own (transaction control, a guard, a setting), never a caller's
// text, and what failed should it fail ("cannot guard the statement").
struct OwnStatement {
  const char* sql = nullptr;
  const char* what = nullptr;
};

// A few own statements in order, kept without allocating.
class OwnStatements {
 public:
  void Add(const char* sql, const char* what) { list_[size_++] = {sql, what}; }
  const OwnStatement* begin() const { return list_.data(); }
  const OwnStatement* end() const { return list_.data() + size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::array<OwnStatement, 4> list_{};
  std::size_t size_ = 0;
};

// What surrounds a caller's statement: Query's kReadOnly (it may not write), Execute's
// kUndoAlone (a failure undoes the statement alone), Write's kNone (Connection::Write).
enum class StatementGuard { kReadOnly, kUndoAlone, kNone };

// The transaction a statement runs in: none, one begun by Begin, or by BeginWrite.
enum class TransactionKind { kNone, kReading, kWriting };

// The own statements around one caller's statement (or a check), in the order they run.
struct GuardPlan {
  // `before` opens a transaction of its own with its first statement: nothing of the caller's
  // work is lost should the transport open a dropped connection anew for it.
  bool opens_transaction = false;
  OwnStatements before;  // before the statement
  OwnStatements after;   // after it succeeded
  OwnStatements undo;    // after it failed, or its rows' reader threw
  // Whether a failure of the statement leaves its transaction unusable (every later statement
  // refused, its commit failing), as a failure without a savepoint does on a server database.
  bool failure_ends_transaction = false;
};

// How a SQLite-like file is switched to WAL mode, for a transport that does it by statements:
// what asks the journal mode, what switches it, and the engine's messages for a file that
// cannot be written here and for a lock held by another client.
struct WalSwitch {
  const char* ask;
  const char* switch_to;
  std::string_view wal;  // the mode's name as the engine answers it, in lower case
  std::span<const std::string_view> cannot_write;
  std::string_view locked;
};

// A statement setting a session up, and what failed should it fail.
struct SetupStatement {
  std::string sql;
  const char* what;
};

// The settings a connection opens with, from the data tier's own keys of its connection string.
struct SessionOptions {
  std::string schema;               // where the engine has schemas; empty for its default
  bool synchronous_normal = false;  // where commits may be synced at checkpoints only
};

class EngineRules {
 public:
  virtual ~EngineRules() = default;

  // The engine's name as it reports itself (ODBC's SQL_DBMS_NAME, any case) and messages name it.
  virtual std::string_view name() const = 0;
  virtual const Dialect& dialect() const = 0;
  // The data tier's own keys of a connection string this engine takes ("Schema"); any other of
  // them is refused on a connection to it, never dropped unseen.
  virtual std::span<const std::string_view> OwnKeys() const = 0;

  // Opening: the statements that set the session up, in order; the switch to WAL mode where the
  // engine keeps one (else null), made after them; and a query answering the pinned settings
  // as one text, to tell later whether a statement moved one (else empty).
  virtual std::vector<SetupStatement> SessionSetup(const SessionOptions& options) const = 0;
  virtual const WalSwitch* Wal() const = 0;
  virtual std::string_view PinnedSettingsQuery() const = 0;

  // Transactions: what begins one that reads (Begin) and one that writes (BeginWrite), what
  // ends one that read, and the guards of a caller's statement and of a check (`nested`: inside
  // an open transaction). A check's plan has no `after`: its `undo` always runs.
  virtual const char* BeginRead() const = 0;
  virtual const char* BeginWrite() const = 0;
  virtual const char* EndRead() const = 0;
  // Whether a commit may wait for standbys to confirm it for as long as none does, which only a
  // cancel ends: a transport then cancels it at the transaction's deadline, and a commit so
  // cancelled is not confirmed (the primary may keep it, a failover lose it).
  virtual bool CommitWaitsForStandbys() const = 0;
  virtual GuardPlan StatementGuards(StatementGuard guard, TransactionKind transaction) const = 0;
  virtual GuardPlan CheckGuards(bool nested) const = 0;
  // The statements a check of `sql` runs as, in order, for a transport that has no cheaper way:
  // the last one's columns tell whether it selects anything.
  virtual std::vector<std::string> CheckStatements(std::string_view sql) const = 0;

  // Locks and identifiers: the statement taking lock `name` until the transaction ends
  // (Connection::LockUntilEnd), holding identifier `id` of `table` (HoldIdentifier), creating
  // a sequence, drawing unused values (NextUnusedQueries); empty where writers take turns by the
  // write lock, or where the engine keeps no sequences (Dialect::sequences).
  virtual std::string LockSql(std::string_view name) const = 0;
  virtual std::string HoldIdentifierSql(std::string_view table, std::int64_t id) const = 0;
  virtual std::string CreateSequenceSql(std::string_view name, std::int64_t start) const = 0;
  virtual NextUnusedQueries NextUnusedSql(std::string_view sequence, std::string_view table,
                                          std::string_view column) const = 0;

  // Text a caller sends: why a statement whose first word is `keyword` is refused before it is
  // sent by a transport that has nothing better (the engine's authorizer), or null; whether a
  // text value may hold a NUL character; whether a result's column types are read from the
  // columns' declarations, and as which.
  virtual const char* Refusal(std::string_view sql, std::string_view keyword) const = 0;
  virtual bool TextHoldsNul() const = 0;
  virtual bool TypesFromDeclarations() const = 0;
  virtual ColumnType DeclaredType(const char* declared) const = 0;

  // Failures, from a failure's SQLSTATE (empty where the transport has none), the engine's own
  // result code (0 where it has none) and its message: a failed constraint and the one it names
  // (Error::constraint), a statement that wrote where it may only read, a connection that is
  // gone.
  virtual bool IsConstraintFailure(std::string_view state, long code) const = 0;
  virtual std::string ConstraintIn(std::string_view message) const = 0;
  virtual bool IsWriteRefusal(std::string_view state, std::string_view message) const = 0;
  virtual bool IsConnectionLost(std::string_view state) const = 0;

  // Through ODBC: whether the engine's driver must be sent each statement directly, unprepared,
  // its placeholders counted as the engine reads them (Dialect::syntax).
  virtual bool OdbcSendsDirectly() const = 0;

 protected:
  EngineRules() = default;
};

// The engines the data tier knows, in the order messages name them.
std::span<const EngineRules* const> Engines();

// The engine named `name` (any case), or null.
const EngineRules* EngineNamed(std::string_view name);

}  // namespace datatier::db
