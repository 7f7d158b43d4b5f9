// The data tier's schema, described once: the definitions that create the tables, the insert
// path's map from record keys to columns, and the recordsets' column types all come from
// Tables().
//
// Tables (identifiers are 32-bit integers; money is exact, CY's range and four places, and
// reads in currency units in SQL (db::MoneySql); dates are DATETIME):
//   QXVoucherTplClass   template classes: FID, FNumber, FName
//   QXVoucherTpl        template headers: FID, FParentID (the class), FNumber, FName, FDate,
//                       FVoucherID, FBillerID; FNumber and FName unique within a class
//   QXVoucherTplEntry   template entries: FID, FParentID (the header; deleting the header
//                       deletes them), FEntryID (line number), FExplanation (summary),
//                       FAccountID, FDC (1 debit, 0 credit), FAmount (a fixed amount),
//                       FAmountExp (an amount expression), FCurrencyID, FItemClassID
//   VoucherType         the types of voucher a template makes: FVoucherID, FNumber, FName
//   Currency            FCurrencyID, FNumber, FName
//   Account             FAccountID, FNumber, FName, FDC (normal side), FCurrencyID
//   ItemClass           FItemClassID, FNumber, FName
//   Item                FItemID, FItemClassID, FNumber, FName
//   AccountItemClass    the item classes an account carries: FAccountID, FItemClassID
//   QXItemClassLink     item-class assignments: FID, FItemClassID
//   qxtranstables       transfer tables and their filter options: FID, FName, FTableName,
//                       FFilter
//   QXIdCounter         the last identifier issued per table, on a database without sequences
//   QXSchemaVersion     one row per schema version applied
//
// On a database with sequences (db::Connection::HasSequences), each table that identifiers
// are issued for has one, IdSequence(table), instead of its counter row.
//
// Versions: an empty database gets the newest tables and every version recorded; a database
// at an older version is brought up by the migrations after its version, in order; a database
// with tables but no version table, or a newer version, is refused.
//   1  created
//   2  amounts in currency units in SQL (they were integers scaled by 10,000)
//   3  identifiers from sequences, on a database that has them
//   4  the voucher types (VoucherType)
//
// Thread safety: the descriptions are immutable; Ensure is safe against concurrent callers in
// any number of processes (it creates and migrates under a lock the database holds,
// Connection::LockUntilEnd, and looks at the version again once it holds it).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatier/db/connection.h"

namespace datatier::schema {

inline constexpr std::string_view kTemplateClasses = "QXVoucherTplClass";
inline constexpr std::string_view kTemplates = "QXVoucherTpl";
inline constexpr std::string_view kEntries = "QXVoucherTplEntry";
inline constexpr std::string_view kVoucherTypes = "VoucherType";
inline constexpr std::string_view kCurrencies = "Currency";
inline constexpr std::string_view kAccounts = "Account";
inline constexpr std::string_view kItemClasses = "ItemClass";
inline constexpr std::string_view kItems = "Item";
inline constexpr std::string_view kAccountItemClasses = "AccountItemClass";
inline constexpr std::string_view kClassLinks = "QXItemClassLink";
inline constexpr std::string_view kTransTables = "qxtranstables";
inline constexpr std::string_view kIdCounters = "QXIdCounter";
inline constexpr std::string_view kSchemaVersion = "QXSchemaVersion";

inline constexpr int kCurrentVersion = 4;

struct ColumnSpec {
  std::string_view name;
  db::ColumnType type;
  bool not_null = false;
};

struct TableSpec {
  std::string_view name;
  std::string_view id_column;  // the integer primary key; empty for a composite key
  std::vector<ColumnSpec> columns;
  std::vector<std::vector<std::string_view>> unique;   // unique column sets
  std::vector<std::vector<std::string_view>> indexes;  // further indexed column sets
  std::vector<std::string_view> constraints;           // further portable table constraints

  // Case-insensitive, as SQL names are; null when absent.
  const ColumnSpec* FindColumn(std::string_view column) const;
};

const std::vector<TableSpec>& Tables();
// The names of Tables(): the business tables, which are all that a check may read.
std::span<const std::string_view> TableNames();
// Case-insensitive; null when absent.
const TableSpec* FindTable(std::string_view name);
// The column of that name in any table (case-insensitive), for giving result columns the
// schema's spelling and type whatever the database reports (a server may fold names to lower
// case and report money as a plain integer). Every table spells and types a shared name alike.
const ColumnSpec* FindAnyColumn(std::string_view name);
// As FindTable, for the tables the data tier itself uses: absent is a programming error.
const TableSpec& Table(std::string_view name);

// The column set of the unique constraint of `table` that a database names `constraint` in its
// error (db::Error::constraint): PostgreSQL's name of it, as the server names a constraint
// declared without a name ("qxvouchertpl_fparentid_fnumber_key", "qxvouchertpl_pkey"), or
// SQLite's list of its columns ("QXVoucherTpl.FParentID, QXVoucherTpl.FNumber"). Empty when it
// is none of them.
std::vector<std::string_view> ConstraintColumns(const TableSpec& table,
                                                std::string_view constraint);

// Whether identifiers are issued for `table`: it has an integer key and is not the version
// table.
bool IssuesIdentifiers(const TableSpec& table);
// The sequence that issues `table`'s identifiers where the database keeps sequences.
std::string IdSequence(const TableSpec& table);

// The schema version of the database: 0 when it has no version table.
int Version(db::Connection& connection);
// Creates or migrates the schema as described above; a no-op on a current database. Throws
// db::Error saying why a database is refused.
// REQUIRES: no transaction open on `connection`.
void Ensure(db::Connection& connection);

}  // namespace datatier::schema
