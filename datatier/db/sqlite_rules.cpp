#include "datatier/db/sqlite_rules.h"

#include "datatier/db/dialects.h"
#include "platform/com/ascii.h"

namespace datatier::db {

// SQLite's spellings. A file database has one writer at a time, so a counter moved inside the
// writer's own transaction serves as well as a sequence; it keeps none. It has no exact decimal
// type either: the exact integer of a money column sits in a column of its own, and the money
// column is computed from it, read-only, so that SQL never meets a scaled integer.
const Dialect kSqliteDialect{
    .syntax = SqlSyntax::kSqlite,
    .integer = "INTEGER",
    .real = "REAL",
    .text = "TEXT",
    .date = "DATETIME",   // NUMERIC affinity keeps the agreed text as text
    .money = "CURRENCY",  // NUMERIC affinity keeps the scaled integers as integers
    .table_names =
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
        "'sqlite!_%' ESCAPE '!' ORDER BY name",
    .clock = "SELECT strftime('%Y-%m-%d %H:%M:%S', 'now', 'localtime')",
    .sequences = false,
    .money_form = {.definition = "{column}Scaled CURRENCY,\n  {column} REAL GENERATED ALWAYS AS "
                                 "({column}Scaled / 10000.0) VIRTUAL",
                   .column = "{column}Scaled",
                   .value = "?",
                   .scaled = "{qualified}Scaled",
                   .migration = {"ALTER TABLE {table} RENAME COLUMN {column} TO {column}Scaled",
                                 "ALTER TABLE {table} ADD COLUMN {column} REAL GENERATED ALWAYS AS "
                                 "({column}Scaled / 10000.0) VIRTUAL"}},
};

const SqliteRules kSqliteRules;

namespace {

constexpr std::string_view kOwnKeys[] = {"Synchronous"};
constexpr std::string_view kCannotWrite[] = {"attempt to write a readonly database",
                                             "unable to open database file"};

}  // namespace

const WalSwitch SqliteRules::kWal{"PRAGMA journal_mode", "PRAGMA journal_mode = WAL", "wal",
                                  kCannotWrite, "locked"};

const Dialect& SqliteRules::dialect() const {
  return kSqliteDialect;
}

std::span<const std::string_view> SqliteRules::OwnKeys() const {
  return kOwnKeys;
}

std::vector<SetupStatement> SqliteRules::SessionSetup(const SessionOptions& options) const {
  return {{"PRAGMA busy_timeout = " + std::to_string(kBusyTimeoutMs),
           "cannot set how long to wait for a lock"},
          {SynchronousPragma(options.synchronous_normal), "cannot set how commits reach the disk"},
          {kForeignKeys, "cannot enforce foreign keys"}};
}

// SQLite undoes a failing statement alone by itself; only a read needs a guard.
GuardPlan SqliteRules::StatementGuards(StatementGuard guard, TransactionKind) const {
  GuardPlan plan;
  if (guard != StatementGuard::kReadOnly) return plan;
  plan.before.Add(kReadOnlyOn, "cannot make the query read-only");
  plan.after.Add(kReadOnlyOff, "cannot end the read-only query");
  plan.undo.Add(kReadOnlyOff, "cannot end the read-only query");
  return plan;
}

GuardPlan SqliteRules::CheckGuards(bool nested) const {
  GuardPlan plan;
  plan.opens_transaction = !nested;
  plan.before.Add(nested ? kCheckSavepoint : kBeginRead, "cannot begin the check");
  plan.before.Add(kReadOnlyOn, "cannot make the check read-only");
  plan.undo.Add(kReadOnlyOff, "cannot end the check");
  if (nested) {
    plan.undo.Add(kCheckRollback, "cannot undo the check");
    plan.undo.Add(kCheckRelease, "cannot undo the check");
  } else {
    plan.undo.Add(kRollback, "cannot undo the check");
  }
  return plan;
}

std::vector<std::string> SqliteRules::CheckStatements(std::string_view sql) const {
  return {std::string(sql)};
}

// What the SQLite provider's authorizer refuses besides transaction control: ATTACH, DETACH,
// PRAGMA; VACUUM attaches a database (VACUUM INTO writes one to any file), a PRAGMA function
// reads the connection's settings. Their names are looked for anywhere in the text, which may
// refuse a literal that merely holds one. A driver may also turn extension loading on, which
// SQLite itself leaves off: a statement could load any library into the program. No spelling
// of the function's name (quoted or in brackets) hides these letters.
const char* SqliteRules::Refusal(std::string_view sql, std::string_view keyword) const {
  if (const char* why = RefusalOfKeyword(keyword)) return why;
  if (keyword == "ATTACH" || keyword == "DETACH") return kAttachRefused;
  if (keyword == "PRAGMA") return kPragmaRefused;
  if (keyword == "VACUUM")
    return "it would rewrite the database or write it to another file (VACUUM)";
  if (com::FindIgnoringAsciiCase(sql, "pragma_") != std::string_view::npos)
    return "it would read a setting of the connection (a PRAGMA function)";
  if (com::FindIgnoringAsciiCase(sql, "load_extension") != std::string_view::npos)
    return "it would load a library into the program (load_extension)";
  return nullptr;
}

ColumnType SqliteRules::DeclaredType(const char* declared) const {
  return SqliteColumnType(declared);
}

// SQLite's result code (also as a driver passes it on) has the primary code in its low byte:
// 19 is a failed constraint.
bool SqliteRules::IsConstraintFailure(std::string_view state, long code) const {
  return state.starts_with("23") || (code & 0xff) == 19;
}

// "UNIQUE constraint failed: T.a, T.b", and whatever a driver adds after it ("(19)", "; ...").
std::string SqliteRules::ConstraintIn(std::string_view message) const {
  constexpr std::string_view kFailed = "constraint failed: ";
  std::size_t at = message.find(kFailed);
  if (at == std::string_view::npos) return {};
  at += kFailed.size();
  std::size_t end = message.find_first_of("(;", at);
  std::string_view columns =
      message.substr(at, end == std::string_view::npos ? message.npos : end - at);
  while (!columns.empty() && columns.back() == ' ') columns.remove_suffix(1);
  return std::string(columns);
}

bool SqliteRules::IsWriteRefusal(std::string_view, std::string_view message) const {
  return message.find("readonly database") != std::string_view::npos ||
         message.find("read-only") != std::string_view::npos;
}

bool SqliteRules::IsConnectionLost(std::string_view state) const {
  return state.starts_with("08");
}

}  // namespace datatier::db
