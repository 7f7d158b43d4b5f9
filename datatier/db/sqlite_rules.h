// SQLite's rules (engine_rules.h), for its own provider (sqlite_connection.cpp) and ODBC.
//
// A file has one writer at a time: BeginWrite is BEGIN IMMEDIATE, which takes the write lock
// before anything is read (in WAL mode a reader that later tries to write after another writer
// committed cannot upgrade at all), and that lock keeps every other writer out, so locks of
// names and identifiers cost nothing. A failing statement undoes itself alone. Reads and checks
// are kept from writing by the engine: its own provider's authorizer, or PRAGMA query_only for a
// transport that cannot reach one (which then also refuses by its first word what the
// authorizer would).
//
// Thread safety: constants and pure functions.
#pragma once

#include "datatier/db/engine_rules.h"

namespace datatier::db {

class SqliteRules final : public EngineRules {
 public:
  static constexpr const char* kBeginRead = "BEGIN DEFERRED";
  static constexpr const char* kBeginWrite = "BEGIN IMMEDIATE";
  static constexpr const char* kCommit = "COMMIT";
  static constexpr const char* kRollback = "ROLLBACK";
  static constexpr const char* kCheckSavepoint = "SAVEPOINT parvolin_check";
  static constexpr const char* kCheckRollback = "ROLLBACK TO SAVEPOINT parvolin_check";
  static constexpr const char* kCheckRelease = "RELEASE SAVEPOINT parvolin_check";
  static constexpr const char* kReadOnlyOn = "PRAGMA query_only = ON";
  static constexpr const char* kReadOnlyOff = "PRAGMA query_only = OFF";
  static constexpr const char* kForeignKeys = "PRAGMA foreign_keys = ON";
  static constexpr int kBusyTimeoutMs = 10'000;
  static const char* SynchronousPragma(bool normal) {
    return normal ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL";
  }
  static const WalSwitch kWal;
  // Why statements of these kinds are refused, by the authorizer or by their first word.
  static constexpr const char* kAttachRefused = "it would attach or detach a database";
  static constexpr const char* kPragmaRefused =
      "it would change a setting of the connection (PRAGMA)";

  std::string_view name() const override { return "SQLite"; }
  const Dialect& dialect() const override;
  std::span<const std::string_view> OwnKeys() const override;
  std::vector<SetupStatement> SessionSetup(const SessionOptions& options) const override;
  const WalSwitch* Wal() const override { return &kWal; }
  std::string_view PinnedSettingsQuery() const override { return {}; }
  const char* BeginRead() const override { return kBeginRead; }
  const char* BeginWrite() const override { return kBeginWrite; }
  const char* EndRead() const override { return kCommit; }
  bool CommitWaitsForStandbys() const override { return false; }
  GuardPlan StatementGuards(StatementGuard guard, TransactionKind transaction) const override;
  GuardPlan CheckGuards(bool nested) const override;
  std::vector<std::string> CheckStatements(std::string_view sql) const override;
  std::string LockSql(std::string_view) const override { return {}; }
  std::string HoldIdentifierSql(std::string_view, std::int64_t) const override { return {}; }
  std::string CreateSequenceSql(std::string_view, std::int64_t) const override { return {}; }
  NextUnusedQueries NextUnusedSql(std::string_view, std::string_view,
                                  std::string_view) const override {
    return {};
  }
  const char* Refusal(std::string_view sql, std::string_view keyword) const override;
  bool TextHoldsNul() const override { return true; }
  bool TypesFromDeclarations() const override { return true; }
  ColumnType DeclaredType(const char* declared) const override;
  bool IsConstraintFailure(std::string_view state, long code) const override;
  std::string ConstraintIn(std::string_view message) const override;
  bool IsWriteRefusal(std::string_view state, std::string_view message) const override;
  bool IsConnectionLost(std::string_view state) const override;
  bool OdbcSendsDirectly() const override { return false; }
};

extern const SqliteRules kSqliteRules;

}  // namespace datatier::db
