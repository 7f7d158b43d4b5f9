// Rows of the schema's tables between records, recordsets and SQL: the one insert path and the
// one select path that every store uses, so that a key or column name never enters SQL text
// unchecked.
//
// Thread safety: as the connection and the objects passed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatier/db/connection.h"
#include "datatier/schema/schema.h"
#include "platform/ado/recordset.h"
#include "records/records.h"

namespace datatier {

// A record's keys (as the record gave them) with their values (records::Fields).
using RecordValues = std::vector<records::Field>;

// The record in `argument` (an object, through BYREF); throws naming `what` for Nothing or a
// value that is not a KeyedRecord.
com::ComPtr<_KeyedRecord> RecordArgument(const VARIANT& argument, std::string_view what);

// Inserts one row into `table` from `values`: every key names a column of the table (compared
// case-insensitively), and converts to its type (values.h). A key naming no column is an
// error rather than a value silently dropped; so is a column named by two keys, and a record
// without a value for the table's integer key, for which the database would make one up.
// `failing` says what a failing insert leaves of the transaction it runs in: only itself
// undone (db::Connection::Execute), for a caller that goes on in it, or possibly the whole
// transaction unusable (db::Connection::Write), which is cheaper on a server database.
enum class Failing { kUndoesItself, kFailsTheTransaction };
void InsertRow(db::Connection& connection, const schema::TableSpec& table,
               const RecordValues& values, Failing failing);

// The INSERT of one row of `table` into `columns` (compared case-insensitively), one `?` per
// column in order: a money column takes its Money cell (db::MoneySql).
std::string InsertSql(const db::Connection& connection, const schema::TableSpec& table,
                      const std::vector<std::string_view>& columns);

// The query of the table's columns under alias `a` (a money column as its Money cell), rows
// matching `filter` (SQL text, which may use the alias; empty for all), in the order of
// `order_by` (a column name, possibly qualified by the alias; empty for the table's key). The
// filter is the caller's to write: it may read anything, but the whole stays one read-only
// statement (Connection::Query refuses anything else).
std::string SelectText(const db::Connection& connection, const schema::TableSpec& table,
                       std::u16string_view filter, std::u16string_view order_by);
// Its rows, read whole (for callers that want them all at once rather than a recordset).
db::Rows SelectRows(db::Connection& connection, const schema::TableSpec& table,
                    std::u16string_view filter, std::u16string_view order_by);

// Takes the lock of template `id` until the transaction ends. Whatever deletes a stored
// template's rows (a re-save before it writes them again, the template delete) takes it first,
// so that such work on one template takes turns: without it, work waiting on another's delete
// finds the rows gone, and then clashes with, or half deletes, what the other wrote again.
// REQUIRES: a write transaction is open on `connection`.
void LockTemplate(db::Connection& connection, std::int64_t id);

// Throws unless `name` is an SQL name, possibly qualified ("FID", "a.FID").
void CheckColumnName(std::u16string_view name, std::string_view what);

// An optional text argument: missing, Empty and Null give the empty text.
std::u16string OptionalText(const VARIANT& argument);

// The rows of `table` (SelectText) as a recordset, read on a connection for `connect_string`.
com::ComPtr<_Recordset> QueryTable(std::u16string_view connect_string, std::string_view table,
                                   const VARIANT& filter, std::u16string_view order_by);

// The rows of the read-only `sql` as a recordset with the columns' natural types, filled from
// the cursor as they are read; it needs nothing of the connection once made.
com::ComPtr<_Recordset> QueryRecordset(db::Connection& connection, std::string_view sql,
                                       std::span<const db::Value> params = {});

}  // namespace datatier
