// The readable and the delimited forms of a call's outcome: recordsets and vectors of records
// as tables, a record as a two-column table of keys and values, a plain value as one line.
//   table  columns aligned by display width, a rule under the header, a row count after; the
//          by-reference parameters as "name = value" lines; every control character escaped
//   csv    RFC 4180, header first, Null as an empty field
//   tsv    tab-separated, header first, \\ \t \r \n escaped, Null as an empty field
// csv and tsv hold nothing but the result's table (a plain value alone, no "OK"), so that a
// script reads them as they are; by-reference parameters go to the diagnostic stream then.
// Delimited output keeps stored text as it is, except on a terminal, where control characters
// are escaped too.
//
// Tables are written in two passes over the result (the recordset is rewound, the vector read
// by index): the first measures the columns, the second writes the rows, so a long result is
// never copied into memory. Delimited output needs no first pass.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tools/parvolin/arguments.h"

namespace client {

enum class Format { kTable, kJson, kCsv, kTsv };
// "table", "json", "csv", "tsv"; UsageError naming the choices otherwise.
Format ParseFormat(std::string_view name);

struct TableStyle {
  Format format = Format::kTable;  // kJson is not a table: see tools/callkit/json_output.h
  bool terminal = false;           // the output is a terminal: escape delimited text too
};

// Rows in one of the table forms. For kTable, Measure every row, then write.
class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header, TableStyle style = {});
  void Measure(const std::vector<std::string>& row);
  void WriteHeader(std::ostream& out) const;
  void WriteRow(std::ostream& out, const std::vector<std::string>& row) const;
  // Whether rows must be measured before they are written.
  bool Aligned() const { return style_.format == Format::kTable; }

 private:
  std::string Field(const std::string& cell) const;

  std::vector<std::string> header_;
  std::vector<std::size_t> widths_;
  TableStyle style_;
};

// A value as a cell of `style`: Null reads as NULL in a table; a delimited form has no word for
// it but the empty field.
std::string Cell(const VARIANT& value, const TableStyle& style);

// `rows` in one of the table forms, with a row count after it in the table form.
void WriteRows(std::ostream& out, const std::vector<std::string>& header,
               const std::vector<std::vector<std::string>>& rows, TableStyle style);

void WriteTableOutcome(std::ostream& out, std::ostream& err, const VARIANT& result, bool has_result,
                       const std::vector<OutValue>& outs, TableStyle style = {});

}  // namespace client
