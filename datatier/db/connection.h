// The database seam: everything the data tier asks of a database, and nothing that belongs to
// one database in particular. Code above this seam speaks portable SQL with `?` placeholders
// and receives plain cells; a provider (SQLite now, a server database later) implements
// Connection.
//
// Cells keep the database's own representation, normalised to four C++ types. Two column
// types carry an agreed text or scale so that the layer above can give them their natural
// platform types:
//   Date   text "YYYY-MM-DD HH:MM:SS" (or "YYYY-MM-DD")
//   Money  an integer scaled by 10,000, so money never passes through binary floating point
//
// Every statement that passes through Execute or Query is exactly one statement: a text with
// a second statement after the first is refused before anything runs. Neither may start or
// end a transaction, attach another database or change a connection setting, because the
// connection's transaction and settings belong to the data tier (its pool and the transaction
// it is enlisted in), not to whoever wrote the SQL.
//
// Thread safety: a Connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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
    kDatabase,       // any other failure reported by the database
  };
  Error(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

class Connection {
 public:
  virtual ~Connection() = default;

  // Runs one statement with `params` bound to its `?` placeholders in order, reading any rows
  // it yields to the end so that every error surfaces. Returns the number of rows changed.
  virtual std::int64_t Execute(std::string_view sql, std::span<const Value> params = {}) = 0;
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

  // Begin starts a transaction that reads; BeginWrite one that holds the write lock from its
  // start, so that two writers never both read and then wait for each other to write.
  // REQUIRES: !InTransaction().
  virtual void Begin() = 0;
  virtual void BeginWrite() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  // False also when the database ended the transaction by itself after an error.
  virtual bool InTransaction() const = 0;

  // The names of the tables of the database (none of the database's own).
  virtual std::vector<std::string> TableNames() = 0;
  // The database's clock, in the Date text form.
  virtual std::string CurrentTimestamp() = 0;
  // The provider's spelling of a column type in a table definition.
  virtual std::string_view TypeName(ColumnType type) const = 0;
  // A short name of the database for messages ("SQLite database 'demo.db'").
  virtual const std::string& Description() const = 0;
};

}  // namespace datatier::db
