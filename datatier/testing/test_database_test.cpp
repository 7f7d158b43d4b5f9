// The comparison both real-database suites judge a call by: a comparison that misses a change
// would let every one of their checks pass on a database the call damaged.
#include "datatier/testing/test_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "datatier/core/table_access.h"
#include "datatier/schema/schema.h"

namespace datatier::testing {
namespace {

using datatier::db::Value;

const std::string kCounters(datatier::schema::kIdCounters);

std::vector<Value> Counter(const std::string& table, std::int64_t last) {
  return {Value{table}, Value{last}};
}

// The demo-like start: two counters and two plain rows.
Snapshot Start() {
  return {
      {kCounters, {Counter("Item", 5), Counter("QXVoucherTpl", 3)}},
      {"Item", {{Value{std::int64_t{1}}, Value{std::string("a")}}}},
  };
}

TEST(Differences, ReportsEveryRowLostOrGainedInAPlainTableUnderEitherRule) {
  Snapshot after = Start();
  after["Item"] = {{Value{std::int64_t{1}}, Value{std::string("b")}}};
  for (Counters rule : {Counters::kUnchanged, Counters::kMayAdvance}) {
    EXPECT_EQ(Differences(Start(), Start(), rule), "");
    EXPECT_EQ(Differences(Start(), after, rule), "Item lost (1, 'a')\nItem gained (1, 'b')\n");
  }
}

TEST(Differences, CountsARowAsOftenAsItOccurs) {
  Snapshot before = Start();
  before["Item"].push_back(before["Item"].front());
  EXPECT_EQ(Differences(before, Start(), Counters::kUnchanged), "Item lost (1, 'a')\n");
}

TEST(Differences, TellsATableGoneOrNew) {
  Snapshot fewer = Start();
  fewer.erase("Item");
  EXPECT_EQ(Differences(Start(), fewer, Counters::kUnchanged), "Item: the table is gone\n");
  EXPECT_EQ(Differences(fewer, Start(), Counters::kUnchanged), "Item: a new table\n");
}

TEST(Differences, LetsCountersAdvanceOnlyWhenAskedAndNeverMoveBackOrVanish) {
  struct Case {
    const char* what;
    TableRows counters_after;
    bool allowed_when_they_may_advance;
  };
  const Case cases[] = {
      {"one moved up", {Counter("Item", 9), Counter("QXVoucherTpl", 3)}, true},
      {"one begun", {Counter("Acct", 1), Counter("Item", 5), Counter("QXVoucherTpl", 3)}, true},
      {"one moved down", {Counter("Item", 4), Counter("QXVoucherTpl", 3)}, false},
      {"one gone", {Counter("Item", 5)}, false},
      {"one up, another down", {Counter("Item", 9), Counter("QXVoucherTpl", 2)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Snapshot after = Start();
    after[kCounters] = c.counters_after;
    EXPECT_NE(Differences(Start(), after, Counters::kUnchanged), "");
    EXPECT_EQ(Differences(Start(), after, Counters::kMayAdvance).empty(),
              c.allowed_when_they_may_advance);
  }
}

TEST(Differences, AnAdvancedCounterHidesNoChangeElsewhere) {
  Snapshot after = Start();
  after[kCounters] = {Counter("Item", 6), Counter("QXVoucherTpl", 3)};
  after["Item"].push_back({Value{std::int64_t{6}}, Value{std::string("new")}});
  EXPECT_EQ(Differences(Start(), after, Counters::kMayAdvance), "Item gained (6, 'new')\n");
}

// SQL sees an amount in currency units, which SQLite computes in binary floating point: a
// snapshot must hold the exact amount, or a change in the last place of a large one would pass.
TEST(TakeSnapshot, TellsAmountsApartInTheirLastPlace) {
  namespace schema = datatier::schema;
  for (Engine engine : kEngines) {
    SCOPED_TRACE(EngineName(engine));
    if (ReasonToSkip(engine)) continue;
    auto db = TestDatabase::Create(TestDatabase::Contents::kSchema, engine);
    auto connection = db->Open();
    connection->Execute(
        "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (1, 1, 'A', 'a')");
    auto put = [&](std::int64_t scaled) {
      Value row[] = {Value{std::int64_t{1}}, Value{std::int64_t{1}}, Value{scaled}};
      connection->Execute(datatier::InsertSql(*connection, schema::Table(schema::kEntries),
                                              {"FID", "FParentID", "FAmount"}),
                          row);
    };
    put(9'223'372'036'854'775'807);
    Snapshot before = db->TakeSnapshot();
    connection->Execute("DELETE FROM QXVoucherTplEntry");
    put(9'223'372'036'854'775'806);
    EXPECT_NE(Differences(before, db->TakeSnapshot(), Counters::kUnchanged), "");
  }
}

// A suite started for an engine runs on that engine: every setting of the table is taken, and
// any other is refused naming them all, never run on a default.
TEST(ChooseEngine, TakesEverySettingOfTheTableAndRefusesAnyOther) {
  const char* kept = std::getenv("PARVOLIN_WHOLESTACK_DB");
  const std::string saved = kept ? kept : "";
  for (const EngineEntry& entry : kEngineTable) {
    setenv("PARVOLIN_WHOLESTACK_DB", std::string(entry.setting).c_str(), 1);
    EXPECT_EQ(ChooseEngine(), entry.engine) << entry.setting;
  }
  setenv("PARVOLIN_WHOLESTACK_DB", "odbc", 1);
  try {
    ChooseEngine();
    ADD_FAILURE() << "'odbc' was taken";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "PARVOLIN_WHOLESTACK_DB is 'odbc'; it takes one of 'sqlite', 'postgresql', "
                 "'odbc-sqlite', 'odbc-postgresql'");
  }
  if (kept)
    setenv("PARVOLIN_WHOLESTACK_DB", saved.c_str(), 1);
  else
    unsetenv("PARVOLIN_WHOLESTACK_DB");
}

// What a test writes through an engine's connection string, the same database shows through the
// engine's own provider; and the string for another database reaches that one, not this.
TEST(TestDatabase, ReachesItsDatabaseThroughEitherProviderAndOthersByName) {
  for (Engine engine : kEngines) {
    SCOPED_TRACE(EngineName(engine));
    if (ReasonToSkip(engine)) continue;
    auto db = TestDatabase::Create(TestDatabase::Contents::kSchema, engine);
    auto other = TestDatabase::Create(TestDatabase::Contents::kSchema, engine);
    db->Execute(
        "INSERT INTO QXVoucherTpl (FID, FParentID, FNumber, FName) VALUES (1, 1, 'A', 'a')");
    EXPECT_EQ(testing::Count(db->NativeConnectString(), "QXVoucherTpl"), 1);
    EXPECT_EQ(other->Count("QXVoucherTpl"), 0);
    const std::string name =
        NativeEngine(engine) == Engine::kSQLite
            ? dynamic_cast<const SQLiteTestDatabase&>(*db).path()
            : std::get<std::string>(db->Query("SELECT current_database()").At(0, 0));
    EXPECT_EQ(testing::Count(other->ConnectStringFor(name), "QXVoucherTpl"), 1);
  }
}

}  // namespace
}  // namespace datatier::testing
