/*
 * Checks the conversions between JSON and VARIANT in both directions, and the cell text made for
 * tables. The VARIANT side comes first: scalars, a by-reference value and a recordset are built by
 * hand and compared with the JSON expected. The JSON side then starts from parsed text, since the
 * parser decides whether a number is an integer or a double, and looks at the type tag as well as
 * the value. The last test joins the two directions in a round trip through real records and
 * vectors.
 */
#include "tools/callkit/values.h"

#include <limits>

#include "tools/callkit/test_support.h"

namespace callkit {
namespace {

using ValuesTest = ClientTest;

// Currency is a 64-bit integer counting ten-thousandths, so 125'000 stands for 12.5.
TEST_F(ValuesTest, ScalarsBecomeTheirJson) {
  struct Case {
    com::Variant value;
    Json json;
  } cases[] = {
      {com::Variant(), nullptr},
      {com::Variant(com::kNull), nullptr},
      {com::Variant(true), true},
      {com::Variant(false), false},
      {com::Variant(LONG{-7}), -7},
      {com::Variant(SHORT{3}), 3},
      {com::Variant(LONGLONG{1} << 40), LONGLONG{1} << 40},
      {com::Variant(2.5), 2.5},
      {com::Variant(u"Grüße \"quoted\""), "Grüße \"quoted\""},
      {com::Variant::Currency(125'000), 12.5},
      // Beyond 15 significant digits a double would change the amount: exact text instead.
      {com::Variant::Currency(std::numeric_limits<LONGLONG>::max()), "922337203685477.5807"},
      {com::Variant::Date(com::MakeDate(2026, 3, 4, 5, 6, 7)), "2026-03-04T05:06:07"},
      {com::Variant(static_cast<IDispatch*>(nullptr)), nullptr},
      {com::Variant(com::kMissing), nullptr},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VariantToJson(c.value.Raw()), c.json) << "vt " << c.value.Type();
}

TEST_F(ValuesTest, ByReferenceValuesAreReadThrough) {
  LONG target = 41;
  com::Variant ref = com::Variant::Ref(&target);
  // The target changes after the reference is made, so 42 can only come from following the pointer
  // at conversion time; a copy taken earlier would give 41.
  target = 42;
  EXPECT_EQ(VariantToJson(ref.Raw()), 42);
}

TEST_F(ValuesTest, RecordsetBecomesFieldsAndRows) {
  // The cells form one flat list, row after row: four fields times the row count of 2 needs
  // exactly eight values.
  auto rs = ado::MakeRecordset(
      {{u"FID", adInteger}, {u"FName", adVarWChar}, {u"FDate", adDate}, {u"FAmount", adCurrency}},
      {com::Variant(LONG{1}), com::Variant(u"Rent"), com::Variant::Date(com::MakeDate(2026, 1, 31)),
       com::Variant::Currency(1'000'500), com::Variant(LONG{2}), com::Variant(com::kNull),
       com::Variant(com::kNull), com::Variant::Currency(0)},
      2);
  // An ordered_json object compares its keys in order, so "fields" must come before "rows". The
  // amount 1'000'500 is 100.05 after division by 10,000.
  Json expected = Json::parse(R"({"fields": ["FID", "FName", "FDate", "FAmount"],
      "rows": [[1, "Rent", "2026-01-31T00:00:00", 100.05], [2, null, null, 0.0]]})");
  EXPECT_EQ(VariantToJson(com::Variant(static_cast<IDispatch*>(rs.Get())).Raw()), expected);
}

TEST_F(ValuesTest, CellTextOfEachKind) {
  EXPECT_EQ(CellText(com::Variant(u"a\tb\r\nc").Raw()), "a\tb\r\nc");  // escaping is the table's
  EXPECT_EQ(CellText(com::Variant().Raw()), "");
  EXPECT_EQ(CellText(com::Variant(com::kNull).Raw()), "NULL");
  EXPECT_EQ(CellText(com::Variant(true).Raw()), "true");
  EXPECT_EQ(CellText(com::Variant::Currency(-12'345).Raw()), "-1.2345");
  EXPECT_EQ(CellText(com::Variant::Date(com::MakeDate(2026, 1, 31, 8)).Raw()),
            "2026-01-31T08:00:00");
}

TEST_F(ValuesTest, JsonScalarsBecomeTheirVariants) {
  com::Variant i = JsonToVariant(Json::parse("-2147483648"));
  ASSERT_EQ(i.Type(), VT_I4);
  EXPECT_EQ(i.Raw().lVal, std::numeric_limits<LONG>::min());
  // The parser keeps 3.0 as a floating-point number because of its fraction part, and 1e2 because
  // of its exponent, so whole values written this way still become R8 and not I4.
  com::Variant r = JsonToVariant(Json::parse("3.0"));
  ASSERT_EQ(r.Type(), VT_R8);
  EXPECT_EQ(r.Raw().dblVal, 3.0);
  EXPECT_EQ(JsonToVariant(Json::parse("1e2")).Type(), VT_R8);
  EXPECT_EQ(JsonToVariant(Json::parse("null")).Type(), VT_NULL);
  com::Variant b = JsonToVariant(Json::parse("true"));
  ASSERT_EQ(b.Type(), VT_BOOL);
  EXPECT_EQ(b.Raw().boolVal, VARIANT_TRUE);
  com::Variant s = JsonToVariant(Json::parse(R"("it's ü")"));
  ASSERT_EQ(s.Type(), VT_BSTR);
  EXPECT_EQ(com::View(s.Raw().bstrVal), u"it's ü");
}

TEST_F(ValuesTest, IntegersBeyond32BitsAreRefusedNotTruncated) {
  // The first two are one step outside the range of LONG. The third is 2^64-1, which the parser
  // holds as unsigned; read as a signed 64-bit number it would be -1 and would wrongly pass a
  // range check.
  for (const char* text : {"2147483648", "-2147483649", "18446744073709551615"})
    EXPECT_THROW(JsonToVariant(Json::parse(text)), ValueError) << text;
}

// Found by fuzzing: an argument of 200,000 nested arrays overflowed the stack.
TEST_F(ValuesTest, NestingBeyondABoundIsRefusedNotACrash) {
  auto nested = [](int levels) {
    return Json::parse(std::string(static_cast<std::size_t>(levels), '[') +
                       std::string(static_cast<std::size_t>(levels), ']'));
  };
  // Accepting 64 levels and refusing 66 pins the bound closely, while 65 is left unasserted.
  EXPECT_NO_THROW(JsonToVariant(nested(64)));
  EXPECT_THROW(JsonToVariant(nested(66)), ValueError);
  EXPECT_THROW(JsonToVariant(nested(200'000)), ValueError);
}

TEST_F(ValuesTest, ObjectsAndArraysBecomeRecordsAndVectors) {
  SKIP_WITHOUT_RECORD_LIBRARY();
  Json template_record = Json::parse(R"({"FID": -1, "FName": "Rent", "FRate": 0.5,
      "FNote": null, "Entry": [{"FID": -1, "FSummary": "a"}, {"FID": 7, "FSummary": "b"}]})");
  com::Variant value = JsonToVariant(template_record);
  ObjectShape shape = ShapeOf(value.Raw());
  ASSERT_TRUE(shape.record);
  EXPECT_EQ(records::GetValue(shape.record.Get(), u"FID").Type(), VT_I4);
  EXPECT_EQ(records::GetValue(shape.record.Get(), u"FRate").Type(), VT_R8);
  EXPECT_EQ(records::GetValue(shape.record.Get(), u"FNote").Type(), VT_NULL);
  ObjectShape entries = ShapeOf(records::GetValue(shape.record.Get(), u"Entry").Raw());
  ASSERT_TRUE(entries.vector);
  EXPECT_EQ(records::Count(entries.vector.Get()), 2);
  // Back to JSON: the same document, in the same key order.
  Json back = VariantToJson(value.Raw());
  // Comparing the dumped text is stricter than comparing values: 1 and 1.0 are equal as JSON
  // numbers but print differently, so a changed number type would show here.
  EXPECT_EQ(back.dump(), template_record.dump());
}

}  // namespace
}  // namespace callkit
