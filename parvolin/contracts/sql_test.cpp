/*
 * Pins the exact text of both helpers, including the ends of the LONG range.
 */
#include "parvolin/contracts/sql.h"

#include <gtest/gtest.h>

namespace {

using parvolin::contracts::Decimal;
using parvolin::contracts::QuoteLiteral;

TEST(Sql, IdentifiersEnterAsPlainDecimalText) {
  EXPECT_EQ(Decimal(0), u"0");
  EXPECT_EQ(Decimal(-12), u"-12");
  EXPECT_EQ(Decimal(-2147483647 - 1), u"-2147483648");
  EXPECT_EQ(Decimal(2147483647), u"2147483647");
}

TEST(Sql, LiteralsDoubleEveryQuote) {
  EXPECT_EQ(QuoteLiteral(u""), u"''");
  EXPECT_EQ(QuoteLiteral(u"it's"), u"'it''s'");
  // Two quotes double to four, and the outer pair makes six.
  EXPECT_EQ(QuoteLiteral(u"''"), u"''''''");
  EXPECT_EQ(QuoteLiteral(u"x'; drop table t; --"), u"'x''; drop table t; --'");
}

}  // namespace
