// The filter option and the checks through the whole stack: texts stored verbatim whatever
// they hold, and checks that answer without running anything beyond one SELECT.
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

using ChecksTest = StackTest;

constexpr LONG kExpenseClaims = 3;        // a row of qxtranstables in the demo set
constexpr std::size_t kFilterColumn = 3;  // FID, FName, FTableName, FFilter

TEST_F(ChecksTest, UpdateOptionStoresEveryTextVerbatimAndTouchesNothingElse) {
  const std::u16string_view options[] = {
      u"FName<>'O''Brien'",
      u"it's",
      u"x' ; drop table qxtranstables; --",
      u"'); DELETE FROM QXVoucherTpl; --",
      u"''",
      u"Gr\u00fc\u00dfe \u00bd \u2013 \"quoted\" ; \\ %",
      u"",
  };
  Snapshot before = db_->TakeSnapshot();
  for (std::u16string_view option : options) {
    SCOPED_TRACE(com::Utf16ToUtf8(option));
    com::Variant result = Call(u"UpdateOption", option, kExpenseClaims);
    EXPECT_TRUE(result.IsEmpty()) << Show(result);

    Snapshot expected = before;
    for (auto& row : expected["qxtranstables"])
      if (row[0] == datatier::db::Value{std::int64_t{kExpenseClaims}})
        row[kFilterColumn] = com::Utf16ToUtf8(option);
    EXPECT_EQ(Differences(expected, db_->TakeSnapshot(), Counters::kMayAdvance), "");
  }
}

TEST_F(ChecksTest, UpdateOptionForAnIdentifierNoRowHasChangesNothing) {
  Snapshot before = db_->TakeSnapshot();
  for (LONG fid : {LONG{99}, LONG{-3}, LONG{0}}) Call(u"UpdateOption", u"FID=1", fid);
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
}

TEST_F(ChecksTest, ChecksAnswerAndNeverRunASecondStatement) {
  struct Case {
    const char16_t* expression;
    const char16_t* table;  // null: CheckExp, else CheckFilter on this table
    bool accepted;
  } cases[] = {
      {u"1", nullptr, true},
      {u"1500 * 0.2", nullptr, true},
      {u"(SELECT count(*) FROM qxtranstables)", nullptr, true},
      {u"1500 *", nullptr, false},
      {u"1; delete from qxtranstables", nullptr, false},
      {u"1; DROP TABLE qxtranstables", nullptr, false},
      {u"1;delete from QXVoucherTplEntry;", nullptr, false},
      {u"FID = 1", u"qxtranstables", true},
      {u"FAmount > 100", u"QXVoucherTplEntry", true},
      {u"NoSuchColumn = 1", u"qxtranstables", false},
      {u"1 = 1", u"NoSuchTable", false},
      {u"", u"qxtranstables", false},
      {u"1 = 1; delete from qxtranstables", u"qxtranstables", false},
      {u"FID = 1", u"qxtranstables; delete from qxtranstables", false},
  };
  Snapshot before = db_->TakeSnapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.expression) +
                 (c.table ? " on " + com::Utf16ToUtf8(c.table) : std::string()));
    com::Variant answer =
        c.table ? Call(u"CheckFilter", c.expression, c.table) : Call(u"CheckExp", c.expression);
    EXPECT_EQ(Show(answer), c.accepted ? "BOOL true" : "BOOL false");
  }
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
}

// The caller's text runs in the database's own dialect, so these answers differ by engine, as
// the data tier's README lists; the parity test counts on this test's answers differing.
TEST_F(ChecksTest, TheCallersSqlRunsInTheDatabasesOwnDialect) {
  struct Case {
    const char16_t* expression;
    const char16_t* table;  // null: CheckExp, else CheckFilter on this table
    bool on_sqlite;
    bool on_postgresql;
  } cases[] = {
      {u"1/0", nullptr, true, false},                  // Null on SQLite, an error on the server
      {u"'a' + 1", nullptr, true, false},              // loose types and strict ones
      {u"FNumber = 1", u"QXVoucherTpl", true, false},  // text against a number
      {u"1::integer", nullptr, false, true},           // the server's cast
      {u"FAmount * 3 > 0", u"QXVoucherTplEntry", true, true},  // alike: arithmetic on amounts
  };
  bool sqlite = ChooseEngine() == Engine::kSQLite;
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.expression));
    com::Variant answer =
        c.table ? Call(u"CheckFilter", c.expression, c.table) : Call(u"CheckExp", c.expression);
    EXPECT_EQ(Show(answer), (sqlite ? c.on_sqlite : c.on_postgresql) ? "BOOL true" : "BOOL false");
  }
}

}  // namespace
}  // namespace wholestack
