/*
 * Translates between libpq's text-format results and Values. ReadRows describes the columns, then
 * reads the cells through ReadCell, which picks a conversion by the column's type OID. TextOf goes
 * the other way and builds the C strings that libpq sends.
 */
#include "datatier/db/postgres_cells.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace datatier::db {
namespace {

// Type OIDs of the server's built-in types (stable since their introduction).
enum : Oid {
  kBoolOid = 16,
  kNameOid = 19,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kTextOid = 25,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kBpcharOid = 1042,
  kVarcharOid = 1043,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
  kNumericOid = 1700,
};

// Numeric falls to kOther, because its cells may come back from ReadCell as integers or as text.
ColumnType TypeOf(Oid type) {
  switch (type) {
    case kBoolOid:
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      return ColumnType::kInteger;
    case kFloat4Oid:
    case kFloat8Oid:
      return ColumnType::kReal;
    case kTextOid:
    case kVarcharOid:
    case kBpcharOid:
    case kNameOid:
      return ColumnType::kText;
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid:
      return ColumnType::kDate;
    default:
      return ColumnType::kOther;
  }
}

// The whole text must be consumed: "12" gives 12, while "12.5", an empty text or a value beyond 64
// bits gives nullopt.
std::optional<std::int64_t> IntegerText(std::string_view text) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

Value ReadCell(const PGresult* r, int row, int column) {
  // Tested first because PQgetvalue returns an empty string for NULL, just as for an empty text.
  if (PQgetisnull(r, row, column)) return std::monostate{};
  std::string_view text(PQgetvalue(r, row, column),
                        static_cast<std::size_t>(PQgetlength(r, row, column)));
  switch (PQftype(r, column)) {
    case kBoolOid:
      return std::int64_t{text == "t" ? 1 : 0};
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
      if (auto n = IntegerText(text)) return *n;
      break;
    case kFloat4Oid:
    case kFloat8Oid:
      return std::strtod(std::string(text).c_str(), nullptr);
    case kNumericOid:
      // Aggregates over integers (sum, avg) come back as numeric: whole values stay exact.
      if (auto n = IntegerText(text)) return *n;
      // A decimal point keeps the value as text even when the fraction is zero, as in "3.00", so
      // no digits are lost to a double.
      return std::string(text);
    // A plain date has ten characters and passes whole; "2024-05-01 10:20:30.5+02" becomes
    // "2024-05-01 10:20:30", without fraction or offset.
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid:
      // ISO style: "YYYY-MM-DD HH:MM:SS[.ffffff][+zz]" keeps its first 19 characters.
      return std::string(text.substr(0, std::min<std::size_t>(text.size(), 19)));
    default:
      break;
  }
  return std::string(text);
}

}  // namespace

Rows ReadRows(const PGresult* r) {
  Rows rows;
  int columns = PQnfields(r);
  int count = PQntuples(r);
  for (int c = 0; c < columns; ++c) {
    const char* name = PQfname(r, c);
    rows.columns.push_back({name ? name : "", TypeOf(PQftype(r, c))});
  }
  // Cells lie row by row: with 3 columns, row 2, column 1 is at index 2 * 3 + 1 = 7.
  rows.cells.reserve(static_cast<std::size_t>(columns) * static_cast<std::size_t>(count));
  for (int row = 0; row < count; ++row)
    for (int c = 0; c < columns; ++c) rows.cells.push_back(ReadCell(r, row, c));
  return rows;
}

Parameters TextOf(std::span<const Value> params) {
  // Storage gets its full size up front: growing it later could move short strings, whose
  // characters may lie inside the string object, and leave the pointers in values dangling.
  Parameters p{std::vector<std::string>(params.size()),
               std::vector<const char*>(params.size(), nullptr)};
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Value& v = params[i];
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      p.storage[i] = std::to_string(*n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      char buffer[32];
      // Writes the shortest text that reads back as the same double, so 0.1 is sent as "0.1".
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
      p.storage[i].assign(buffer, ec == std::errc() ? end : buffer);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      p.storage[i] = *t;
    } else {
      continue;  // NULL
    }
    p.values[i] = p.storage[i].c_str();
  }
  return p;
}

}  // namespace datatier::db
