// Between the platform's VARIANTs and the database's cells, by the column's type:
//
//   column   VARIANT stored from                         cell read back as
//   Integer  any number or numeric text (to a 32-bit     I4 (I8 beyond 32 bits)
//            integer, halves to even)
//   Text     anything with a text form                   BSTR
//   Date     DATE, a number (a DATE serial), or text     DATE
//            "YYYY-MM-DD[ HH:MM:SS]"
//   Money    CY, any number or decimal text, rounded     CY
//            to 4 places half to even, never through
//            binary floating point for CY and text
//   Real     any number or numeric text                  R8
// Empty and Null are stored as NULL, and NULL reads back as Null. A cell that does not have
// its column's form (SQLite lets any cell hold anything) reads back by its own kind.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datatier/db/connection.h"
#include "platform/ado/recordset.h"
#include "platform/com/variant.h"

namespace datatier {

// Throws com::ComError with the conversion's own number (type mismatch, overflow) and a
// description naming `what` (the column) and the value.
db::Value ToCell(const VARIANT& value, db::ColumnType type, std::string_view what);
// The same for column `column` of `table`, named "table.column" (text made only on failure).
db::Value ToCell(const VARIANT& value, db::ColumnType type, std::string_view table,
                 std::string_view column);
com::Variant ToVariant(const db::Value& cell, db::ColumnType type);
// The same conversion, the cell appended to a recordset being built.
void AppendCell(ado::RecordsetBuilder& builder, const db::ValueView& cell, db::ColumnType type);
DataTypeEnum AdoType(db::ColumnType type);

// "YYYY-MM-DD HH:MM:SS", and back (also "YYYY-MM-DD" and a 'T' separator). A fraction of a
// second is dropped (truncated, never rounded up, as the databases' clocks are read), so a DATE
// stored reads back as the same DATE on every database.
std::string DateText(DATE date);
std::optional<DATE> ParseDateText(std::string_view text);

// UTF-8 of the database to a BSTR's text, and back.
std::u16string FromDb(std::string_view utf8);
std::string ToDb(std::u16string_view text);

}  // namespace datatier
