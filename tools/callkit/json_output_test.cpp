/*
 * Tests the written JSON in two ways: parsed, for its meaning, and as exact text where the layout
 * counts. The recordsets are built in memory, so no component is called.
 */
#include "tools/callkit/json_output.h"

#include <algorithm>
#include <sstream>

#include "tools/callkit/test_support.h"
#include "tools/callkit/values.h"

namespace callkit {
namespace {

using JsonOutputTest = ClientTest;

TEST_F(JsonOutputTest, JsonOutcomeOfARecordsetAndAnOutValue) {
  std::ostringstream out;
  std::vector<OutValue> outs;
  outs.push_back({u"lngFID", com::Variant(LONG{5})});
  WriteJsonOutcome(out, AsVariant(Headers()).Raw(), outs);
  Json expected = Json::parse(R"({"result": {"fields": ["FID", "FNumber", "FName", "FDate"],
      "rows": [[1, "T-1", "Rent", "2026-01-31T00:00:00"], [12, "T-12", null, null]]},
      "out": {"lngFID": 5}})");
  // The text is kept because it is checked twice: the newline count of 3 is one before each of the
  // two rows and one after the closing brace.
  const std::string text = out.str();
  EXPECT_EQ(Json::parse(text), expected);
  // One row per line, so that a reader can follow the stream.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST_F(JsonOutputTest, JsonOutcomeOfPlainResults) {
  // The cases are compared as exact text: Empty and a null object both read as null, and a
  // recordset without rows keeps its field names.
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

TEST_F(JsonOutputTest, LongRecordsetStreamsAsValidJson) {
  // Cells are laid out in row order, two to a row: cells 2i and 2i+1 belong to row i. The quotes
  // and the newline in the text must come out escaped, or the parse below would fail.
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

TEST_F(JsonOutputTest, JsonErrorCarriesTheHresultInHex) {
  std::ostringstream out;
  WriteJsonError(out, FACILITY_ITF_BASE, u"Recordset is nothing");
  EXPECT_EQ(out.str(), R"({"error":{"hresult":"0x80040000","description":"Recordset is nothing"}})"
                       "\n");
  EXPECT_EQ(HresultText(CTL_E_TYPEMISMATCH), "0x800A000D");
}

}  // namespace
}  // namespace callkit
