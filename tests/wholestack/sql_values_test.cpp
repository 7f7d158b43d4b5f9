// What SQL sees and what reads back, on every engine: amounts are currency units to a filter or
// an expression while they stay exact through the stack, also in a database an older version of
// the schema made; dates are truncated to the second, by the clock and on the way in alike.
#include <climits>

#include "datatier/schema/schema.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

constexpr LONG kTravelExpense = 4;  // the demo set's template E001, 2 entries

class SqlValuesTest : public StackTest {
 protected:
  // FEntryID of the entries of `template_id` that `filter` selects, read through the data tier's
  // own filtered query, as a client program passes a stored filter option.
  std::vector<std::string> LinesWhere(LONG template_id, const std::u16string& filter) {
    auto store = com::CreateObject(u"Rowvane.LineStore");
    com::Variant rows = com::CallMethod(
        store.Get(), u"Query", db_->ConnectString16(),
        u"FParentID = " + com::Utf8ToUtf16(std::to_string(template_id)) + u" AND (" + filter + u")",
        u"FEntryID");
    return ReadRecordset(rows.Raw()).Column(u"FEntryID");
  }
};

com::ComPtr<_KeyedRecord> EntryOf(LONG line, com::Variant amount) {
  auto entry = Entry(line, u"Amount");
  records::SetValue(entry.Get(), u"FAmount", std::move(amount));
  return entry;
}

TEST_F(SqlValuesTest, AmountsReadInCurrencyUnitsInSqlAndRoundTripExactly) {
  struct Case {
    com::Variant written;
    const char* read;
  } cases[] = {
      {com::Variant::Currency(1'500'000), "CY 150.0000"},
      {com::Variant::Currency(15'000), "CY 1.5000"},
      {com::Variant::Currency(1), "CY 0.0001"},
      {com::Variant::Currency(LLONG_MAX), "CY 922337203685477.5807"},
      {com::Variant::Currency(LLONG_MIN), "CY -922337203685477.5808"},
      {com::Variant(u"-42.125"), "CY -42.1250"},
      {com::Variant(u"922337203685477.5807"), "CY 922337203685477.5807"},
      {com::Variant(-0.0001), "CY -0.0001"},
  };
  std::vector<com::ComPtr<_KeyedRecord>> entries;
  for (LONG line = 1; line <= static_cast<LONG>(std::size(cases)); ++line)
    entries.push_back(EntryOf(line, cases[line - 1].written));
  LONG id = Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"Amounts", entries));

  Rowset read = Entries(id);
  for (LONG line = 1; line <= static_cast<LONG>(std::size(cases)); ++line)
    EXPECT_EQ(Show(read.At(read.RowWhere(u"FEntryID", line), u"FAmount")), cases[line - 1].read)
        << "line " << line;

  using Lines = std::vector<std::string>;
  EXPECT_EQ(LinesWhere(id, u"FAmount > 100"), (Lines{"I4 1", "I4 4", "I4 7"}));
  EXPECT_EQ(LinesWhere(id, u"FAmount * 2 = 3"), (Lines{"I4 2"}));
  EXPECT_EQ(LinesWhere(id, u"FAmount = 0.0001"), (Lines{"I4 3"}));
  EXPECT_EQ(LinesWhere(id, u"FAmount < 0 AND FAmount > -50"), (Lines{"I4 6", "I4 8"}));
  EXPECT_EQ(LinesWhere(id, u"FAmount BETWEEN 1 AND 200"), (Lines{"I4 1", "I4 2"}));
  EXPECT_EQ(Show(Call(u"CheckFilter", u"FAmount > 100", u"QXVoucherTplEntry")), "BOOL true");
  // The same SQL through the database's own client, as any other program reads the table.
  datatier::db::Rows counted =
      db_->Query("SELECT count(*) FROM QXVoucherTplEntry WHERE FParentID = " + std::to_string(id) +
                 " AND FAmount > 100 AND FAmount < 1000");
  EXPECT_EQ(counted.At(0, 0), datatier::db::Value{std::int64_t{1}});
}

// A database as the first version of the schema made it: amounts as integers scaled by 10,000.
class AmountsMigrationTest : public SqlValuesTest {
 protected:
  void MakeVersionOne() { wholestack::MakeVersionOne(*db_); }
};

TEST_F(AmountsMigrationTest, AVersionOneDatabaseMigratesWithoutLosingADigit) {
  MakeVersionOne();
  const std::pair<const char*, const char*> stored[] = {
      {"2500000", "CY 250.0000"},
      {"1", "CY 0.0001"},
      {"9223372036854775807", "CY 922337203685477.5807"},
      {"-9223372036854775808", "CY -922337203685477.5808"},
      {"-15000", "CY -1.5000"},
      {"NULL", "NULL"},
  };
  for (std::size_t i = 0; i < std::size(stored); ++i) {
    std::string fid = std::to_string(i + 1);
    db_->Execute("INSERT INTO QXVoucherTplEntry (FID, FParentID, FEntryID, FAmount) VALUES (" +
                 fid + ", 4, " + fid + ", " + stored[i].first + ")");
  }
  EXPECT_EQ(datatier::schema::Version(*db_->Open()), 1);

  datatier::schema::Ensure(*db_->Open());
  EXPECT_EQ(datatier::schema::Version(*db_->Open()), datatier::schema::kCurrentVersion);

  Rowset read = Entries(kTravelExpense);
  ASSERT_EQ(read.rows.size(), std::size(stored));
  for (LONG line = 1; line <= static_cast<LONG>(std::size(stored)); ++line)
    EXPECT_EQ(Show(read.At(read.RowWhere(u"FEntryID", line), u"FAmount")), stored[line - 1].second)
        << "line " << line;
  using Lines = std::vector<std::string>;
  EXPECT_EQ(LinesWhere(kTravelExpense, u"FAmount > 100"), (Lines{"I4 1", "I4 3"}));
  EXPECT_EQ(LinesWhere(kTravelExpense, u"FAmount = -1.5"), (Lines{"I4 5"}));

  // The migrated table takes new amounts as a fresh one does.
  LONG id = Save(Template(com::Variant(LONG{-1}), kSalesClass, u"S100", u"After",
                          {EntryOf(1, com::Variant::Currency(1'500'000))}));
  EXPECT_EQ(Entries(id).Column(u"FAmount"), (Lines{"CY 150.0000"}));
  EXPECT_EQ(LinesWhere(id, u"FAmount > 100"), (Lines{"I4 1"}));
}

// A DATE with a fraction of a second is stored as the second it falls in, never the next one,
// so that it reads back alike on every engine; 23:59:59.999 stays on its own day.
TEST_F(SqlValuesTest, DatesAreTruncatedToTheSecondOnTheWayIn) {
  const DATE second = 1.0 / 86'400;
  const std::pair<DATE, const char*> cases[] = {
      {com::MakeDate(2024, 3, 1, 9, 30, 0) + 0.7 * second, "DATE 2024-03-01 09:30:00"},
      {com::MakeDate(2024, 12, 31, 23, 59, 59) + 0.999 * second, "DATE 2024-12-31 23:59:59"},
      {com::MakeDate(2024, 3, 1, 9, 30, 5), "DATE 2024-03-01 09:30:05"},
      // Before 1899-12-30 a DATE is negative and its time counts from midnight the other way.
      {com::MakeDate(1850, 6, 1, 12, 0, 0) - 0.6 * second, "DATE 1850-06-01 12:00:00"},
  };
  auto store = com::CreateObject(u"Rowvane.HeadStore");
  LONG fid = 100;
  for (const auto& [written, read] : cases) {
    SCOPED_TRACE(read);
    std::u16string number = u"D" + com::Utf8ToUtf16(std::to_string(++fid));
    auto header = Record({{u"FID", com::Variant(fid)},
                          {u"FParentID", com::Variant(LONG{3})},
                          {u"FNumber", com::Variant(number)},
                          {u"FName", com::Variant(number)},
                          {u"FDate", com::Variant::Date(written)}});
    IDispatch* argument = header.Get();
    com::CallMethod(store.Get(), u"Insert", db_->ConnectString16(), com::Variant::Ref(&argument));
    Rowset headers = Headers(3);
    EXPECT_EQ(Show(headers.At(headers.RowWhere(u"FID", fid), u"FDate")), read);
  }
}

// The clock is read truncated as well: it never tells a second the database has not reached.
// Rounding would show as soon as the clock is read in the second half of a second, which the
// loop waits for (half a second at most).
TEST_F(SqlValuesTest, TheClockNeverRunsAheadOfTheDatabase) {
  const char* now_sql = NativeEngine(ChooseEngine()) == Engine::kSQLite
                            ? "SELECT strftime('%Y-%m-%d %H:%M:%f', 'now', 'localtime')"
                            : "SELECT to_char(clock_timestamp(), 'YYYY-MM-DD HH24:MI:SS.MS')";
  auto now = [&] { return std::get<std::string>(db_->Query(now_sql).At(0, 0)); };
  auto clock = com::CreateObject(u"Querrit.Clock");
  bool read_late_in_a_second = false;
  for (int i = 0; i < 10'000 && !read_late_in_a_second; ++i) {
    std::string before = now();
    com::Variant date = com::CallMethod(clock.Get(), u"CurrentDate", db_->ConnectString16());
    std::string after = now();
    ASSERT_LE(Show(date), "DATE " + after.substr(0, 19))
        << "read between " << before << " and " << after;
    read_late_in_a_second = before.substr(0, 19) == after.substr(0, 19) && before[20] >= '5';
  }
  EXPECT_TRUE(read_late_in_a_second);
}

}  // namespace
}  // namespace wholestack
