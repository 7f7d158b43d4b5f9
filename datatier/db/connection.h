// The database seam: everything the data tier asks of a database, and nothing that belongs to
// one database in particular. Code above this seam speaks portable SQL with `?` placeholders
// and receives plain cells; a provider (SQLite, PostgreSQL) implements Connection.
//
// Cells keep the database's own representation, normalised to four C++ types. Two column
// types carry an agreed text or scale so that the layer above can give them their natural
// platform types:
//   Date   text "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD")
//   Money  an integer scaled by 10,000, so money never passes through binary floating point
//          (see MoneySql: in SQL an amount reads in currency units, while the data tier reads
//          and writes this exact integer)
//
// Every statement that passes through Execute, Query or Check is exactly one statement: a text
// with a second statement after the first, or with a NUL character anywhere, is refused before
// anything runs. Neither may start or
// end a transaction, attach another database or change a connection setting, because the
// connection's transaction and settings belong to the data tier (its pool and the transaction
// it is enlisted in), not to whoever wrote the SQL.
//
// Thread safety: a Connection is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "datatier/db/sql_scanner.h"

namespace datatier::db {

// NULL, an integer, a double, or UTF-8 text.
using Value = std::variant<std::monostate, std::int64_t, double, std::string>;

inline bool IsNull(const Value& v) {
  return std::holds_alternative<std::monostate>(v);
}

enum class ColumnType { kInteger, kReal, kText, kDate, kMoney, kOther };

struct Column {
  std::string name;  // as the schema spells it
  ColumnType type;   // kOther for expressions without a declared type
};

// A fully read result: `cells` holds RowCount() * columns.size() values, row-major.
struct Rows {
  std::vector<Column> columns;
  std::vector<Value> cells;
  std::size_t RowCount() const { return columns.empty() ? 0 : cells.size() / columns.size(); }
  const Value& At(std::size_t row, std::size_t column) const {
    return cells[row * columns.size() + column];
  }
};

// A cell as a query yields it: text points into the database's own buffer and is valid only
// while the sink that receives it runs.
using ValueView = std::variant<std::monostate, std::int64_t, double, std::string_view>;

// Receives a query's rows one by one, as the database yields them.
class RowSink {
 public:
  // The result's columns, once, before any row (also when there is none).
  virtual void Columns(std::span<const Column> columns) = 0;
  // One row, its cells in column order.
  virtual void Row(std::span<const ValueView> cells) = 0;

 protected:
  ~RowSink() = default;
};

// A failure of the database or of a statement. The message says what failed and includes the
// database's own message; it never holds a password.
class Error : public std::runtime_error {
 public:
  enum class Kind {
    kConnectString,  // the connection string is unusable
    kRefused,        // the statement text was refused before it ran
    kConstraint,     // a constraint of the schema failed
    kTimeout,        // stopped for running past its time limit or its transaction's deadline
    kDatabase,       // any other failure reported by the database
  };
  Error(Kind kind, const std::string& message, std::string constraint = {})
      : std::runtime_error(message), kind_(kind), constraint_(std::move(constraint)) {}
  Kind kind() const { return kind_; }
  // For kConstraint, the constraint that failed as the database names it in its error, never
  // read from the statement: PostgreSQL's constraint name ("qxvouchertpl_fparentid_fnumber_key"),
  // SQLite's list of the columns ("QXVoucherTpl.FParentID, QXVoucherTpl.FNumber"); empty
  // where the database did not say.
  const std::string& constraint() const { return constraint_; }

 private:
  Kind kind_;
  std::string constraint_;
};

// How a provider keeps a money column: whoever writes SQL (a filter, a check, a client's
// statement) sees it under its own name in currency units (150.00 is 150), and the data tier
// writes and reads the exact amount as a Money cell through the other parts.
struct MoneySql {
  std::string definition;  // the column's part of CREATE TABLE (without NOT NULL)
  std::string column;      // the column an INSERT of the exact amount names
  std::string value;       // what stands in VALUES for the ? of the Money cell
  std::string scaled;      // an expression reading the Money cell back (with the alias given)
  // Statements that turn a column of that name holding Money cells (schema version 1) into
  // this form, keeping every digit.
  std::vector<std::string> migration;
};

// What one database spells its own way in the data tier's SQL, written once per provider as a
// table of values (Connection::SqlDialect); the seam's dialect calls below read it.
struct Dialect {
  // How the engine reads SQL text: its comments, quotes and words (SqlScanner).
  SqlSyntax syntax;
  // The spelling of each column type in a table definition (for money, the type of the exact
  // integer the money form keeps, where it keeps one).
  std::string_view integer, real, text, date, money;
  // A query yielding the names of the database's tables (none of its own), one a row.
  std::string_view table_names;
  // A query yielding the database's clock in the Date text form, truncated to the second.
  std::string_view clock;
  // Whether the database keeps sequences (Connection::HasSequences).
  bool sequences;
  // The parts of MoneySql as templates: {table} stands for the table, {column} for the money
  // column, {qualified} for the column with the caller's alias ("a.FAmount").
  struct MoneyForm {
    std::string_view definition, column, value, scaled;
    std::vector<std::string_view> migration;
  } money_form;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one statement with `params` bound to its `?` placeholders in order, reading any rows
  // it yields to the end so that every error surfaces. Returns the number of rows changed.
  virtual std::int64_t Execute(std::string_view sql, std::span<const Value> params = {}) = 0;
  // As Execute, for a statement whose failure fails the whole transaction it runs in (its
  // caller then gives the transaction up): inside a transaction, a failing Write may leave the
  // transaction unusable instead of as it was before the statement (on a server database
  // every later statement of it is then refused and its Commit fails). This spares a server
  // database a subtransaction per statement, which grows costlier with every one a
  // transaction holds.
  virtual std::int64_t Write(std::string_view sql, std::span<const Value> params = {}) = 0;
  // Runs one read-only statement and returns all its rows; a statement that would write is
  // refused (Error::Kind::kRefused) before it runs.
  virtual Rows Query(std::string_view sql, std::span<const Value> params = {}) = 0;
  // Query with each row handed to `sink` as it is read, so that no copy of the whole result
  // is made on the way. What `sink` throws ends the query and passes on. A provider without
  // a cursor of its own reads the rows first (this default).
  virtual void QueryInto(std::string_view sql, std::span<const Value> params, RowSink& sink) {
    Rows rows = Query(sql, params);
    sink.Columns(rows.columns);
    std::vector<ValueView> row(rows.columns.size());
    for (std::size_t r = 0; r < rows.RowCount(); ++r) {
      for (std::size_t c = 0; c < row.size(); ++c)
        row[c] = std::visit([](const auto& v) -> ValueView { return v; }, rows.At(r, c));
      sink.Row(row);
    }
  }
  // Whether `sql` (one statement) only reads. Throws for a text Execute would refuse.
  virtual bool IsReadOnly(std::string_view sql) = 0;
  // Runs one statement only to learn whether the database accepts it, and leaves nothing of
  // it behind: it runs read-only, in a transaction (a savepoint inside an open one) that is
  // always rolled back, so that no row, object, setting or lock it made outlives it, and it
  // is stopped when it runs longer than `limit`. Throws Error(kRefused) for a statement that
  // would write, reach another session, or has nothing to select; Error(kTimeout) when
  // stopped; any other Error when the database does not accept it.
  virtual void Check(std::string_view sql, std::chrono::milliseconds limit) = 0;
  // The tables a check may read (any case), where the provider itself decides what a check
  // reaches (SQLite's authorizer; until this is called, none). A server database decides it by
  // the privileges of the login checks run as, and ignores this.
  virtual void LimitChecksTo(std::span<const std::string_view> tables) { (void)tables; }

  // Begin starts a transaction that reads; BeginWrite one that holds the write lock from its
  // start, so that two writers never both read and then wait for each other to write.
  // REQUIRES: !InTransaction().
  virtual void Begin() = 0;
  virtual void BeginWrite() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  // False also when the database ended the transaction by itself after an error.
  virtual bool InTransaction() const = 0;
  // Holds the lock `name` until the open transaction ends, waiting while another transaction,
  // of this process or any other, holds it: for work that concurrent writers must do one after
  // the other although no row they could lock stays in place (creating the schema, deleting a
  // header to write it again). What the transaction reads after the lock includes everything
  // the previous holder committed. Where the write lock of BeginWrite already keeps writers
  // apart, this costs nothing. Throws Error when the database gives up waiting.
  // REQUIRES: InTransaction(), begun with BeginWrite.
  virtual void LockUntilEnd(std::string_view name) = 0;
  // The time by which the work of the open (or next) transaction must end: a statement running
  // past it is stopped, none starts after it, and waiting for the write lock ends at it
  // (Error::Kind::kTimeout). time_point::max() for none; the transaction's end clears it.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  // Whether the connection is as it was when it opened: no transaction open and the settings
  // it pins unchanged. The pool hands out only connections in this state.
  virtual bool InKnownState() const = 0;

  // Sequences, where the database keeps them: counters that move atomically outside every
  // transaction and never go back, so that concurrent writers draw values without waiting for
  // each other's transactions. Without them (HasSequences() false) the two calls below throw.
  bool HasSequences() const { return SqlDialect().sequences; }
  // Creates sequence `name` whose first value is `start`. REQUIRES: `name` a plain SQL name.
  virtual void CreateSequence(std::string_view name, std::int64_t start) = 0;
  // The next value of sequence `name` that `table` does not hold in its integer column
  // `column`, as this connection sees the table (its own transaction's rows included); values
  // passed over are not given out again. REQUIRES: plain SQL names, not caller text.
  // The value is held (see HoldIdentifier) until the transaction ends, and one that another
  // transaction holds is passed over too, so that no value is given out while an uncommitted
  // row of another transaction stands under it.
  virtual std::int64_t NextUnused(std::string_view name, std::string_view table,
                                  std::string_view column) = 0;
  // Holds identifier `id` of `table` until the transaction ends, waiting while another
  // transaction holds it: taken before a row is inserted under an identifier, so that
  // NextUnused of other transactions passes over it while the row is uncommitted. Where writers
  // take turns (no sequences), nothing. It may be taken together with the next statement (in
  // its round trip); it is taken before that statement runs.
  // REQUIRES: InTransaction().
  virtual void HoldIdentifier(std::string_view table, std::int64_t id) = 0;

  // The provider's table of SQL spellings; the calls below are answered from it.
  virtual const Dialect& SqlDialect() const = 0;
  // The names of the tables of the database (none of the database's own).
  std::vector<std::string> TableNames();
  // The database's clock, in the Date text form.
  std::string CurrentTimestamp();
  // The provider's spelling of a column type in a table definition (for kMoney, the type of
  // the exact integer a MoneySql keeps, where it keeps one).
  std::string_view TypeName(ColumnType type) const;
  // The form of money column `column` of `table`; `alias` qualifies `scaled` ("a" for
  // "a.FAmount"; empty for none).
  MoneySql Money(std::string_view table, std::string_view column, std::string_view alias) const;
  // A short name of the database for messages ("SQLite database 'demo.db'").
  virtual const std::string& Description() const = 0;
};

}  // namespace datatier::db
