/*
 * Holds one static description of the tables and turns it into SQL. Ensure reads the version a
 * database has reached, then either creates each described table in one go or runs the migrations
 * above that version, recording what it did, inside a single transaction. The lookups (FindTable,
 * FindAnyColumn, ConstraintColumns and the rest) read the same description, which is built on
 * first use and not changed afterwards. A change to the description therefore reaches new
 * databases by itself, while existing ones need a migration and a higher kCurrentVersion.
 */
#include "datatier/schema/schema.h"

#include <algorithm>
#include <cassert>
#include <string>

#include "datatier/db/connection_string.h"

namespace datatier::schema {
namespace {

using db::ColumnType;
using db::SameName;
constexpr ColumnType kInt = ColumnType::kInteger;
constexpr ColumnType kText = ColumnType::kText;
constexpr ColumnType kDate = ColumnType::kDate;
constexpr ColumnType kMoney = ColumnType::kMoney;
constexpr bool kNotNull = true;

// Order matters here: CreateNewest creates the tables as listed, so a table named in a FOREIGN KEY
// stands before the one that refers to it (ItemClass before Item, Account before
// AccountItemClass). In each entry the last three lists are the unique sets, the further indexes
// and the raw constraints.
std::vector<TableSpec> Describe() {
  return {
      {kTemplateClasses,
       "FID",
       {{"FID", kInt, kNotNull}, {"FNumber", kText, kNotNull}, {"FName", kText, kNotNull}},
       {{"FNumber"}},
       {},
       {}},
      {kTemplates,
       "FID",
       {{"FID", kInt, kNotNull},
        {"FParentID", kInt, kNotNull},
        {"FNumber", kText, kNotNull},
        {"FName", kText, kNotNull},
        {"FDate", kDate},
        {"FVoucherID", kInt},
        {"FBillerID", kInt}},
       {{"FParentID", "FNumber"}, {"FParentID", "FName"}},
       {},
       {}},
      {kEntries,
       "FID",
       {{"FID", kInt, kNotNull},
        {"FParentID", kInt, kNotNull},
        {"FEntryID", kInt},
        {"FExplanation", kText},
        {"FAccountID", kInt},
        {"FDC", kInt},
        {"FAmount", kMoney},
        {"FAmountExp", kText},
        {"FCurrencyID", kInt},
        {"FItemClassID", kInt}},
       {},
       {{"FParentID"}},
       {"FOREIGN KEY (FParentID) REFERENCES QXVoucherTpl (FID) ON DELETE CASCADE"}},
      {kVoucherTypes,
       "FVoucherID",
       {{"FVoucherID", kInt, kNotNull}, {"FNumber", kText, kNotNull}, {"FName", kText, kNotNull}},
       {{"FNumber"}},
       {},
       {}},
      {kCurrencies,
       "FCurrencyID",
       {{"FCurrencyID", kInt, kNotNull}, {"FNumber", kText, kNotNull}, {"FName", kText, kNotNull}},
       {{"FNumber"}},
       {},
       {}},
      {kAccounts,
       "FAccountID",
       {{"FAccountID", kInt, kNotNull},
        {"FNumber", kText, kNotNull},
        {"FName", kText, kNotNull},
        {"FDC", kInt},
        {"FCurrencyID", kInt}},
       {{"FNumber"}},
       {},
       {}},
      {kItemClasses,
       "FItemClassID",
       {{"FItemClassID", kInt, kNotNull}, {"FNumber", kText, kNotNull}, {"FName", kText, kNotNull}},
       {{"FNumber"}},
       {},
       {}},
      {kItems,
       "FItemID",
       {{"FItemID", kInt, kNotNull},
        {"FItemClassID", kInt, kNotNull},
        {"FNumber", kText, kNotNull},
        {"FName", kText, kNotNull}},
       {{"FItemClassID", "FNumber"}},
       {},
       {"FOREIGN KEY (FItemClassID) REFERENCES ItemClass (FItemClassID)"}},
      {kAccountItemClasses,
       "",
       {{"FAccountID", kInt, kNotNull}, {"FItemClassID", kInt, kNotNull}},
       {},
       {},
       {"PRIMARY KEY (FAccountID, FItemClassID)",
        "FOREIGN KEY (FAccountID) REFERENCES Account (FAccountID) ON DELETE CASCADE",
        "FOREIGN KEY (FItemClassID) REFERENCES ItemClass (FItemClassID)"}},
      {kClassLinks, "FID", {{"FID", kInt, kNotNull}, {"FItemClassID", kInt, kNotNull}}, {}, {}, {}},
      {kTransTables,
       "FID",
       {{"FID", kInt, kNotNull}, {"FName", kText}, {"FTableName", kText}, {"FFilter", kText}},
       {},
       {},
       {}},
      {kIdCounters,
       "",
       {{"FTableName", kText, kNotNull}, {"FLastID", kInt, kNotNull}},
       {},
       {},
       {"PRIMARY KEY (FTableName)"}},
      {kSchemaVersion,
       "FVersion",
       {{"FVersion", kInt, kNotNull}, {"FDescription", kText}, {"FAppliedAt", kDate}},
       {},
       {},
       {}},
  };
}

std::string Join(const std::vector<std::string_view>& names, std::string_view separator) {
  std::string text;
  for (std::string_view n : names) {
    if (!text.empty()) text += separator;
    text += n;
  }
  return text;
}

// Builds one statement with one part per line: columns first, then unique sets, then the raw
// constraints. For Item that ends in UNIQUE (FItemClassID, FNumber) followed by the foreign key to
// ItemClass.
std::string CreateTableSql(const TableSpec& table, const db::Connection& connection) {
  std::string sql = "CREATE TABLE " + std::string(table.name) + " (";
  bool first = true;
  auto add = [&](const std::string& part) {
    sql += first ? "\n  " : ",\n  ";
    sql += part;
    first = false;
  };
  for (const ColumnSpec& c : table.columns) {
    // The connection supplies the whole definition of a money column, so the code below that
    // appends NOT NULL and PRIMARY KEY is passed over. A money column marked not_null would lose
    // that mark, hence the assert.
    if (c.type == ColumnType::kMoney) {
      assert(!c.not_null && "money columns may hold Null");
      add(connection.Money(table.name, c.name, "").definition);
      continue;
    }
    std::string part = std::string(c.name) + " " + std::string(connection.TypeName(c.type));
    if (c.not_null) part += " NOT NULL";
    // A table with an empty id_column matches no column here and declares its composite or text
    // key among its constraints instead.
    if (c.name == table.id_column) part += " PRIMARY KEY";
    add(part);
  }
  // The constraint gets no name of its own, so the database picks one; ConstraintColumns relies on
  // that when it maps an error back to columns.
  for (const auto& columns : table.unique) add("UNIQUE (" + Join(columns, ", ") + ")");
  for (std::string_view constraint : table.constraints) add(std::string(constraint));
  return sql + "\n)";
}

// The name joins table and columns, as in QXVoucherTplEntry_FParentID, so two indexes on different
// column sets of a table get different names.
std::string CreateIndexSql(const TableSpec& table, const std::vector<std::string_view>& columns) {
  return "CREATE INDEX " + std::string(table.name) + "_" + Join(columns, "_") + " ON " +
         std::string(table.name) + " (" + Join(columns, ", ") + ")";
}

// Declared ahead because IssueFromSequences uses it before its definition below.
bool HasTable(const std::vector<std::string>& names, std::string_view table);

// Migrations after version 1, each bringing a database from version - 1 to version. An empty
// database skips them all: it is created at kCurrentVersion directly.
struct Migration {
  int version;
  std::string_view description;
  void (*apply)(db::Connection&);
};
// Version 1 kept amounts as integers scaled by 10,000, which SQL saw as they were: a filter
// `FAmount > 100` compared with 0.01. They become currency units to SQL, every digit kept.
void AmountsInCurrencyUnits(db::Connection& connection) {
  // The description in use is today's, not that of version 2, so a money column added by a later
  // migration would be visited here too, before it exists.
  for (const TableSpec& table : Tables())
    for (const ColumnSpec& column : table.columns)
      if (column.type == ColumnType::kMoney)
        for (const std::string& statement : connection.Money(table.name, column.name, "").migration)
          connection.Execute(statement);
}

// Version 3: on a database with sequences, identifiers come from one sequence per table,
// which concurrent savers draw from without a transaction of their own on a shared counter
// row. Each starts above both the table's largest identifier and the last one its counter
// issued, so that no identifier once given out comes again.
void IssueFromSequences(db::Connection& connection) {
  // Returning without work still counts as success: Ensure records version 3, and the migration is
  // not tried again on this database.
  if (!connection.HasSequences()) return;
  const std::vector<std::string> present = connection.TableNames();
  for (const TableSpec& table : Tables()) {
    // A table of a later version is not there yet: its own migration gives it its sequence.
    if (!IssuesIdentifiers(table) || !HasTable(present, table.name)) continue;
    db::Value name[] = {std::string(table.name)};
    // Two scalar subqueries give exactly one row even when the table is empty or has no counter
    // row; the missing value then comes back as Null.
    db::Rows last = connection.Query(
        "SELECT (SELECT max(" + std::string(table.id_column) + ") FROM " + std::string(table.name) +
            "), (SELECT FLastID FROM QXIdCounter WHERE FTableName = ?)",
        name);
    // Null cells are not integers and are passed over. With a largest identifier of 40 and a
    // counter at 57, start goes from 1 to 41 to 58; with both Null it stays 1.
    std::int64_t start = 1;
    for (const db::Value& v : last.cells)
      if (const auto* n = std::get_if<std::int64_t>(&v)) start = std::max(start, *n + 1);
    connection.CreateSequence(IdSequence(table), start);
  }
}

// Version 4: the voucher types that a template's FVoucherID names, so that people choose a
// type by its name. The table starts empty on a database that had none.
void AddVoucherTypes(db::Connection& connection) {
  const TableSpec& table = Table(kVoucherTypes);
  connection.Execute(CreateTableSql(table, connection));
  for (const auto& columns : table.indexes) connection.Execute(CreateIndexSql(table, columns));
  // Version 3 passed over this table because it was absent, so the sequence is created here for
  // the first time, and 1 is free because the table is new.
  if (connection.HasSequences()) connection.CreateSequence(IdSequence(table), 1);
}

// Keep the list in ascending order, since Ensure applies it front to back, and let its last
// version equal kCurrentVersion. If it ended lower, a migrated database would never compare as
// current.
const std::vector<Migration>& Migrations() {
  static const std::vector<Migration> migrations = {
      {2, "amounts in currency units", &AmountsInCurrencyUnits},
      {3, "identifiers from sequences", &IssueFromSequences},
      {4, "voucher types", &AddVoucherTypes},
  };
  return migrations;
}

void CreateNewest(db::Connection& connection) {
  for (const TableSpec& table : Tables()) {
    connection.Execute(CreateTableSql(table, connection));
    for (const auto& columns : table.indexes) connection.Execute(CreateIndexSql(table, columns));
  }
  if (connection.HasSequences())
    for (const TableSpec& table : Tables())
      if (IssuesIdentifiers(table)) connection.CreateSequence(IdSequence(table), 1);
}

// Adds a row rather than updating one, so the current version is the largest FVersion. As that
// column is the primary key, recording the same version twice fails.
void RecordVersion(db::Connection& connection, int version, std::string_view description) {
  db::Value params[] = {std::int64_t{version}, std::string(description),
                        connection.CurrentTimestamp()};
  connection.Execute(
      "INSERT INTO QXSchemaVersion (FVersion, FDescription, FAppliedAt) VALUES (?, ?, ?)", params);
}

bool HasTable(const std::vector<std::string>& names, std::string_view table) {
  for (const std::string& n : names)
    if (SameName(n, table)) return true;
  return false;
}

// The version, or -1 for a database that holds tables of someone else.
int ReadVersion(db::Connection& connection) {
  std::vector<std::string> names = connection.TableNames();
  if (names.empty()) return 0;
  if (!HasTable(names, kSchemaVersion)) return -1;
  db::Rows rows = connection.Query("SELECT max(FVersion) FROM QXSchemaVersion");
  // max over an empty table still returns one row, holding Null, so the cell exists and the result
  // falls back to 0.
  const auto* version = std::get_if<std::int64_t>(&rows.At(0, 0));
  return version ? static_cast<int>(*version) : 0;
}

}  // namespace

// The first table in description order that has the column wins. The pointer leads into the static
// description and stays valid.
const ColumnSpec* FindAnyColumn(std::string_view name) {
  for (const TableSpec& table : Tables())
    if (const ColumnSpec* column = table.FindColumn(name)) return column;
  return nullptr;
}

const ColumnSpec* TableSpec::FindColumn(std::string_view column) const {
  for (const ColumnSpec& c : columns)
    if (SameName(c.name, column)) return &c;
  return nullptr;
}

// Built once, on the first call, and the language makes that initialisation safe between threads.
// Callers keep pointers and references into it, so it must stay unmodified.
const std::vector<TableSpec>& Tables() {
  static const std::vector<TableSpec> tables = Describe();
  return tables;
}

std::vector<std::string_view> ConstraintColumns(const TableSpec& table,
                                                std::string_view constraint) {
  // Tries both spellings for one column set: the name the caller built, and the list with the
  // table before each column, joined by a comma and a space.
  auto matches = [&](const std::vector<std::string_view>& columns, const std::string& named) {
    std::string listed;
    for (std::string_view column : columns)
      listed += (listed.empty() ? "" : ", ") + std::string(table.name) + "." + std::string(column);
    return SameName(constraint, named) || SameName(constraint, listed);
  };
  // Without the check for an empty id_column, AccountItemClass_pkey would match and return a
  // single empty column name.
  if (!table.id_column.empty() && matches({table.id_column}, std::string(table.name) + "_pkey"))
    return {table.id_column};
  for (const std::vector<std::string_view>& columns : table.unique) {
    // For the first unique set of QXVoucherTpl this grows to QXVoucherTpl_FParentID_FNumber, and
    // _key is added for the comparison.
    std::string named(table.name);
    for (std::string_view column : columns) named += "_" + std::string(column);
    if (matches(columns, named + "_key")) return columns;
  }
  return {};
}

std::span<const std::string_view> TableNames() {
  // The views refer to string literals and the vector is static, so the returned span does not
  // dangle.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const TableSpec& t : Tables()) all.push_back(t.name);
    return all;
  }();
  return names;
}

const TableSpec* FindTable(std::string_view name) {
  for (const TableSpec& t : Tables())
    if (SameName(t.name, name)) return &t;
  return nullptr;
}

const TableSpec& Table(std::string_view name) {
  const TableSpec* table = FindTable(name);
  assert(table && "a table of the schema");
  // Covers builds with NDEBUG, where the assert vanishes and the dereference below would otherwise
  // meet a null pointer.
  if (!table)
    throw db::Error(db::Error::Kind::kDatabase, "no table " + std::string(name) + " in the schema");
  return *table;
}

bool IssuesIdentifiers(const TableSpec& table) {
  return !table.id_column.empty() && table.name != kSchemaVersion;
}

std::string IdSequence(const TableSpec& table) {
  return "QXId_" + std::string(table.name);
}

// Turns the -1 for a database with foreign tables into 0, so a caller cannot tell it from an empty
// one; Ensure calls ReadVersion directly to keep the difference.
int Version(db::Connection& connection) {
  return std::max(ReadVersion(connection), 0);
}

void Ensure(db::Connection& connection) {
  // A current database is left here without a transaction or a lock. Any other answer may be out
  // of date by the time the lock is held, so it is not kept.
  if (ReadVersion(connection) == kCurrentVersion) return;
  connection.BeginWrite();
  try {
    // Clients meeting a new database at once would each find it empty and create the tables
    // side by side; the lock lets one create them while the others wait and then find them.
    connection.LockUntilEnd(kSchemaVersion);
    int version = ReadVersion(connection);  // again, now that no one else can change it
    // Both refusals are thrown inside the try block, so the handler below ends the transaction
    // before the caller sees the error.
    if (version < 0)
      throw db::Error(db::Error::Kind::kDatabase,
                      connection.Description() + " holds tables but no " +
                          std::string(kSchemaVersion) +
                          " table: it was not made by this data tier, and is left untouched");
    if (version > kCurrentVersion)
      throw db::Error(db::Error::Kind::kDatabase,
                      connection.Description() + " has schema version " + std::to_string(version) +
                          ", newer than this data tier's " + std::to_string(kCurrentVersion));
    if (version == 0) {
      CreateNewest(connection);
      // One row with kCurrentVersion is enough, because ReadVersion takes the largest; the
      // migrations are then passed over on later calls.
      RecordVersion(connection, kCurrentVersion, "created");
    } else {
      for (const Migration& m : Migrations()) {
        // A database at version 2 skips the first entry, then runs 3 and 4, each followed by its
        // own row.
        if (m.version <= version) continue;
        m.apply(connection);
        RecordVersion(connection, m.version, m.description);
      }
    }
    // A single commit covers the whole run, so a failure in version 4 also gives up version 3 from
    // the same call, and the next Ensure starts again from the old version.
    connection.Commit();
  } catch (...) {
    connection.Rollback();
    throw;
  }
}

}  // namespace datatier::schema
