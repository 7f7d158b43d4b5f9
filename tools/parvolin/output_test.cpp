#include <algorithm>
#include <sstream>

#include "tools/parvolin/json_output.h"
#include "tools/parvolin/table_output.h"
#include "tools/parvolin/test_support.h"
#include "tools/parvolin/values.h"

namespace client {
namespace {

using OutputTest = ClientTest;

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
  WriteTableOutcome(out, AsVariant(Headers()).Raw(), true, {});
  EXPECT_EQ(out.str(),
            "FID  FNumber  FName  FDate\n"
            "---  -------  -----  -------------------\n"
            "1    T-1      Rent   2026-01-31T00:00:00\n"
            "12   T-12     NULL\n"
            "(2 rows)\n");
}

TEST_F(OutputTest, WideCharactersTakeTwoColumns) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("Grüße"), 5u);
  EXPECT_EQ(DisplayWidth("凭证模板"), 8u);
  TextTable table({"FName", "FID"});
  table.Measure({"凭证", "1"});
  table.Measure({"Rent", "2"});
  std::ostringstream out;
  table.WriteRow(out, {"凭证", "1"});
  table.WriteRow(out, {"Rent", "2"});
  EXPECT_EQ(out.str(), "凭证   1\nRent   2\n");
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
    WriteTableOutcome(out, c.result.Raw(), c.has_result, {});
    EXPECT_EQ(out.str(), c.text);
  }
  std::ostringstream out;
  WriteTableOutcome(out, com::Variant(LONG{1}).Raw(), true, outs);
  EXPECT_EQ(out.str(), "1\nlngFID = -3\n");
}

TEST_F(OutputTest, VectorOfRecordsAsTableAndJson) {
  SKIP_WITHOUT_RECORD_LIBRARY();
  com::Variant items = JsonToVariant(Json::parse(
      R"([{"FItemID": 1, "FName": "Cash"}, {"FItemID": 20, "FName": "Bank", "FExtra": true}])"));
  std::ostringstream table;
  WriteTableOutcome(table, items.Raw(), true, {});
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
