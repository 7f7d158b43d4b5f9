#include <algorithm>
#include <sstream>

#include "tools/callkit/json_output.h"
#include "tools/callkit/test_support.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/table_output.h"
#include "tools/parvolin/terminal_text.h"

namespace client {
namespace {

using OutputTest = callkit::ClientTest;

com::Variant AsVariant(const com::ComPtr<_Recordset>& rs) {
  return com::Variant(static_cast<IDispatch*>(rs.Get()));
}

com::ComPtr<_Recordset> Headers() {
  return ado::MakeRecordset(
      {{u"FID", adInteger}, {u"FNumber", adVarWChar}, {u"FName", adVarWChar}, {u"FDate", adDate}},
      {com::Variant(LONG{1}), com::Variant(u"T-1"), com::Variant(u"Rent"),
       com::Variant::Date(com::MakeDate(2026, 1, 31)), com::Variant(LONG{12}),
       com::Variant(u"T-12"), com::Variant(com::kNull), com::Variant()},
      2);
}

TEST_F(OutputTest, JsonOutcomeOfARecordsetAndAnOutValue) {
  std::ostringstream out;
  std::vector<OutValue> outs;
  outs.push_back({u"lngFID", com::Variant(LONG{5})});
  WriteJsonOutcome(out, AsVariant(Headers()).Raw(), outs);
  Json expected = Json::parse(R"({"result": {"fields": ["FID", "FNumber", "FName", "FDate"],
      "rows": [[1, "T-1", "Rent", "2026-01-31T00:00:00"], [12, "T-12", null, null]]},
      "out": {"lngFID": 5}})");
  const std::string text = out.str();
  EXPECT_EQ(Json::parse(text), expected);
  // One row per line, so that a reader can follow the stream.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(OutputTest, JsonOutcomeOfPlainResults) {
  struct Case {
    com::Variant result;
    const char* json;
  } cases[] = {
      {com::Variant(), R"({"result":null})"},
      {com::Variant(VARIANT_BOOL{VARIANT_TRUE} != 0), R"({"result":true})"},
      {com::Variant(LONG{42}), R"({"result":42})"},
      {com::Variant(static_cast<IDispatch*>(nullptr)), R"({"result":null})"},
      {AsVariant(ado::MakeRecordset({{u"FID", adInteger}}, {}, 0)),
       R"({"result":{"fields":["FID"],"rows":[]}})"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    WriteJsonOutcome(out, c.result.Raw(), {});
    EXPECT_EQ(out.str(), std::string(c.json) + "\n");
  }
}

TEST_F(OutputTest, LongRecordsetStreamsAsValidJson) {
  constexpr std::size_t kRows = 10'000;
  std::vector<com::Variant> cells;
  for (std::size_t i = 0; i < kRows; ++i) {
    cells.emplace_back(static_cast<LONG>(i));
    cells.emplace_back(u"row \"quoted\"\n");
  }
  std::ostringstream out;
  WriteJsonOutcome(out,
                   AsVariant(ado::MakeRecordset({{u"FID", adInteger}, {u"FText", adBSTR}},
                                                std::move(cells), kRows))
                       .Raw(),
                   {});
  Json parsed = Json::parse(out.str());
  ASSERT_EQ(parsed["result"]["rows"].size(), kRows);
  EXPECT_EQ(parsed["result"]["rows"][9'999], Json::parse(R"([9999, "row \"quoted\"\n"])"));
}

TEST_F(OutputTest, JsonErrorCarriesTheHresultInHex) {
  std::ostringstream out;
  WriteJsonError(out, FACILITY_ITF_BASE, u"Recordset is nothing");
  EXPECT_EQ(out.str(), R"({"error":{"hresult":"0x80040000","description":"Recordset is nothing"}})"
                       "\n");
  EXPECT_EQ(HresultText(CTL_E_TYPEMISMATCH), "0x800A000D");
}

TEST_F(OutputTest, RecordsetTableIsAligned) {
  std::ostringstream out;
  WriteTableOutcome(out, out, AsVariant(Headers()).Raw(), true, {});
  EXPECT_EQ(out.str(),
            "FID  FNumber  FName  FDate\n"
            "---  -------  -----  -------------------\n"
            "1    T-1      Rent   2026-01-31T00:00:00\n"
            "12   T-12     NULL\n"
            "(2 rows)\n");
}

TEST_F(OutputTest, ColumnsAreMeasuredAsATerminalShowsThem) {
  struct Case {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"abc", 3},
      {"Grüße", 5},
      {"凭证模板", 8},
      {"e\u0301te\u0301", 3},             // combining acute accents take no column
      {"\U0001F600 ok", 5},               // an emoji takes two
      {"\U0001F44D\U0001F3FD", 2},        // with a skin tone modifier
      {"\U0001F469\u200D\U0001F4BB", 2},  // a joined sequence shows as one
  };
  for (const Case& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.width) << c.text;
  TextTable table({"FName", "FID"});
  table.Measure({"凭证", "1"});
  table.Measure({"Rent", "2"});
  std::ostringstream out;
  table.WriteRow(out, {"凭证", "1"});
  table.WriteRow(out, {"Rent", "2"});
  EXPECT_EQ(out.str(), "凭证   1\nRent   2\n");
}

// Stored text reaches a terminal only with its control characters escaped: an escape sequence
// would otherwise rewrite the screen or the window title.
TEST_F(OutputTest, ControlCharactersFromStoredDataAreEscaped) {
  EXPECT_EQ(EscapeControls("a\tb\r\nc"), "a\\tb\\r\\nc");
  EXPECT_EQ(EscapeControls("\x1b]0;owned\x07red\x1b[31m"), "\\e]0;owned\\x07red\\e[31m");
  EXPECT_EQ(EscapeControls("\x7f \u009b \u202e gnp.exe"), "\\x7F \\u{009B} \\u{202E} gnp.exe");
  EXPECT_EQ(EscapeControls("Grüße 凭证 \U0001F600"), "Grüße 凭证 \U0001F600");
  com::ComPtr<_Recordset> rs =
      ado::MakeRecordset({{u"FName", adVarWChar}, {u"FID", adInteger}},
                         {com::Variant(u"\x1b[2Jgone\nline"), com::Variant(LONG{1})}, 1);
  std::ostringstream out;
  WriteTableOutcome(out, out, AsVariant(rs).Raw(), true, {});
  EXPECT_EQ(out.str(),
            "FName            FID\n"
            "---------------  ---\n"
            "\\e[2Jgone\\nline  1\n"
            "(1 row)\n");
  // JSON escapes C0 itself; DEL, C1 and the bidirectional controls are escaped too.
  EXPECT_EQ(Dump(Json("\x1b\x7f\u009b\u202e")), R"("\u001b\u007F\u009B\u202E")");
}

TEST_F(OutputTest, DelimitedFormsHoldTheTableOnly) {
  com::ComPtr<_Recordset> rs =
      ado::MakeRecordset({{u"FID", adInteger}, {u"FName", adVarWChar}},
                         {com::Variant(LONG{1}), com::Variant(u"Rent, \"office\"\nand more"),
                          com::Variant(LONG{2}), com::Variant(com::kNull)},
                         2);
  std::ostringstream csv, tsv, err;
  WriteTableOutcome(csv, err, AsVariant(rs).Raw(), true, {}, {Format::kCsv, false});
  EXPECT_EQ(csv.str(), "FID,FName\r\n1,\"Rent, \"\"office\"\"\nand more\"\r\n2,\r\n");
  std::vector<OutValue> outs;
  outs.push_back({u"lngFID", com::Variant(LONG{8})});
  WriteTableOutcome(tsv, err, AsVariant(rs).Raw(), true, outs, {Format::kTsv, false});
  EXPECT_EQ(tsv.str(), "FID\tFName\n1\tRent, \"office\"\\nand more\n2\t\n");
  EXPECT_EQ(err.str(), "lngFID = 8\n");
  std::ostringstream plain;
  WriteTableOutcome(plain, err, com::Variant(LONG{42}).Raw(), true, {}, {Format::kCsv, false});
  WriteTableOutcome(plain, err, com::Variant().Raw(), false, {}, {Format::kCsv, false});
  EXPECT_EQ(plain.str(), "42\n");
  // On a terminal even delimited text is escaped.
  std::ostringstream shown;
  WriteTableOutcome(shown, err, AsVariant(rs).Raw(), true, {}, {Format::kCsv, true});
  EXPECT_EQ(shown.str(), "FID,FName\r\n1,\"Rent, \"\"office\"\"\\nand more\"\r\n2,\r\n");
}

TEST_F(OutputTest, PlainResultsAndOutValuesAsText) {
  std::vector<OutValue> outs;
  outs.push_back({u"lngFID", com::Variant(LONG{-3})});
  struct Case {
    com::Variant result;
    bool has_result;
    const char* text;
  } cases[] = {
      {com::Variant(), false, "OK\n"},
      {com::Variant(), true, "(empty)\n"},
      {com::Variant(true), true, "true\n"},
      {com::Variant(LONG{17}), true, "17\n"},
      {com::Variant(static_cast<IDispatch*>(nullptr)), true, "(nothing)\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    WriteTableOutcome(out, out, c.result.Raw(), c.has_result, {});
    EXPECT_EQ(out.str(), c.text);
  }
  std::ostringstream out;
  WriteTableOutcome(out, out, com::Variant(LONG{1}).Raw(), true, outs);
  EXPECT_EQ(out.str(), "1\nlngFID = -3\n");
}

TEST_F(OutputTest, VectorOfRecordsAsTableAndJson) {
  SKIP_WITHOUT_RECORD_LIBRARY();
  com::Variant items = JsonToVariant(Json::parse(
      R"([{"FItemID": 1, "FName": "Cash"}, {"FItemID": 20, "FName": "Bank", "FExtra": true}])"));
  std::ostringstream table;
  WriteTableOutcome(table, table, items.Raw(), true, {});
  EXPECT_EQ(table.str(),
            "FItemID  FName  FExtra\n"
            "-------  -----  ------\n"
            "1        Cash\n"
            "20       Bank   true\n"
            "(2 items)\n");
  std::ostringstream json;
  WriteJsonOutcome(json, items.Raw(), {});
  EXPECT_EQ(Json::parse(json.str()), Json::parse(R"({"result": [{"FItemID": 1, "FName": "Cash"},
                {"FItemID": 20, "FName": "Bank", "FExtra": true}]})"));
}

}  // namespace
}  // namespace client
