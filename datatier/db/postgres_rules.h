// PostgreSQL's rules (engine_rules.h), for its own provider (postgres_connection.cpp) and ODBC.
//
// Transactions run read committed whatever the database's default, which LockUntilEnd relies
// on; one that only read is rolled back rather than committed, so that no setting a statement
// in it changed survives. Inside a transaction a statement runs under a savepoint (Write
// without one: a failure then leaves the transaction unusable), a read also read-only; a read
// outside one runs in a read-only transaction of its own. A check runs read-only in a
// transaction (a savepoint inside an open one) that is always rolled back, and lets go of the
// session's advisory locks. Names and identifiers are held by advisory transaction locks.
//
// Every session pins the settings the data tier's SQL relies on, whatever the server's, the
// database's or the role's defaults: as startup options, as statements after connecting, or
// (behind a transaction-mode pooler) at the start of each transaction.
//
// Thread safety: constants and pure functions.
#pragma once

#include <chrono>

#include "datatier/db/engine_rules.h"

namespace datatier::db {

class PostgresRules final : public EngineRules {
 public:
  static constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL READ COMMITTED READ ONLY";
  static constexpr const char* kBeginWrite = "BEGIN ISOLATION LEVEL READ COMMITTED READ WRITE";
  static constexpr const char* kBeginOwnRead = "BEGIN READ ONLY";  // a read's (or check's) own
  static constexpr const char* kRollback = "ROLLBACK";
  static constexpr const char* kSavepoint = "SAVEPOINT parvolin_statement";
  static constexpr const char* kSavepointRollback = "ROLLBACK TO SAVEPOINT parvolin_statement";
  static constexpr const char* kSavepointRelease = "RELEASE SAVEPOINT parvolin_statement";
  static constexpr const char* kReadOnlyHere = "SET LOCAL transaction_read_only = on";
  static constexpr const char* kCheckSavepoint = "SAVEPOINT parvolin_check";
  static constexpr const char* kCheckRollback = "ROLLBACK TO SAVEPOINT parvolin_check";
  static constexpr const char* kCheckRelease = "RELEASE SAVEPOINT parvolin_check";
  static constexpr const char* kUnlockAll = "SELECT pg_advisory_unlock_all()";
  // A check's query as a cursor that the server moves past every row, so that no row crosses
  // to the client; its row description alone tells whether it selects anything.
  static constexpr std::string_view kCheckCursor = "DECLARE parvolin_check NO SCROLL CURSOR FOR ";
  static constexpr const char* kCheckCursorMove = "MOVE FORWARD ALL IN parvolin_check";
  static constexpr const char* kCheckCursorFetch = "FETCH FORWARD 0 FROM parvolin_check";
  // SQLSTATEs the transports tell apart.
  static constexpr std::string_view kReadOnlyViolation = "25006";
  static constexpr std::string_view kCancelled = "57014";
  static constexpr std::string_view kSyntaxError = "42601";
  static constexpr std::string_view kNotSupported = "0A000";

  // The time a statement may run, for the rest of the transaction (at least 1 ms).
  static std::string StatementTimeout(std::chrono::milliseconds limit);
  // The pinned settings as libpq's startup options, which RESET and a rolled-back set_config
  // return to; `schema` a plain SQL name, empty for "public".
  static std::string PinnedOptions(const std::string& schema);
  // The same settings for the transaction alone, as one statement (behind a pooler).
  static std::string PinnedInTransaction(const std::string& schema);

  std::string_view name() const override { return "PostgreSQL"; }
  const Dialect& dialect() const override;
  std::span<const std::string_view> OwnKeys() const override;
  std::vector<SetupStatement> SessionSetup(const SessionOptions& options) const override;
  const WalSwitch* Wal() const override { return nullptr; }
  std::string_view PinnedSettingsQuery() const override;
  const char* BeginRead() const override { return kBeginRead; }
  const char* BeginWrite() const override { return kBeginWrite; }
  const char* EndRead() const override { return kRollback; }
  bool CommitWaitsForStandbys() const override { return true; }
  GuardPlan StatementGuards(StatementGuard guard, TransactionKind transaction) const override;
  GuardPlan CheckGuards(bool nested) const override;
  std::vector<std::string> CheckStatements(std::string_view sql) const override;
  std::string LockSql(std::string_view name) const override;
  std::string HoldIdentifierSql(std::string_view table, std::int64_t id) const override;
  std::string CreateSequenceSql(std::string_view name, std::int64_t start) const override;
  NextUnusedQueries NextUnusedSql(std::string_view sequence, std::string_view table,
                                  std::string_view column) const override;
  const char* Refusal(std::string_view sql, std::string_view keyword) const override;
  bool TextHoldsNul() const override { return false; }
  bool TypesFromDeclarations() const override { return false; }
  ColumnType DeclaredType(const char*) const override { return ColumnType::kOther; }
  bool IsConstraintFailure(std::string_view state, long code) const override;
  std::string ConstraintIn(std::string_view message) const override;
  bool IsWriteRefusal(std::string_view state, std::string_view message) const override;
  bool IsConnectionLost(std::string_view state) const override;
  bool OdbcSendsDirectly() const override { return true; }
};

extern const PostgresRules kPostgresRules;

}  // namespace datatier::db
