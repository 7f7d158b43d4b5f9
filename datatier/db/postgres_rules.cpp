#include "datatier/db/postgres_rules.h"

#include <algorithm>

#include "datatier/db/dialects.h"
#include "datatier/db/sql_scanner.h"

namespace datatier::db {

// PostgreSQL's spellings. Money is an exact decimal column in currency units; the Money cell
// crosses as the scaled integer, divided and multiplied on the server, exactly. The clock is
// truncated to the second as SQLite's is: localtimestamp(0) would round, half the time to a
// second that has not yet come.
const Dialect kPostgresDialect{
    .syntax = SqlSyntax::kPostgres,
    .integer = "INTEGER",
    .real = "DOUBLE PRECISION",
    .text = "TEXT",
    .date = "TIMESTAMP(0)",
    .money = "NUMERIC(19,4)",  // exact, in currency units, CY's whole range
    .table_names =
        "SELECT table_name FROM information_schema.tables WHERE table_schema = "
        "current_schema() AND table_type = 'BASE TABLE' ORDER BY table_name",
    .clock = "SELECT to_char(localtimestamp, 'YYYY-MM-DD HH24:MI:SS')",
    .sequences = true,
    .money_form = {.definition = "{column} NUMERIC(19,4)",
                   .column = "{column}",
                   .value = "CAST(? AS NUMERIC) / 10000",
                   .scaled = "CAST({qualified} * 10000 AS BIGINT)",
                   .migration = {"ALTER TABLE {table} ALTER COLUMN {column} TYPE NUMERIC(19,4) "
                                 "USING CAST({column} AS NUMERIC) / 10000"}},
};

const PostgresRules kPostgresRules;

namespace {

constexpr std::string_view kOwnKeys[] = {"Schema", "CheckUser"};

std::string SchemaOrPublic(const std::string& schema) {
  return schema.empty() ? std::string("public") : schema;
}

// A setting value for the startup options: blanks and backslashes escaped.
std::string OptionValue(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == ' ' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

const Dialect& PostgresRules::dialect() const {
  return kPostgresDialect;
}

std::span<const std::string_view> PostgresRules::OwnKeys() const {
  return kOwnKeys;
}

std::string PostgresRules::StatementTimeout(std::chrono::milliseconds limit) {
  return "SET LOCAL statement_timeout = " + std::to_string(std::max<long long>(limit.count(), 1));
}

// What a quoted literal means, which schema's tables a name reaches (temporary tables last,
// never before them), how dates and numbers read, and that transactions may write unless begun
// read-only, at read committed.
std::string PostgresRules::PinnedOptions(const std::string& schema) {
  return "-c standard_conforming_strings=on -c search_path=" +
         OptionValue(SchemaOrPublic(schema) + ",pg_temp") +
         " -c DateStyle=ISO,MDY -c extra_float_digits=3 -c default_transaction_read_only=off"
         " -c default_transaction_isolation=" +
         OptionValue("read committed");
}

std::string PostgresRules::PinnedInTransaction(const std::string& schema) {
  return "SELECT set_config('standard_conforming_strings', 'on', true), "
         "set_config('search_path', '" +
         SchemaOrPublic(schema) +
         ",pg_temp', true), set_config('DateStyle', 'ISO, MDY', true), "
         "set_config('extra_float_digits', '3', true)";
}

// PinnedOptions as statements, for a transport that cannot give startup options.
std::vector<SetupStatement> PostgresRules::SessionSetup(const SessionOptions& options) const {
  constexpr const char* kPin = "cannot pin a session setting";
  return {{"SET standard_conforming_strings = on", kPin},
          {"SET DateStyle = ISO, MDY", kPin},
          {"SET extra_float_digits = 3", kPin},
          {"SET default_transaction_read_only = off", kPin},
          {"SET default_transaction_isolation = 'read committed'", kPin},
          {"SET search_path = " + SchemaOrPublic(options.schema) + ", pg_temp",
           "cannot pin the schema"}};
}

std::string_view PostgresRules::PinnedSettingsQuery() const {
  return "SELECT current_setting('standard_conforming_strings') || '|' || "
         "current_setting('search_path') || '|' || current_setting('DateStyle') || '|' || "
         "current_setting('extra_float_digits') || '|' || "
         "current_setting('default_transaction_read_only') || '|' || "
         "current_setting('default_transaction_isolation') || '|' || current_user";
}

// Inside a transaction a savepoint (none for kNone), and read-only for a read alone unless the
// whole transaction already is; outside one a read runs in a read-only transaction of its own,
// rolled back rather than committed (nothing to keep, and no setting survives). A read undoes
// its read-only setting with the savepoint; a write keeps its work.
GuardPlan PostgresRules::StatementGuards(StatementGuard guard, TransactionKind transaction) const {
  const bool read_only = guard == StatementGuard::kReadOnly;
  const bool in_transaction = transaction != TransactionKind::kNone;
  const bool savepoint = in_transaction && guard != StatementGuard::kNone;
  const bool read_only_here = savepoint && read_only && transaction != TransactionKind::kReading;
  GuardPlan plan;
  if (savepoint) {
    plan.before.Add(kSavepoint, "cannot guard the statement");
    if (read_only_here) plan.before.Add(kReadOnlyHere, "cannot guard the statement");
    if (read_only_here) plan.after.Add(kSavepointRollback, "cannot end the statement");
    plan.after.Add(kSavepointRelease, "cannot end the statement");
    plan.undo.Add(kSavepointRollback, "cannot undo the statement");
    plan.undo.Add(kSavepointRelease, "cannot undo the statement");
  } else if (read_only && !in_transaction) {
    plan.opens_transaction = true;
    plan.before.Add(kBeginOwnRead, "cannot guard the statement");
    plan.after.Add(kRollback, "cannot end the statement");
    plan.undo.Add(kRollback, "cannot undo the statement");
  }
  plan.failure_ends_transaction = in_transaction && !savepoint;
  return plan;
}

GuardPlan PostgresRules::CheckGuards(bool nested) const {
  GuardPlan plan;
  plan.opens_transaction = !nested;
  if (nested) {
    plan.before.Add(kCheckSavepoint, "cannot begin the check");
    plan.before.Add(kReadOnlyHere, "cannot make the check read-only");
    plan.undo.Add(kCheckRollback, "cannot undo the check");
    plan.undo.Add(kCheckRelease, "cannot undo the check");
  } else {
    plan.before.Add(kBeginOwnRead, "cannot begin the check");
    plan.undo.Add(kRollback, "cannot undo the check");
  }
  // Session advisory locks are the one thing a rollback keeps.
  plan.undo.Add(kUnlockAll, "cannot undo the check");
  return plan;
}

// Only a query goes into a cursor (a transport may roll the whole transaction back when the
// server refuses one): a statement that writes, or SHOW, runs as it is, to be refused by the
// read-only transaction or answered with its few rows.
std::vector<std::string> PostgresRules::CheckStatements(std::string_view sql) const {
  const std::string keyword = LeadingKeyword(sql, SqlSyntax::kPostgres);
  if (!LooksReadOnly(sql, keyword) || keyword == "SHOW") return {std::string(sql)};
  return {std::string(kCheckCursor) + std::string(sql), kCheckCursorMove, kCheckCursorFetch};
}

// An advisory lock of the transaction, keyed by the name's hash: it needs no row, and the
// server lets it go when the transaction ends, however it ends.
std::string PostgresRules::LockSql(std::string_view name) const {
  return "SELECT pg_advisory_xact_lock(" + std::to_string(AdvisoryLockKey(name)) + ")";
}

std::string PostgresRules::HoldIdentifierSql(std::string_view table, std::int64_t id) const {
  return db::HoldIdentifierSql(table, id);
}

std::string PostgresRules::CreateSequenceSql(std::string_view name, std::int64_t start) const {
  return "CREATE SEQUENCE " + std::string(name) + " START WITH " + std::to_string(start);
}

NextUnusedQueries PostgresRules::NextUnusedSql(std::string_view sequence, std::string_view table,
                                               std::string_view column) const {
  return db::NextUnusedSql(sequence, table, column);
}

const char* PostgresRules::Refusal(std::string_view, std::string_view keyword) const {
  return RefusalOfKeyword(keyword);
}

bool PostgresRules::IsConstraintFailure(std::string_view state, long) const {
  return state.starts_with("23");
}

// The server's message names it: ... violates unique constraint "name".
std::string PostgresRules::ConstraintIn(std::string_view message) const {
  constexpr std::string_view kNamed = "constraint \"";
  std::size_t at = message.find(kNamed);
  if (at == std::string_view::npos) return {};
  at += kNamed.size();
  std::size_t end = message.find('"', at);
  return end == std::string_view::npos ? std::string() : std::string(message.substr(at, end - at));
}

bool PostgresRules::IsWriteRefusal(std::string_view state, std::string_view) const {
  return state == kReadOnlyViolation;
}

// Said as such (class 08), or as the server's shutdown (class 57P).
bool PostgresRules::IsConnectionLost(std::string_view state) const {
  return state.starts_with("08") || state.starts_with("57P");
}

}  // namespace datatier::db
