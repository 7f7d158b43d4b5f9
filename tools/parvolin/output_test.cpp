#include <algorithm>
#include <sstream>

#include "tools/callkit/test_support.h"
#include "tools/callkit/values.h"
#include "tools/parvolin/table_output.h"
#include "tools/parvolin/terminal_text.h"

namespace client {
namespace {

using OutputTest = callkit::ClientTest;
using callkit::AsVariant;
using callkit::Headers;

TEST_F(OutputTest, RecordsetTableIsAligned) {
  std::ostringstream out;
  WriteTableOutcome(out, out, AsVariant(Headers()).Raw(), true, {});
  // Each column is as wide as its longest cell or heading, with two spaces between columns. Null
  // prints as NULL and Empty as nothing, and a row that ends in an empty cell gets no trailing
  // spaces.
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
  // Widths come from the Measure calls, so all rows are measured before the first is written. The
  // heading FName sets the first column to 5; both 凭证 and Rent take 4, so each is followed by one
  // space of padding and the two between columns.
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
  // ESC has the short form \e, while BEL is written by its byte value.
  EXPECT_EQ(EscapeControls("\x1b]0;owned\x07red\x1b[31m"), "\\e]0;owned\\x07red\\e[31m");
  // DEL is a single byte and shown as \x7F; control characters beyond ASCII are shown by code
  // point in braces.
  EXPECT_EQ(EscapeControls("\x7f \u009b \u202e gnp.exe"), "\\x7F \\u{009B} \\u{202E} gnp.exe");
  // Printable text outside ASCII must pass through unchanged.
  EXPECT_EQ(EscapeControls("Grüße 凭证 \U0001F600"), "Grüße 凭证 \U0001F600");
  com::ComPtr<_Recordset> rs =
      ado::MakeRecordset({{u"FName", adVarWChar}, {u"FID", adInteger}},
                         {com::Variant(u"\x1b[2Jgone\nline"), com::Variant(LONG{1})}, 1);
  std::ostringstream out;
  WriteTableOutcome(out, out, AsVariant(rs).Raw(), true, {});
  // The column is measured after escaping: the stored text becomes 15 visible characters, hence 15
  // dashes.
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
  // Records end in CR LF. A cell holding a comma, quote or line break is quoted and its quotes
  // doubled, and Null becomes an empty cell.
  EXPECT_EQ(csv.str(), "FID,FName\r\n1,\"Rent, \"\"office\"\"\nand more\"\r\n2,\r\n");
  std::vector<OutValue> outs;
  outs.push_back({u"lngFID", com::Variant(LONG{8})});
  WriteTableOutcome(tsv, err, AsVariant(rs).Raw(), true, outs, {Format::kTsv, false});
  // In tsv the line break is written as \n, so a record stays on one line and quotes need no
  // special treatment.
  EXPECT_EQ(tsv.str(), "FID\tFName\n1\tRent, \"office\"\\nand more\n2\t\n");
  // The by-reference value goes to the second stream, so the first holds nothing but the table.
  EXPECT_EQ(err.str(), "lngFID = 8\n");
  std::ostringstream plain;
  WriteTableOutcome(plain, err, com::Variant(LONG{42}).Raw(), true, {}, {Format::kCsv, false});
  // With has_result false, csv prints nothing, where the table form would say OK; the expected
  // text therefore holds only 42.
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
  // The first two cases differ only in has_result: a method without a result reports OK, while one
  // that returned Empty says so.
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
  // By-reference values follow the result, one name and value to a line.
  EXPECT_EQ(out.str(), "1\nlngFID = -3\n");
}

TEST_F(OutputTest, VectorOfRecordsAsTableAndJson) {
  SKIP_WITHOUT_RECORD_LIBRARY();
  com::Variant items = JsonToVariant(Json::parse(
      R"([{"FItemID": 1, "FName": "Cash"}, {"FItemID": 20, "FName": "Bank", "FExtra": true}])"));
  std::ostringstream table;
  WriteTableOutcome(table, table, items.Raw(), true, {});
  // The columns are the fields of all records together. The first record has no FExtra, so its
  // cell is left empty.
  EXPECT_EQ(table.str(),
            "FItemID  FName  FExtra\n"
            "-------  -----  ------\n"
            "1        Cash\n"
            "20       Bank   true\n"
            "(2 items)\n");
  std::ostringstream json;
  WriteJsonOutcome(json, items.Raw(), {});
  // In JSON each record keeps just its own fields, so FExtra is not added to the first.
  EXPECT_EQ(Json::parse(json.str()), Json::parse(R"({"result": [{"FItemID": 1, "FName": "Cash"},
                {"FItemID": 20, "FName": "Bank", "FExtra": true}]})"));
}

}  // namespace
}  // namespace client
