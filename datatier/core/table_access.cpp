#include "datatier/core/table_access.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "datatier/core/session.h"
#include "datatier/core/values.h"
#include "platform/com/dispatch.h"

namespace datatier {
namespace {

bool IsNameStart(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || c == u'_';
}
bool IsNameChar(char16_t c) {
  return IsNameStart(c) || (c >= u'0' && c <= u'9');
}

// Letters here are ASCII only, a digit may not come first, and an empty name is refused.
bool IsName(std::u16string_view name) {
  if (name.empty() || !IsNameStart(name.front())) return false;
  for (char16_t c : name)
    if (!IsNameChar(c)) return false;
  return true;
}

std::string ColumnList(const db::Connection& connection, const schema::TableSpec& table) {
  std::string list;
  for (const schema::ColumnSpec& c : table.columns) {
    if (!list.empty()) list += ", ";
    // A money column is read through the connection's scaled expression. The alias added below
    // gives that expression the column's plain name, by which the recordset looks up its type
    // again.
    list += c.type == db::ColumnType::kMoney ? connection.Money(table.name, c.name, "a").scaled
                                             : "a." + std::string(c.name);
    list += " AS " + std::string(c.name);
  }
  return list;
}

// The column `key` names; throws for a key that names none. Keys are ASCII names, compared
// without a copy; anything else names no column.
const schema::ColumnSpec* FindColumnOfKey(const schema::TableSpec& table, std::u16string_view key) {
  char ascii[64];
  // A key longer than the 64-character buffer is treated like a non-ASCII one: it is not looked up
  // and ends in the error below.
  bool plain = key.size() <= sizeof ascii;
  for (std::size_t i = 0; plain && i < key.size(); ++i) {
    if (key[i] == 0 || key[i] >= 0x80)
      plain = false;
    else
      ascii[i] = static_cast<char>(key[i]);
  }
  const schema::ColumnSpec* column =
      plain ? table.FindColumn(std::string_view(ascii, key.size())) : nullptr;
  if (!column)
    throw db::Error(db::Error::Kind::kDatabase, "table " + std::string(table.name) +
                                                    " has no column for the record's key '" +
                                                    ToDb(key) + "'");
  return column;
}

// The INSERT text of one column list of one table in one dialect, made once: a save inserts
// its rows by the dozen with the same few lists. Keys are the columns' schema entries in the
// record's order, so only lists of real columns are kept; a process sees few of them, and past
// kMaxKept (lists in many orders) the text is made for each call instead of kept.
class InsertTexts {
 public:
  const std::string& Find(const db::Connection& connection, const schema::TableSpec& table,
                          const std::vector<const schema::ColumnSpec*>& columns,
                          std::string& made) {
    Key key{&connection.SqlDialect(), &table, columns};
    {
      std::lock_guard lock(mutex_);
      auto found = texts_.find(key);
      if (found != texts_.end()) return found->second;  // a map's entries never move
    }
    std::vector<std::string_view> names;
    names.reserve(columns.size());
    for (const schema::ColumnSpec* c : columns) names.push_back(c->name);
    made = InsertSql(connection, table, names);
    std::lock_guard lock(mutex_);
    if (texts_.size() >= kMaxKept) return made;
    return texts_.emplace(std::move(key), made).first->second;
  }

 private:
  static constexpr std::size_t kMaxKept = 256;
  using Key = std::tuple<const db::Dialect*, const schema::TableSpec*,
                         std::vector<const schema::ColumnSpec*>>;
  std::mutex mutex_;
  std::map<Key, std::string> texts_;
};

InsertTexts& KeptInsertTexts() {
  static InsertTexts* texts = new InsertTexts;  // left to the process's end: no order of teardown
  return *texts;
}

}  // namespace

com::ComPtr<_KeyedRecord> RecordArgument(const VARIANT& argument, std::string_view what) {
  com::ComPtr<_KeyedRecord> record;
  try {
    record = com::ObjectAs<_KeyedRecord>(argument);
  } catch (const com::ComError& e) {
    // Keeps the conversion's error number but replaces its text with one that names the argument.
    throw com::ComError(e.hr(), FromDb(std::string(what) + " is not a KeyedRecord"));
  }
  // Nothing can convert without an error and yield a null pointer, so it is tested separately.
  if (!record) throw com::ComError(CTL_E_OBJECTNOTSET, FromDb(std::string(what) + " is Nothing"));
  return record;
}

void InsertRow(db::Connection& connection, const schema::TableSpec& table,
               const RecordValues& values, Failing failing) {
  std::vector<db::Value> cells;
  cells.reserve(values.size());
  std::vector<const schema::ColumnSpec*> used;
  used.reserve(values.size());
  bool has_key = false;
  std::optional<std::int64_t> identifier;  // the row's, where identifiers are issued for the table
  for (const auto& [key, value] : values) {
    const schema::ColumnSpec* column = FindColumnOfKey(table, key.View());
    for (const schema::ColumnSpec* u : used)
      if (u == column)
        throw db::Error(db::Error::Kind::kDatabase, "the record names column " +
                                                        std::string(table.name) + "." +
                                                        std::string(column->name) + " by two keys");
    used.push_back(column);
    cells.push_back(ToCell(value.Raw(), column->type, table.name, column->name));
    // The database would make up a key of its own, which the caller would never learn.
    if (column->name == table.id_column) {
      if (db::IsNull(cells.back()))
        throw db::Error(
            db::Error::Kind::kDatabase,
            std::string(table.name) + "." + std::string(column->name) + " of the record is empty");
      has_key = true;
      if (const auto* id = std::get_if<std::int64_t>(&cells.back())) identifier = *id;
    }
  }
  if (!table.id_column.empty() && !has_key)
    throw db::Error(db::Error::Kind::kDatabase, "the record for table " + std::string(table.name) +
                                                    " has no key " + std::string(table.id_column));
  std::string made;
  const std::string& sql = KeptInsertTexts().Find(connection, table, used, made);
  // Held until the transaction ends, so that the identifier issuer of another transaction
  // passes over it while this row is uncommitted.
  if (identifier && schema::IssuesIdentifiers(table))
    connection.HoldIdentifier(table.name, *identifier);
  if (failing == Failing::kUndoesItself)
    connection.Execute(sql, cells);
  else
    connection.Write(sql, cells);
}

std::string InsertSql(const db::Connection& connection, const schema::TableSpec& table,
                      const std::vector<std::string_view>& columns) {
  std::string names, values;
  for (std::string_view name : columns) {
    const schema::ColumnSpec* column = table.FindColumn(name);
    if (!column)
      throw db::Error(db::Error::Kind::kDatabase,
                      "table " + std::string(table.name) + " has no column " + std::string(name));
    // Both lists get their comma together and stay aligned: plain columns A and B of table t give
    // "INSERT INTO t (A, B) VALUES (?, ?)".
    if (!names.empty()) names += ", ", values += ", ";
    if (column->type == db::ColumnType::kMoney) {
      // The connection supplies both the column text and the value expression for money, so the
      // two sides agree on how the amount is stored.
      db::MoneySql money = connection.Money(table.name, column->name, "");
      names += money.column;
      values += money.value;
    } else {
      names += column->name;
      values += "?";
    }
  }
  return "INSERT INTO " + std::string(table.name) + " (" + names + ") VALUES (" + values + ")";
}

void CheckColumnName(std::u16string_view name, std::string_view what) {
  // Allows one qualifier at most: "a.FName" passes, "a.b.c" fails because the rest "b.c" still
  // holds a dot, and "FName desc" fails on the blank.
  std::size_t dot = name.find(u'.');
  bool ok = dot == std::u16string_view::npos
                ? IsName(name)
                : IsName(name.substr(0, dot)) && IsName(name.substr(dot + 1));
  if (!ok)
    throw db::Error(db::Error::Kind::kRefused,
                    std::string(what) + " '" + ToDb(name) + "' is not a column name");
}

std::string SelectText(const db::Connection& connection, const schema::TableSpec& table,
                       std::u16string_view filter, std::u16string_view order_by) {
  std::string sql =
      "SELECT " + ColumnList(connection, table) + " FROM " + std::string(table.name) + " a";
  // The filter stands alone on its lines, so that a trailing comment in it cannot swallow
  // the ordering, and in parentheses, so that it stays one condition.
  bool has_filter = filter.find_first_not_of(u" \t\r\n") != std::u16string_view::npos;
  // A filter of nothing but blanks, tabs and line ends adds no WHERE, since empty parentheses
  // would not be valid SQL.
  if (has_filter) sql += " WHERE (\n" + ToDb(filter) + "\n)";
  if (!order_by.empty()) {
    // A column name cannot be bound as a parameter, so it is checked before it becomes part of the
    // text.
    CheckColumnName(order_by, "the identifier field");
    sql += " ORDER BY " + ToDb(order_by);
  } else if (!table.id_column.empty()) {
    // Without a requested ordering the id column gives a stable one. A table that has none is read
    // in whatever order the database chooses.
    sql += " ORDER BY a." + std::string(table.id_column);
  }
  return sql;
}

db::Rows SelectRows(db::Connection& connection, const schema::TableSpec& table,
                    std::u16string_view filter, std::u16string_view order_by) {
  return connection.Query(SelectText(connection, table, filter, order_by));
}

std::u16string OptionalText(const VARIANT& argument) {
  const VARIANT& v = com::Deref(argument);
  // An optional argument left out by the caller arrives as VT_ERROR with DISP_E_PARAMNOTFOUND, and
  // counts as no text just like Empty and Null. Other error values go on to the conversion.
  if (v.vt == VT_EMPTY || v.vt == VT_NULL || (v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND))
    return {};
  return com::ToText(v);
}

com::ComPtr<_Recordset> QueryTable(std::u16string_view connect_string, std::string_view table,
                                   const VARIANT& filter, std::u16string_view order_by) {
  // The filter is converted and the table looked up before RunWork, so a failure in either takes
  // no connection.
  std::u16string filter_text = OptionalText(filter);
  const schema::TableSpec& described = schema::Table(table);
  com::ComPtr<_Recordset> recordset;
  RunWork(connect_string, Access::kRead, [&](db::Connection& connection) {
    // The recordset is finished inside the work, while the connection is still held, and is handed
    // out only after the read transaction has ended.
    recordset =
        QueryRecordset(connection, SelectText(connection, described, filter_text, order_by));
  });
  return recordset;
}

namespace {

// Builds the recordset as the rows arrive: the columns under the schema's spelling and types
// where the schema knows them, each cell converted by its column's type.
class RecordsetSink final : public db::RowSink {
 public:
  // Must run before Row and Finish, because it creates the builder and the types that both rely
  // on.
  void Columns(std::span<const db::Column> columns) override {
    std::vector<ado::Column> described;
    for (const db::Column& c : columns) {
      // Looked up by name alone, not by table, so a result column that shares a schema column's
      // name takes that column's spelling and type. Others keep what the database reports.
      const schema::ColumnSpec* known = schema::FindAnyColumn(c.name);
      types_.push_back(known ? known->type : c.type);
      described.push_back({FromDb(known ? known->name : c.name), AdoType(types_.back())});
    }
    builder_.emplace(std::move(described));
  }
  void Row(std::span<const db::ValueView> cells) override {
    for (std::size_t i = 0; i < cells.size(); ++i) AppendCell(*builder_, cells[i], types_[i]);
    // With no cells the loop appends nothing, so the row is added explicitly to keep the row count
    // right.
    if (cells.empty()) builder_->AddEmptyRow();
  }
  com::ComPtr<_Recordset> Finish() { return builder_->Finish(); }

 private:
  std::vector<db::ColumnType> types_;
  // Optional because the builder needs the columns at construction, and they are known only once
  // the query has started.
  std::optional<ado::RecordsetBuilder> builder_;
};

}  // namespace

com::ComPtr<_Recordset> QueryRecordset(db::Connection& connection, std::string_view sql,
                                       std::span<const db::Value> params) {
  RecordsetSink sink;
  connection.QueryInto(sql, params, sink);
  return sink.Finish();
}

void LockTemplate(db::Connection& connection, std::int64_t id) {
  // The lock's name is the table name, a blank and the id, so callers passing the same id ask for
  // the same lock while other templates stay independent.
  connection.LockUntilEnd(std::string(schema::kTemplates) + " " + std::to_string(id));
}

}  // namespace datatier
