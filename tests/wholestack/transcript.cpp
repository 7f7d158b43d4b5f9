/*
 * Writes the answers of component calls and the rows left in the tables as lines of text, and
 * compares the lines of two engines. TranscriptLine and TranscriptState both bring rows into a
 * Rowset and hand it to Rows, which recognises the table by its column names and has Value write
 * the cells. Value tags an identifier with its table but keeps the raw number; the renaming waits
 * until TranscriptDifferences passes the line through Renamed. The tag's form and the pattern in
 * Renamed must therefore change together.
 */
#include "tests/wholestack/transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>

#include "datatier/core/table_access.h"
#include "datatier/core/values.h"
#include "datatier/schema/schema.h"
#include "platform/ado/recordset.h"
#include "platform/com/ascii.h"
#include "platform/com/dispatch.h"
#include "records/records.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

// The table whose rows `names` are (its columns in its order), or null.
const datatier::schema::TableSpec* TableOf(const std::vector<std::u16string>& names) {
  for (const datatier::schema::TableSpec& table : datatier::schema::Tables()) {
    bool same = table.columns.size() == names.size();
    // Names must agree in number, order and case, so a rowset with a subset of a table's columns
    // matches no table and its identifiers fall under "?".
    for (std::size_t c = 0; same && c < names.size(); ++c)
      same = com::Utf8ToUtf16(table.columns[c].name) == names[c];
    if (same) return &table;
  }
  return nullptr;
}

// The table whose identifier column `column` of `table` holds, or "" when it holds none.
std::string IdentifierSpace(const datatier::schema::TableSpec* table, std::u16string_view column) {
  namespace schema = datatier::schema;
  std::string name = table ? std::string(table->name) : "?";
  if (column == u"FID") return name;
  if (column != u"FParentID") return "";
  // An entry's parent is numbered together with the templates' own FID values, so the comparison
  // also sees whether the entry hangs on the right template.
  if (name == schema::kEntries) return std::string(schema::kTemplates);
  if (name == schema::kTemplates) return std::string(schema::kTemplateClasses);
  // Other parents get a numbering of their own, apart from the FID values of the same table.
  return name + ".FParentID";
}

// Now as a DATE, by the process's local clock, as the databases' clocks read here.
DATE LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0: March 2024 is tm_year 124 and tm_mon 2.
  return com::MakeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec);
}

// `space`: the table whose identifier the value is, or "" for a value of another kind.
std::string Value(const VARIANT& value, const std::string& space) {
  const VARIANT& v = com::Deref(value);
  // The tag replaces the first three characters of Show's text; what remains must be a plain
  // number, or Renamed will not recognise it. An identifier column holding another type, such as a
  // null, is written by the lines below.
  if (!space.empty() && (v.vt == VT_I4 || v.vt == VT_I8))
    return "id:" + space + ":" + Show(v).substr(3);
  // A DATE counts days, so 2.0 is two days to either side of now: 47 hours away is about 1.96 and
  // still counts as the clock's.
  if (v.vt == VT_DATE && std::abs(v.date - LocalNow()) < 2.0) return "DATE (clock)";
  return Show(v);
}

// The rows in their order; `sorted` sorts them first, for rows that come in no set order.
std::string Rows(const Rowset& rowset, bool sorted = false) {
  const datatier::schema::TableSpec* table = TableOf(rowset.names);
  std::vector<std::string> spaces;
  for (const std::u16string& name : rowset.names) spaces.push_back(IdentifierSpace(table, name));
  std::vector<std::string> rows;
  for (const auto& row : rowset.rows) {
    // The reference holds until the next emplace_back, which may move the strings; it is used
    // within this pass alone.
    std::string& text = rows.emplace_back(" |");
    for (std::size_t c = 0; c < row.size(); ++c)
      text += " " + com::Utf16ToUtf8(rowset.names[c]) + "=" + Value(row[c].Raw(), spaces[c]);
  }
  if (sorted) std::sort(rows.begin(), rows.end());
  std::string text = std::to_string(rowset.rows.size()) + " rows";
  for (const std::string& row : rows) text += row;
  return text;
}

// The line with every "id:TABLE:N" replaced by "id:TABLE:#k", k counting the distinct
// identifiers of that table in the order they first appear in the transcript.
std::string Renamed(const std::string& line,
                    std::map<std::string, std::map<std::string, int>>& names) {
  static const std::regex identifier("id:([^: ]+):(-?[0-9]+)");
  std::string out;
  auto at = line.cbegin();
  for (std::sregex_iterator m(line.begin(), line.end(), identifier), end; m != end; ++m) {
    auto& space = names[(*m)[1].str()];
    // The number is worked out before the insertion, and emplace leaves an existing entry alone:
    // identifiers 7, 9, 7 in a new space become #1, #2, #1.
    auto [entry, added] = space.emplace((*m)[2].str(), static_cast<int>(space.size()) + 1);
    // Copies the text between the previous match and this one unchanged; the return below adds
    // what follows the last match.
    out.append(at, (*m)[0].first);
    out += "id:" + (*m)[1].str() + ":#" + std::to_string(entry->second);
    at = (*m)[0].second;
  }
  return out.append(at, line.cend());
}

}  // namespace

std::filesystem::path TranscriptFolder(datatier::testing::Engine engine) {
  return std::filesystem::path(PARVOLIN_TRANSCRIPT_DIR) /
         com::AsciiLowercase(datatier::testing::EngineName(engine));
}

// Must be called while a test runs, as GoogleTest has no current test info otherwise.
std::filesystem::path TranscriptFile(const std::filesystem::path& folder) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests have slashes in their names, which would read as folders:
  // "Both/Calls.Save/0" becomes "Both_Calls.Save_0.txt".
  for (char& c : name)
    if (c == '/') c = '_';
  return folder / (name + ".txt");
}

std::string TranscriptLine(std::u16string_view method, const VARIANT& result) {
  std::string line = com::Utf16ToUtf8(method) + ": ";
  const VARIANT& v = com::Deref(result);
  if (v.vt == VT_DISPATCH && v.pdispVal) {
    auto object = com::ObjectAs<IDispatch>(result);
    if (auto recordset = object.TryAs<_Recordset>()) {
      Rowset rows = ReadRecordset(result);
      // ADO answers MoveFirst on an empty recordset with an error, so a recordset without rows is
      // left where it is.
      if (!rows.rows.empty()) com::Check(recordset->MoveFirst());
      return line + "recordset " + Rows(rows);
    }
    if (object.TryAs<_RecordVector>()) return line + "vector " + Rows(ReadVector(result));
  }
  // SaveTemplate's integer result joins the numbering of the template table's FID column, which
  // ties the answer to the row found later in the state lines.
  return line + Value(result, method == u"SaveTemplate" ? std::string(datatier::schema::kTemplates)
                                                        : std::string());
}

std::vector<std::string> TranscriptState(datatier::db::Connection& connection) {
  namespace schema = datatier::schema;
  std::vector<std::string> lines;
  for (const schema::TableSpec& table : schema::Tables()) {
    if (table.name == schema::kIdCounters || table.name == schema::kSchemaVersion) continue;
    datatier::db::Rows rows = datatier::SelectRows(connection, table, u"", u"");
    Rowset rowset;
    // Taking the names from the schema in its order is what lets Rows find this table again and
    // tag its identifiers.
    for (const schema::ColumnSpec& column : table.columns)
      rowset.names.push_back(com::Utf8ToUtf16(column.name));
    for (std::size_t r = 0; r < rows.RowCount(); ++r) {
      auto& row = rowset.rows.emplace_back();
      for (std::size_t c = 0; c < table.columns.size(); ++c)
        row.push_back(datatier::ToVariant(rows.At(r, c), table.columns[c].type));
    }
    // A table without an identifier has no order of its own (SelectRows leaves it unordered).
    lines.push_back("state " + std::string(table.name) + ": " +
                    Rows(rowset, /*sorted=*/table.id_column.empty()));
  }
  return lines;
}

std::string TranscriptDifferences(const std::vector<std::string>& sqlite,
                                  const std::vector<std::string>& postgresql) {
  // One set of names per engine, kept across all lines, so an identifier keeps its number from the
  // call that first showed it to the state lines at the end.
  std::map<std::string, std::map<std::string, int>> sqlite_names, postgresql_names;
  std::string differences;
  std::size_t lines = std::max(sqlite.size(), postgresql.size());
  for (std::size_t i = 0; i < lines; ++i) {
    // When one transcript is shorter, its side reads "(no call)", so extra lines of the other
    // count as differences.
    std::string a = i < sqlite.size() ? Renamed(sqlite[i], sqlite_names) : "(no call)";
    std::string b = i < postgresql.size() ? Renamed(postgresql[i], postgresql_names) : "(no call)";
    if (a != b)
      differences +=
          "call " + std::to_string(i + 1) + ": SQLite " + a + "\n    PostgreSQL " + b + "\n";
  }
  return differences;
}

}  // namespace wholestack
