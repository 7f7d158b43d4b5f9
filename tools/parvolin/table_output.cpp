/*
 * Writes a call's result as an aligned table or as csv or tsv. WriteTableOutcome passes the result
 * to WriteValue, which asks ShapeOf what it is and picks the writer for a recordset, a vector, a
 * record or a single value. The table writers share TextTable: its widths grow with Measure and
 * are read by WriteHeader and WriteRow, so an aligned table must have seen its rows before the
 * header goes out. Cell turns a value into text, and Field later escapes or quotes that text for
 * the format.
 */
#include "tools/parvolin/table_output.h"

#include <algorithm>

#include "tools/callkit/records.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/terminal_text.h"

namespace client {
namespace {

constexpr std::string_view kColumnGap = "  ";

// A count of 1 gives "(1 row)"; 0 and 2 give "(0 rows)" and "(2 rows)".
std::string CountLine(std::size_t count, std::string_view singular, std::string_view plural) {
  return "(" + std::to_string(count) + " " + std::string(count == 1 ? singular : plural) + ")";
}

std::vector<std::string> Utf8All(const std::vector<std::u16string>& texts) {
  std::vector<std::string> out;
  for (const std::u16string& t : texts) out.push_back(Utf8(t));
  return out;
}

std::vector<std::string> CellsOf(const std::vector<com::Variant>& values, const TableStyle& style) {
  std::vector<std::string> cells;
  for (const com::Variant& v : values) cells.push_back(Cell(v.Raw(), style));
  return cells;
}

void WriteRecordset(std::ostream& out, _Recordset* recordset, const TableStyle& style) {
  RecordsetCursor cursor(recordset);
  TextTable table(Utf8All(cursor.FieldNames()), style);
  // Counted in the measuring pass alone, which is enough because the count line is written for
  // aligned tables only.
  std::size_t rows = 0;
  if (table.Aligned()) {
    for (; !cursor.AtEnd(); cursor.Next(), ++rows)
      table.Measure(CellsOf(cursor.CurrentRow(), style));
    // Measuring leaves the cursor at the end; without the rewind the writing loop below would find
    // no rows.
    cursor.Rewind();
  }
  table.WriteHeader(out);
  for (; !cursor.AtEnd(); cursor.Next()) table.WriteRow(out, CellsOf(cursor.CurrentRow(), style));
  if (table.Aligned()) out << CountLine(rows, "row", "rows") << '\n';
}

// A vector's columns are the keys of its records in the order first seen; an item that is not
// a record shows in a column of its own, "value".
constexpr std::u16string_view kPlainItemColumn = u"value";

// Gives one cell for each column, in column order. With the columns id and value, the plain item 5
// becomes an empty cell and "5"; a record is asked for each column by its key.
std::vector<std::string> VectorRow(const VARIANT& item, const std::vector<std::u16string>& columns,
                                   const TableStyle& style) {
  ObjectShape shape = ShapeOf(item);
  std::vector<std::string> row;
  for (const std::u16string& column : columns) {
    if (shape.record)
      row.push_back(Cell(records::GetValue(shape.record.Get(), column).Raw(), style));
    else
      row.push_back(column == kPlainItemColumn ? Cell(item, style) : std::string());
  }
  return row;
}

void WriteVector(std::ostream& out, _RecordVector* vector, const TableStyle& style) {
  LONG count = records::Count(vector);
  std::vector<std::u16string> columns;
  // The linear search keeps the order of first sight: keys a, b and then b, c give the columns a,
  // b, c. A record's own key "value" shares the column of the plain items.
  auto add_column = [&](std::u16string_view name) {
    if (std::find(columns.begin(), columns.end(), name) == columns.end())
      columns.emplace_back(name);
  };
  // This pass runs for delimited output too, since the header needs the columns of the whole
  // vector before the first row is written.
  for (LONG i = 0; i < count; ++i) {
    ObjectShape shape = ShapeOf(records::Item(vector, i).Raw());
    if (!shape.record) {
      add_column(kPlainItemColumn);
      continue;
    }
    for (const std::u16string& key : records::Keys(shape.record.Get())) add_column(key);
  }
  TextTable table(Utf8All(columns), style);
  if (table.Aligned())
    for (LONG i = 0; i < count; ++i)
      table.Measure(VectorRow(records::Item(vector, i).Raw(), columns, style));
  table.WriteHeader(out);
  for (LONG i = 0; i < count; ++i)
    table.WriteRow(out, VectorRow(records::Item(vector, i).Raw(), columns, style));
  if (table.Aligned()) out << CountLine(static_cast<std::size_t>(count), "item", "items") << '\n';
}

void WriteRecord(std::ostream& out, _KeyedRecord* record, const TableStyle& style) {
  // The cells are built once and serve both loops below, so the record is read a single time.
  std::vector<std::vector<std::string>> rows;
  for (const std::u16string& key : records::Keys(record))
    rows.push_back({Utf8(key), Cell(records::GetValue(record, key).Raw(), style)});
  TextTable table({"key", "value"}, style);
  for (const auto& row : rows) table.Measure(row);
  table.WriteHeader(out);
  for (const auto& row : rows) table.WriteRow(out, row);
}

// A plain value as one line; Empty and a null object as a word in a table, as nothing else.
void WriteValue(std::ostream& out, const VARIANT& value, const TableStyle& style) {
  ObjectShape shape = ShapeOf(value);
  if (shape.recordset) return WriteRecordset(out, shape.recordset.Get(), style);
  if (shape.vector) return WriteVector(out, shape.vector.Get(), style);
  if (shape.record) return WriteRecord(out, shape.record.Get(), style);
  const bool aligned = style.format == Format::kTable;
  if (IsObject(value) && !shape.other) {
    if (aligned) out << "(nothing)\n";
    return;
  }
  // Deref looks through a by-reference variant, so a reference to Empty is treated as Empty
  // itself.
  if (com::Deref(value).vt == VT_EMPTY) {
    if (aligned) out << "(empty)\n";
    return;
  }
  const std::string text = Cell(value, style);
  out << (aligned || style.terminal ? EscapeControls(text) : text) << '\n';
}

}  // namespace

std::string Cell(const VARIANT& value, const TableStyle& style) {
  return CellText(value, style.format == Format::kTable ? "NULL" : "");
}

Format ParseFormat(std::string_view name) {
  if (name == "table") return Format::kTable;
  if (name == "json") return Format::kJson;
  if (name == "csv") return Format::kCsv;
  if (name == "tsv") return Format::kTsv;
  throw UsageError("--format: '" + std::string(name) + "' is not a format (table, json, csv, tsv)");
}

// Each column starts as wide as its escaped header. There is one width for each header name from
// here on, which WriteRow relies on.
TextTable::TextTable(std::vector<std::string> header, TableStyle style)
    : header_(std::move(header)), style_(style) {
  for (const std::string& name : header_) widths_.push_back(DisplayWidth(EscapeControls(name)));
}

void TextTable::Measure(const std::vector<std::string>& row) {
  if (!Aligned()) return;
  // Cells beyond the header are ignored. The escaped form is measured because that is what gets
  // written: a tab counts 2 columns, as a backslash and a t. A header "id" with the cells "7" and
  // "1234" ends at width 4.
  for (std::size_t i = 0; i < row.size() && i < widths_.size(); ++i)
    widths_[i] = std::max(widths_[i], DisplayWidth(EscapeControls(row[i])));
}

void TextTable::WriteHeader(std::ostream& out) const {
  WriteRow(out, header_);
  if (!Aligned()) return;
  std::vector<std::string> rule;
  // Widths 4 and 2 give the line "----  --".
  for (std::size_t width : widths_) rule.emplace_back(width, '-');
  WriteRow(out, rule);
}

std::string TextTable::Field(const std::string& cell) const {
  switch (style_.format) {
    case Format::kCsv:
      // Escaping comes before quoting, so on a terminal a line break has already become visible
      // text and does not force quotes.
      return CsvField(style_.terminal ? EscapeControls(cell) : cell);
    case Format::kTsv: {
      // TsvField has to run first: in the other order it would double the backslashes that
      // EscapeControls writes, and ESC would show as two backslashes and an e.
      std::string field = TsvField(cell);
      return style_.terminal ? EscapeControls(field) : field;
    }
    default:
      return EscapeControls(cell);
  }
}

void TextTable::WriteRow(std::ostream& out, const std::vector<std::string>& row) const {
  std::string line;
  if (!Aligned()) {
    const char separator = style_.format == Format::kCsv ? ',' : '\t';
    // The header sets the number of fields: a short row is filled up with empty fields and a long
    // one is cut.
    for (std::size_t i = 0; i < header_.size(); ++i) {
      if (i > 0) line += separator;
      if (i < row.size()) line += Field(row[i]);
    }
    out << line << (style_.format == Format::kCsv ? "\r\n" : "\n");
    return;
  }
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    const std::string cell = i < row.size() ? Field(row[i]) : std::string();
    if (i > 0) line += kColumnGap;
    line += cell;
    std::size_t width = DisplayWidth(cell);
    // The last column gets no padding. Elsewhere a cell "7" in a column of width 4 is followed by
    // three blanks, then the gap.
    if (i + 1 < widths_.size() && width < widths_[i]) line.append(widths_[i] - width, ' ');
  }
  // Empty last cells would otherwise leave trailing blanks.
  line.erase(line.find_last_not_of(' ') + 1);
  out << line << '\n';
}

void WriteRows(std::ostream& out, const std::vector<std::string>& header,
               const std::vector<std::vector<std::string>>& rows, TableStyle style) {
  TextTable table(header, style);
  for (const auto& row : rows) table.Measure(row);
  table.WriteHeader(out);
  for (const auto& row : rows) table.WriteRow(out, row);
  if (table.Aligned()) out << CountLine(rows.size(), "row", "rows") << '\n';
}

void WriteTableOutcome(std::ostream& out, std::ostream& err, const VARIANT& result, bool has_result,
                       const std::vector<OutValue>& outs, TableStyle style) {
  const bool aligned = style.format == Format::kTable;
  if (has_result)
    WriteValue(out, result, style);
  else if (aligned)
    out << "OK\n";
  for (const OutValue& o : outs)
    (aligned ? out : err) << Utf8(o.name) << " = " << EscapeControls(CellText(o.value.Raw()))
                          << '\n';
}

}  // namespace client
