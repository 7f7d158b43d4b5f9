/*
 * Renders the data tier's variants as typed text, copies its results into plain tables that tests
 * look up by column name, and gives each test its own database and transcript. Set-up creates the
 * database, the property string and the object under test, then opens the transcript. Calls routed
 * through Transcribed add a line each, and tear-down appends the final database state or deletes
 * the file if the test was skipped or failed. The text form is shared: row lookup, column
 * extraction and error messages all go through Show.
 */
#include "tests/wholestack/stack.h"

#include <stdexcept>

#include "datatier/schema/schema.h"
#include "datatier/testing/recordset_reader.h"
#include "platform/ado/recordset.h"

namespace wholestack {
namespace {

std::string Utf8(std::u16string_view text) {
  return com::Utf16ToUtf8(text);
}

}  // namespace

// The type tag is part of the text, so equal numbers of different types do not compare equal: a
// VT_I2 holding 5 gives "I2 5", a VT_I4 gives "I4 5". Currency is scaled by 10,000, so a raw 15000
// reads "CY 1.5000". Types without a case give only their number, which hides any difference in
// their values.
std::string Show(const VARIANT& value) {
  const VARIANT& v = com::Deref(value);
  switch (v.vt) {
    case VT_EMPTY:
      return "EMPTY";
    case VT_NULL:
      return "NULL";
    case VT_I2:
      return "I2 " + std::to_string(v.iVal);
    case VT_I4:
      return "I4 " + std::to_string(v.lVal);
    case VT_I8:
      return "I8 " + std::to_string(v.llVal);
    case VT_R8:
      return "R8 " + Utf8(com::FormatNumber(v.dblVal));
    case VT_CY:
      return "CY " + com::CurrencyText(v.cyVal.int64, 4);
    case VT_DATE:
      return "DATE " + com::IsoDateText(v.date);
    case VT_BSTR:
      return "BSTR '" + Utf8(com::View(v.bstrVal)) + "'";
    case VT_BOOL:
      return v.boolVal ? "BOOL true" : "BOOL false";
    case VT_DISPATCH:
      return v.pdispVal ? "DISPATCH" : "DISPATCH null";
    case VT_UNKNOWN:
      return v.punkVal ? "UNKNOWN" : "UNKNOWN null";
    case VT_ERROR:
      return "ERROR " + std::to_string(v.scode);
    default:
      return "VT " + std::to_string(v.vt);
  }
}

// Without a user the UserID part is left out altogether rather than written empty; user 7 adds
// ";UserID=7".
std::u16string Properties(const std::u16string& connect_string, std::optional<LONG> user_id) {
  std::u16string text = u"ConnectString={" + connect_string + u"}";
  if (user_id) text += u";UserID=" + com::Utf8ToUtf16(std::to_string(*user_id));
  return text;
}

com::ComPtr<_KeyedRecord> Entry(LONG line, std::u16string_view explanation, LONG account) {
  return Record({{u"FID", com::Variant(LONG{-1})},
                 {u"FEntryID", com::Variant(line)},
                 {u"FExplanation", com::Variant(explanation)},
                 {u"FAccountID", com::Variant(account)},
                 {u"FDC", com::Variant(LONG{line % 2})},
                 {u"FAmountExp", com::Variant(u"Total")},
                 {u"FCurrencyID", com::Variant(LONG{1})}});
}

// The name must match exactly, and the first matching column wins. The reference points into this
// Rowset, so it must not outlive it.
const com::Variant& Rowset::At(std::size_t row, std::u16string_view name) const {
  if (row >= rows.size())
    throw std::out_of_range("no row " + std::to_string(row) + " among " +
                            std::to_string(rows.size()));
  for (std::size_t c = 0; c < names.size(); ++c)
    if (names[c] == name) return rows[row][c];
  throw std::out_of_range("no column " + Utf8(name));
}

// Compares the shown text, so only VT_I4 cells can match: a VT_I8 holding the same number is
// passed over. The first match wins, and finding none throws.
std::size_t Rowset::RowWhere(std::u16string_view name, LONG value) const {
  for (std::size_t r = 0; r < rows.size(); ++r)
    if (Show(At(r, name)) == "I4 " + std::to_string(value)) return r;
  throw std::out_of_range("no row with " + Utf8(name) + " = " + std::to_string(value));
}

// With no rows the result is empty even for an unknown column, because At is never reached to
// reject the name.
std::vector<std::string> Rowset::Column(std::u16string_view name) const {
  std::vector<std::string> values;
  for (std::size_t r = 0; r < rows.size(); ++r) values.push_back(Show(At(r, name)));
  return values;
}

Rowset ReadRecordset(const VARIANT& result) {
  auto recordset = com::ObjectAs<_Recordset>(result);
  if (!recordset) throw std::invalid_argument("the result is no recordset but " + Show(result));
  datatier::testing::RecordsetTable table = datatier::testing::ReadRecordset(recordset.Get());
  return Rowset{std::move(table.names), std::move(table.rows)};
}

Rowset ReadVector(const VARIANT& result) {
  auto vector = com::ObjectAs<_RecordVector>(result);
  if (!vector) throw std::invalid_argument("the result is no record vector but " + Show(result));
  Rowset rowset;
  for (const auto& record : records::RecordsOf(vector.Get())) {
    std::vector<std::u16string> keys = records::Keys(record.Get());
    // True for the first record only, since each pass appends a row. An empty vector therefore
    // gives neither names nor rows.
    if (rowset.rows.empty()) rowset.names = keys;
    // Order counts as well: At finds a cell by its position in names, so a record with the same
    // keys in another order would be read under the wrong columns.
    if (keys != rowset.names)
      throw std::invalid_argument("the records of the vector carry different keys");
    auto& row = rowset.rows.emplace_back();
    for (const auto& key : keys) row.push_back(records::GetValue(record.Get(), key));
  }
  return rowset;
}

std::ostream& operator<<(std::ostream& out, const Failure& failure) {
  return out << com::HexText(failure.hr) << " " << Utf8(failure.description);
}

bool Contains(std::u16string_view text, std::u16string_view part) {
  return text.find(part) != std::u16string_view::npos;
}

void StackTest::SetUp() {
  Engine engine = ChooseEngine();
  // GTEST_SKIP returns from here with db_ unset and the transcript closed. TearDown still runs,
  // and its is_open check keeps it from using the missing database.
  if (std::optional<std::string> reason = datatier::testing::ReasonToSkip(engine))
    GTEST_SKIP() << *reason;
  db_ = TestDatabase::Create(contents_, engine);
  props_ = Properties(db_->ConnectString16());
  object_ = com::CreateObject(u"Parvolin.DataObject");
  std::filesystem::path folder = TranscriptFolder(engine);
  std::filesystem::create_directories(folder);
  if (transcribed_)
    transcript_.open(TranscriptFile(folder), std::ios::trunc);
  else
    std::filesystem::remove(TranscriptFile(folder));  // of an older build, which compares no more
}

void StackTest::TearDown() {
  if (!transcript_.is_open()) return;
  if (IsSkipped() || HasFailure()) {
    // A test for one engine only (skipped on this one) has nothing to be compared with; a test
    // that failed reports itself, and its transcript, cut short, would only repeat that.
    transcript_.close();
    std::filesystem::remove(TranscriptFile(TranscriptFolder(ChooseEngine())));
    return;
  }
  // Appended after the calls, so that a comparison also covers what the test left stored. It is
  // read on a connection outside the pool and any transaction, and so sees committed rows only.
  for (const std::string& line : TranscriptState(*db_->Open())) transcript_ << line << "\n";
}

// A call that fails with a ComError is logged by its HRESULT without the description, so differing
// message texts do not count as a difference, and is then rethrown for the test to handle. Other
// exceptions pass through without a line.
com::Variant StackTest::Transcribed(std::u16string_view method,
                                    const std::function<com::Variant()>& call) {
  if (!transcript_.is_open()) return call();
  com::Variant result;
  try {
    result = call();
  } catch (const com::ComError& e) {
    transcript_ << com::Utf16ToUtf8(method) << ": failed " << com::HexText(e.hr()) << "\n";
    throw;
  }
  transcript_ << TranscriptLine(method, result.Raw()) << "\n";
  return result;
}

LONG StackTest::Save(const com::ComPtr<_KeyedRecord>& datas) {
  return com::ToLong(Call(u"SaveTemplate", static_cast<IDispatch*>(datas.Get())).Raw());
}

Rowset StackTest::Entries(LONG template_id) {
  return ReadRecordset(Call(u"GetTlpEntrysData", template_id).Raw());
}

Rowset StackTest::Headers(LONG class_id) {
  return ReadRecordset(Call(u"GetTplData", class_id).Raw());
}

// Takes a database with the current schema back to version 1, where amounts are integers scaled by
// 10,000. Stored entries are lost with their table while the templates stay, so a test inserts its
// old-style entries afterwards.
void MakeVersionOne(TestDatabase& db) {
  namespace schema = datatier::schema;
  // NativeEngine maps an engine reached through ODBC to the database behind it, since the SQL
  // depends on the database and not on the provider.
  const bool sqlite = NativeEngine(ChooseEngine()) == Engine::kSQLite;
  db.Execute("DROP TABLE QXVoucherTplEntry");
  db.Execute(std::string("CREATE TABLE QXVoucherTplEntry (\n"
                         "  FID INTEGER NOT NULL PRIMARY KEY,\n"
                         "  FParentID INTEGER NOT NULL,\n"
                         "  FEntryID INTEGER,\n"
                         "  FExplanation TEXT,\n"
                         "  FAccountID INTEGER,\n"
                         "  FDC INTEGER,\n"
                         "  FAmount ") +
             (sqlite ? "CURRENCY" : "BIGINT") +
             ",\n"
             "  FAmountExp TEXT,\n"
             "  FCurrencyID INTEGER,\n"
             "  FItemClassID INTEGER,\n"
             "  FOREIGN KEY (FParentID) REFERENCES QXVoucherTpl (FID) ON DELETE CASCADE\n"
             ")");
  db.Execute("CREATE INDEX QXVoucherTplEntry_FParentID ON QXVoucherTplEntry (FParentID)");
  db.Execute("DROP TABLE " + std::string(schema::kVoucherTypes));  // came with version 4
  if (!sqlite)
    for (const schema::TableSpec& table : schema::Tables())
      if (schema::IssuesIdentifiers(table))
        db.Execute("DROP SEQUENCE " + schema::IdSequence(table));
  // Replaces all version rows with a single 1, so that schema::Version answers 1 and
  // schema::Ensure migrates from there.
  db.Execute("DELETE FROM QXSchemaVersion");
  db.Execute("INSERT INTO QXSchemaVersion (FVersion, FDescription) VALUES (1, 'created')");
}

}  // namespace wholestack
