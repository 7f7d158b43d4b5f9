/*
 * Checks the conversions between VARIANTs and database cells against literal expected values. Each
 * direction is tested on its own rather than as a round trip, so two errors that cancel each other
 * out would still show. Refusals are checked by catching the com::ComError and comparing its
 * number, and in one test also the start of its description. No database is opened and the tests
 * share no state, so they can run in any order.
 */
#include "datatier/core/values.h"

#include <gtest/gtest.h>

#include "platform/com/error.h"

namespace datatier {
namespace {

using db::ColumnType;
using db::Value;

TEST(ParseDateText, TakesTheAgreedFormsOnly) {
  EXPECT_EQ(ParseDateText("2024-02-29 13:05:07"), com::MakeDate(2024, 2, 29, 13, 5, 7));
  EXPECT_EQ(ParseDateText("2024-02-29"), com::MakeDate(2024, 2, 29));
  EXPECT_EQ(ParseDateText("2000-02-29"), com::MakeDate(2000, 2, 29));
  EXPECT_EQ(ParseDateText("2024-02-29T00:00:01"), com::MakeDate(2024, 2, 29, 0, 0, 1));
  // Three of these fail on length alone (9, 8 and 9 characters, where 10 or 19 are needed). The
  // others have the right form and fail a range check: 1900 divides by 100 but not by 400, so
  // unlike 2000 it has no 29 February.
  for (const char* bad : {"2023-02-29", "1900-02-29", "2024-04-31", "2024-13-01", "2024-1-01",
                          "24-01-01", "2024-01-01 25:00:00", "yesterday"})
    EXPECT_EQ(ParseDateText(bad), std::nullopt) << bad;
  // 86,399/86,400 of a day has no exact binary form. DateText adds half a millisecond before
  // taking the floor, so a DATE a hair low still gives :59 and not :58.
  EXPECT_EQ(DateText(com::MakeDate(1999, 12, 31, 23, 59, 59)), "1999-12-31 23:59:59");
  // Stored truncated to its second, where the platform's own text rounds (09:30:01).
  EXPECT_EQ(DateText(com::MakeDate(2026, 3, 1, 9, 30) + 0.7 / 86400), "2026-03-01 09:30:00");
}

// Money cells count ten-thousandths, so 250 becomes 2,500,000. Halves go to the even neighbour:
// 2.5 gives 2, "1.00005" is 10,000.5 units and gives 10,000, and "1.5e-4" is 1.5 units and gives
// 2.
TEST(ToCell, ConvertsByTheColumnsType) {
  struct Case {
    com::Variant value;
    ColumnType type;
    Value cell;
  } cases[] = {
      {com::Variant(LONG{-1}), ColumnType::kInteger, std::int64_t{-1}},
      {com::Variant(u"25"), ColumnType::kInteger, std::int64_t{25}},
      {com::Variant(2.5), ColumnType::kInteger, std::int64_t{2}},
      {com::Variant(LONG{7}), ColumnType::kText, std::string("7")},
      {com::Variant(u"Kasse \u00e4"), ColumnType::kText, std::string("Kasse \xc3\xa4")},
      {com::Variant::Currency(1'234'567), ColumnType::kMoney, std::int64_t{1'234'567}},
      {com::Variant(u"99.995"), ColumnType::kMoney, std::int64_t{999'950}},
      {com::Variant(LONG{250}), ColumnType::kMoney, std::int64_t{2'500'000}},
      {com::Variant(0.1), ColumnType::kMoney, std::int64_t{1'000}},
      // Within CY's range although beyond 9.2e18 units, which the data tier once refused.
      {com::Variant(921'000'000'000'000.0), ColumnType::kMoney,
       std::int64_t{9'210'000'000'000'000'000}},
      // Text digit by digit, as the platform reads it: the half goes to the even neighbour.
      {com::Variant(u"1.00005"), ColumnType::kMoney, std::int64_t{10'000}},
      {com::Variant(u"1.5e-4"), ColumnType::kMoney, std::int64_t{2}},
      {com::Variant::Date(com::MakeDate(2024, 5, 6, 7, 8, 9)), ColumnType::kDate,
       std::string("2024-05-06 07:08:09")},
      {com::Variant(u"2024-05-06"), ColumnType::kDate, std::string("2024-05-06 00:00:00")},
      {com::Variant(), ColumnType::kInteger, std::monostate{}},
      {com::Variant(com::kNull), ColumnType::kText, std::monostate{}},
  };
  for (const Case& c : cases) {
    // Variants are equal only when they hold the same alternative, so this checks the cell's kind
    // as well as its value.
    EXPECT_EQ(ToCell(c.value.Raw(), c.type, "T.C"), c.cell) << static_cast<int>(c.type);
  }
}

// The number comes by two routes: a conversion that throws keeps its own, as 3e10 does with
// overflow, while one that yields no cell leaves the type mismatch ToCell starts with.
TEST(ToCell, RefusalsNameTheColumnAndKeepTheConversionsNumber) {
  struct Case {
    com::Variant value;
    ColumnType type;
    HRESULT hr;
  } cases[] = {
      {com::Variant(u"abc"), ColumnType::kInteger, CTL_E_TYPEMISMATCH},
      {com::Variant(3e10), ColumnType::kInteger, CTL_E_OVERFLOW},
      {com::Variant(u"ten dollars"), ColumnType::kMoney, CTL_E_TYPEMISMATCH},
      {com::Variant(1e300), ColumnType::kMoney, CTL_E_OVERFLOW},
      {com::Variant(true), ColumnType::kMoney, CTL_E_TYPEMISMATCH},
      {com::Variant::Date(2.0), ColumnType::kMoney, CTL_E_TYPEMISMATCH},
      {com::Variant(u"31.02.2024"), ColumnType::kDate, CTL_E_TYPEMISMATCH},
  };
  for (const Case& c : cases) {
    try {
      ToCell(c.value.Raw(), c.type, "QXVoucherTpl.FParentID");
      ADD_FAILURE() << "converted";
    } catch (const com::ComError& e) {
      EXPECT_EQ(e.hr(), c.hr);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(e.description().rfind(u"QXVoucherTpl.FParentID: ", 0), 0u);
    }
  }
}

// Every numeric type is money, and only one beyond CY's range overflows.
TEST(ToCell, TakesMoneyFromEveryNumericType) {
  VARIANT raw{};
  raw.vt = VT_UI4;
  raw.ulVal = 5;
  const com::Variant ui4(raw);
  raw = {};
  raw.vt = VT_I1;
  raw.cVal = 5;
  const com::Variant i1(raw);
  raw = {};
  raw.vt = VT_UI2;
  raw.uiVal = 7;
  const com::Variant ui2(raw);
  com::Variant decimal;
  // The temporary lives until the whole expression ends, so the pointer to its VARIANT stays valid
  // during the call.
  ASSERT_EQ(VariantChangeType(decimal.put(), &com::Variant(2.5).Raw(), 0, VT_DECIMAL), S_OK);
  struct Case {
    const com::Variant& value;
    std::int64_t units;
  } cases[] = {
      {ui4, 50'000},
      {i1, 50'000},
      {ui2, 70'000},
      {decimal, 25'000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ToCell(c.value.Raw(), ColumnType::kMoney, "T.C"), Value{c.units}) << c.value.Type();

  // CY ends near 9.22e14 because it is a 64-bit count of ten-thousandths; 2^62 fits a LONGLONG but
  // not once scaled by 10,000.
  const com::Variant too_large[] = {com::Variant(LONGLONG{1} << 62), com::Variant(u"1e20"),
                                    com::Variant(u"99999999999999999999")};
  for (const com::Variant& v : too_large) {
    try {
      ToCell(v.Raw(), ColumnType::kMoney, "T.C");
      ADD_FAILURE() << "converted";
    } catch (const com::ComError& e) {
      EXPECT_EQ(e.hr(), CTL_E_OVERFLOW);
    }
  }
  try {
    ToCell(com::Variant(true).Raw(), ColumnType::kMoney, "T.C");
    ADD_FAILURE() << "converted";
  } catch (const com::ComError& e) {
    EXPECT_EQ(e.hr(), CTL_E_TYPEMISMATCH);
  }
}

TEST(ToVariant, GivesNaturalTypes) {
  EXPECT_EQ(ToVariant(std::int64_t{5}, ColumnType::kInteger).Type(), VT_I4);
  EXPECT_EQ(ToVariant(std::int64_t{1} << 40, ColumnType::kInteger).Type(), VT_I8);
  EXPECT_EQ(ToVariant(std::monostate{}, ColumnType::kInteger).Type(), VT_NULL);
  com::Variant money = ToVariant(std::int64_t{2'500'000}, ColumnType::kMoney);
  // Stops the test on another type, since cyVal means something only in a VT_CY.
  ASSERT_EQ(money.Type(), VT_CY);
  EXPECT_EQ(money.Raw().cyVal.int64, 2'500'000);
  com::Variant date = ToVariant(std::string("2024-05-06 07:08:09"), ColumnType::kDate);
  ASSERT_EQ(date.Type(), VT_DATE);
  EXPECT_EQ(date.Raw().date, com::MakeDate(2024, 5, 6, 7, 8, 9));
  // A cell without its column's form keeps its own kind.
  EXPECT_EQ(ToVariant(std::string("soon"), ColumnType::kDate).Type(), VT_BSTR);
  // Text in an integer column matches no case of its type and falls through to the conversion by
  // the cell's own kind.
  EXPECT_EQ(ToVariant(std::string("x"), ColumnType::kInteger).Type(), VT_BSTR);
}

}  // namespace
}  // namespace datatier
