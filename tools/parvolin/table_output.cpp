#include "tools/parvolin/table_output.h"

#include <algorithm>

#include "tools/parvolin/records.h"
#include "tools/parvolin/values.h"

namespace client {
namespace {

constexpr std::string_view kColumnGap = "  ";

bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

std::string CountLine(std::size_t count, std::string_view singular, std::string_view plural) {
  return "(" + std::to_string(count) + " " + std::string(count == 1 ? singular : plural) + ")";
}

std::vector<std::string> Utf8All(const std::vector<std::u16string>& texts) {
  std::vector<std::string> out;
  for (const std::u16string& t : texts) out.push_back(Utf8(t));
  return out;
}

std::vector<std::string> CellsOf(const std::vector<com::Variant>& values) {
  std::vector<std::string> cells;
  for (const com::Variant& v : values) cells.push_back(CellText(v.Raw()));
  return cells;
}

void WriteRecordset(std::ostream& out, _Recordset* recordset) {
  RecordsetCursor cursor(recordset);
  TextTable table(Utf8All(cursor.FieldNames()));
  std::size_t rows = 0;
  for (; !cursor.AtEnd(); cursor.Next(), ++rows) table.Measure(CellsOf(cursor.CurrentRow()));
  table.WriteHeader(out);
  for (cursor.Rewind(); !cursor.AtEnd(); cursor.Next())
    table.WriteRow(out, CellsOf(cursor.CurrentRow()));
  out << CountLine(rows, "row", "rows") << '\n';
}

// A vector's columns are the keys of its records in the order first seen; an item that is not
// a record shows in a column of its own, "value".
constexpr std::u16string_view kPlainItemColumn = u"value";

std::vector<std::string> VectorRow(const VARIANT& item,
                                   const std::vector<std::u16string>& columns) {
  ObjectShape shape = ShapeOf(item);
  std::vector<std::string> row;
  for (const std::u16string& column : columns) {
    if (shape.record)
      row.push_back(CellText(records::GetValue(shape.record.Get(), column).Raw()));
    else
      row.push_back(column == kPlainItemColumn ? CellText(item) : std::string());
  }
  return row;
}

void WriteVector(std::ostream& out, _RecordVector* vector) {
  LONG count = records::Count(vector);
  std::vector<std::u16string> columns;
  auto add_column = [&](std::u16string_view name) {
    if (std::find(columns.begin(), columns.end(), name) == columns.end())
      columns.emplace_back(name);
  };
  for (LONG i = 0; i < count; ++i) {
    ObjectShape shape = ShapeOf(records::Item(vector, i).Raw());
    if (!shape.record) {
      add_column(kPlainItemColumn);
      continue;
    }
    for (const std::u16string& key : records::Keys(shape.record.Get())) add_column(key);
  }
  TextTable table(Utf8All(columns));
  for (LONG i = 0; i < count; ++i)
    table.Measure(VectorRow(records::Item(vector, i).Raw(), columns));
  table.WriteHeader(out);
  for (LONG i = 0; i < count; ++i)
    table.WriteRow(out, VectorRow(records::Item(vector, i).Raw(), columns));
  out << CountLine(static_cast<std::size_t>(count), "item", "items") << '\n';
}

void WriteRecord(std::ostream& out, _KeyedRecord* record) {
  TextTable table({"key", "value"});
  std::vector<std::vector<std::string>> rows;
  for (const std::u16string& key : records::Keys(record))
    rows.push_back({Utf8(key), CellText(records::GetValue(record, key).Raw())});
  for (const auto& row : rows) table.Measure(row);
  table.WriteHeader(out);
  for (const auto& row : rows) table.WriteRow(out, row);
}

void WriteValue(std::ostream& out, const VARIANT& value) {
  ObjectShape shape = ShapeOf(value);
  if (shape.recordset) return WriteRecordset(out, shape.recordset.Get());
  if (shape.vector) return WriteVector(out, shape.vector.Get());
  if (shape.record) return WriteRecord(out, shape.record.Get());
  if (IsObject(value) && !shape.other) {
    out << "(nothing)\n";
    return;
  }
  if (com::Deref(value).vt == VT_EMPTY) {
    out << "(empty)\n";
    return;
  }
  out << CellText(value) << '\n';
}

}  // namespace

std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    width += IsWide(c) ? 2 : 1;
    i += length;
  }
  return width;
}

TextTable::TextTable(std::vector<std::string> header) : header_(std::move(header)) {
  for (const std::string& name : header_) widths_.push_back(DisplayWidth(name));
}

void TextTable::Measure(const std::vector<std::string>& row) {
  for (std::size_t i = 0; i < row.size() && i < widths_.size(); ++i)
    widths_[i] = std::max(widths_[i], DisplayWidth(row[i]));
}

void TextTable::WriteHeader(std::ostream& out) const {
  WriteRow(out, header_);
  std::vector<std::string> rule;
  for (std::size_t width : widths_) rule.emplace_back(width, '-');
  WriteRow(out, rule);
}

void TextTable::WriteRow(std::ostream& out, const std::vector<std::string>& row) const {
  std::string line;
  for (std::size_t i = 0; i < widths_.size(); ++i) {
    const std::string cell = i < row.size() ? row[i] : std::string();
    if (i > 0) line += kColumnGap;
    line += cell;
    std::size_t width = DisplayWidth(cell);
    if (i + 1 < widths_.size() && width < widths_[i]) line.append(widths_[i] - width, ' ');
  }
  // Empty last cells would otherwise leave trailing blanks.
  line.erase(line.find_last_not_of(' ') + 1);
  out << line << '\n';
}

void WriteTableOutcome(std::ostream& out, const VARIANT& result, bool has_result,
                       const std::vector<OutValue>& outs) {
  if (has_result)
    WriteValue(out, result);
  else
    out << "OK\n";
  for (const OutValue& o : outs) out << Utf8(o.name) << " = " << CellText(o.value.Raw()) << '\n';
}

}  // namespace client
