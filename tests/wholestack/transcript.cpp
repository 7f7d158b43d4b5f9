#include "tests/wholestack/transcript.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <ctime>
#include <map>
#include <regex>

#include "platform/ado/recordset.h"
#include "platform/com/dispatch.h"
#include "records/records.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

bool IsIdentifier(std::u16string_view column) {
  return column == u"FID" || column == u"FParentID";
}

// Now as a DATE, by the process's local clock, as the databases' clocks read here.
DATE LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return com::MakeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                       local.tm_min, local.tm_sec);
}

std::string Value(const VARIANT& value, bool identifier) {
  const VARIANT& v = com::Deref(value);
  if (identifier && (v.vt == VT_I4 || v.vt == VT_I8)) return "id:" + Show(v).substr(3);
  if (v.vt == VT_DATE && std::abs(v.date - LocalNow()) < 2.0) return "DATE (clock)";
  return Show(v);
}

std::string Rows(const Rowset& rowset) {
  std::string text = std::to_string(rowset.rows.size()) + " rows";
  for (const auto& row : rowset.rows) {
    text += " |";
    for (std::size_t c = 0; c < row.size(); ++c)
      text += " " + com::Utf16ToUtf8(rowset.names[c]) + "=" +
              Value(row[c].Raw(), IsIdentifier(rowset.names[c]));
  }
  return text;
}

// The line with every "id:N" replaced by "id:#k", k counting the distinct identifiers in the
// order they first appear in the transcript.
std::string Renamed(const std::string& line, std::map<std::string, int>& names) {
  static const std::regex identifier("id:(-?[0-9]+)");
  std::string out;
  auto at = line.cbegin();
  for (std::sregex_iterator m(line.begin(), line.end(), identifier), end; m != end; ++m) {
    auto [entry, added] = names.emplace((*m)[1].str(), static_cast<int>(names.size()) + 1);
    out.append(at, (*m)[0].first);
    out += "id:#" + std::to_string(entry->second);
    at = (*m)[0].second;
  }
  return out.append(at, line.cend());
}

}  // namespace

std::filesystem::path TranscriptFolder(support::Engine engine) {
  std::string name = support::EngineName(engine);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::filesystem::path(PARVOLIN_TRANSCRIPT_DIR) / name;
}

std::filesystem::path TranscriptFile(const std::filesystem::path& folder) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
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
      if (!rows.rows.empty()) com::Check(recordset->MoveFirst());
      return line + "recordset " + Rows(rows);
    }
    if (object.TryAs<_RecordVector>()) return line + "vector " + Rows(ReadVector(result));
  }
  return line + Value(result, method == u"SaveTemplate");
}

std::string TranscriptDifferences(const std::vector<std::string>& sqlite,
                                  const std::vector<std::string>& postgresql) {
  std::map<std::string, int> sqlite_names, postgresql_names;
  std::string differences;
  std::size_t lines = std::max(sqlite.size(), postgresql.size());
  for (std::size_t i = 0; i < lines; ++i) {
    std::string a = i < sqlite.size() ? Renamed(sqlite[i], sqlite_names) : "(no call)";
    std::string b = i < postgresql.size() ? Renamed(postgresql[i], postgresql_names) : "(no call)";
    if (a != b)
      differences += "call " + std::to_string(i + 1) + ": SQLite " + a + "\n    PostgreSQL " + b +
                     "\n";
  }
  return differences;
}

}  // namespace wholestack
