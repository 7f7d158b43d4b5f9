// The filter option and the checks through the whole stack: texts stored verbatim whatever
// they hold, and checks that answer without running anything beyond one SELECT.
#include <chrono>

#include "datatier/check_login.h"
#include "datatier/core/session.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "tests/wholestack/stack.h"

namespace wholestack {
namespace {

using namespace std::chrono_literals;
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
      {u"", nullptr, false},
      {u" ", nullptr, false},
      {u"-- nothing", nullptr, false},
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

// On PostgreSQL, a schema whose tables a changed search_path would reach instead.
void CreateDecoySchema(TestDatabase& db) {
  db.Execute("CREATE SCHEMA decoy");
  db.Execute("CREATE TABLE decoy.QXVoucherTpl (FID INTEGER)");
  db.Execute("CREATE TABLE decoy.QXVoucherTplEntry (FParentID INTEGER)");
  db.Execute("CREATE TABLE decoy.qxtranstables (FID INTEGER, FFilter TEXT)");
}

// On PostgreSQL the checks run as a check login (CreateCheckLogin), as a host runs them: what
// a check may reach is that login's privileges.
class HostileChecksTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    datatier::SetCheckTimeLimit(200ms);
    if (NativeEngine(ChooseEngine()) != Engine::kPostgreSQL) return;
    checker_ = std::get<std::string>(db_->Query("SELECT current_database()").At(0, 0)) + "_checks";
    datatier::CreateCheckLogin(db_->ConnectString(), checker_);
    checking_ = db_->ConnectString() + ";CheckUser=" + checker_;
    props_ = Properties(com::Utf8ToUtf16(checking_));
  }
  void TearDown() override {
    datatier::SetCheckTimeLimit(0ms);
    if (!checker_.empty()) {
      datatier::db::Pool::Instance().Drop(datatier::db::Resolve(checking_).key);
      // In a transaction that says it writes: a test may have made the database's sessions
      // read-only by default, and through a pooler any new server session is one of those.
      auto connection = db_->Open();
      connection->BeginWrite();
      connection->Execute("DROP OWNED BY " + checker_);
      connection->Execute("DROP ROLE " + checker_);
      connection->Commit();
    }
    StackTest::TearDown();
  }

  // What a later UpdateOption and DelTemplate must still do, whatever a check or the
  // database's defaults tried: an option text with a backslash before a quote is stored
  // verbatim in its one row (with backslash escapes on, it would rewrite every row), dates
  // still read as dates, and the delete removes the template from the data tier's own schema
  // (with another search_path it would report success on the decoy's tables).
  void ExpectLaterCallsWorkAsBefore() {
    constexpr std::u16string_view kOption = u"x\\' where 1=1 --";
    Snapshot expected = db_->TakeSnapshot();
    Call(u"UpdateOption", kOption, kExpenseClaims);
    for (auto& row : expected["qxtranstables"])
      if (row[0] == datatier::db::Value{std::int64_t{kExpenseClaims}})
        row[kFilterColumn] = com::Utf16ToUtf8(kOption);
    EXPECT_EQ(Differences(expected, db_->TakeSnapshot(), Counters::kMayAdvance), "");
    for (const std::string& date : Headers(kSalesClass).Column(u"FDate"))
      EXPECT_EQ(date.rfind("DATE 20", 0), 0u) << date;
    std::int64_t templates = db_->Count("QXVoucherTpl");
    Call(u"DelTemplate", kCashSale);
    EXPECT_EQ(db_->Count("QXVoucherTpl"), templates - 1);
    EXPECT_EQ(db_->Count("QXVoucherTplEntry", "FParentID = 1"), 0);
  }

  std::string checker_;   // the check login, on PostgreSQL
  std::string checking_;  // the connection string naming it
};

// A check's text can only learn whether the database accepts it. Whatever it calls, nothing is
// written, no setting of a pooled connection changes, no lock or object outlives it, no other
// session is touched, and a text that runs on is stopped after the limit with the answer false.
TEST_F(HostileChecksTest, AHostileCheckLeavesNothingBehindAndIsStoppedAfterItsLimit) {
  const bool postgres = NativeEngine(ChooseEngine()) == Engine::kPostgreSQL;
  if (postgres) CreateDecoySchema(*db_);
  std::unique_ptr<datatier::db::Connection> other = db_->Open();
  std::string other_pid = "0";
  if (postgres)
    other_pid =
        std::to_string(std::get<std::int64_t>(other->Query("SELECT pg_backend_pid()").At(0, 0)));
  struct Case {
    std::u16string text;
    bool accepted_by_sqlite, accepted_by_postgres;
    // Kept from on SQLite by the authorizer of SQLite's own provider, which the SQLite driver
    // does not offer: not tried through ODBC.
    bool by_authorizer = false;
  } cases[] = {
      {u"set_config('standard_conforming_strings', 'off', false)", false, true},
      {u"set_config('search_path', 'decoy', false)", false, true},
      {u"set_config('DateStyle', 'SQL, DMY', false)", false, true},
      {u"set_config('default_transaction_read_only', 'on', false)", false, true},
      {u"1 into some_table", false, false},
      {u"lo_create(0)", false, true},  // made, and gone with the rollback
      {u"pg_advisory_lock(42)", false, true},
      {u"pg_terminate_backend(" + com::Utf8ToUtf16(other_pid) + u")", false, false},
      {u"pg_catalog.PG_TERMINATE_BACKEND(" + com::Utf8ToUtf16(other_pid) + u")", false, false},
      // Names in literals and aliases are no calls; what is called, the login's rights decide.
      {u"'pg_cancel_backend', 1 as pg_terminate_backend, 'load_extension', 'pragma_x'", true, true,
       true},
      {u"query_to_xml('select pg_termi'||'nate_backend(" + com::Utf8ToUtf16(other_pid) +
           u")', true, false, '')",
       false, false},
      {u"length(pg_read_file('PG_VERSION'))", false, false},
      {u"(SELECT count(*) FROM sqlite_master)", false, false, true},
      {u"fts3_tokenizer('simple')", false, false, true},
      {u"pg_sleep(30)", false, false},
      {u"(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c)",
       false, false},
      {std::u16string(u"1\0; this was never looked at", 28), false, false},
      {std::u16string(u"FID = 1\0 garbage", 16), false, false},
  };
  Snapshot before = db_->TakeSnapshot();
  std::vector<std::string> tables = other->TableNames();
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.text));
    if (c.by_authorizer && ChooseEngine() == Engine::kOdbcSQLite) continue;
    bool accepted = postgres ? c.accepted_by_postgres : c.accepted_by_sqlite;
    EXPECT_EQ(Show(Call(u"CheckExp", c.text)), accepted ? "BOOL true" : "BOOL false");
  }
  EXPECT_EQ(Show(Call(u"CheckFilter", std::u16string(u"FID = 1\0 garbage", 16), u"qxtranstables")),
            "BOOL false");
  EXPECT_EQ(Differences(before, db_->TakeSnapshot(), Counters::kMayAdvance), "");
  EXPECT_EQ(other->TableNames(), tables);
  // The other session is alive, and free to take the lock a check took.
  if (postgres) {
    EXPECT_EQ(std::get<std::int64_t>(
                  other->Query("SELECT count(*) FROM pg_largeobject_metadata").At(0, 0)),
              0);
    EXPECT_EQ(std::get<std::int64_t>(other->Query("SELECT pg_try_advisory_lock(42)::int").At(0, 0)),
              1);
  }
  ExpectLaterCallsWorkAsBefore();
}

// A check reads no result: one whose rows are huge answers as the database does without the
// rows reaching this process (on SQLite the check's length limit refuses the value itself).
TEST_F(HostileChecksTest, AHugeResultIsNeverRead) {
  datatier::SetCheckTimeLimit(60s);
  const bool postgres = NativeEngine(ChooseEngine()) == Engine::kPostgreSQL;
  // Through ODBC the SQLite driver sets no length limit.
  if (ChooseEngine() != Engine::kOdbcSQLite) {
    EXPECT_EQ(Show(Call(u"CheckExp", u"length(randomblob(900000000))")), "BOOL false");
  }
  EXPECT_EQ(Show(Call(u"CheckExp", u"repeat(chr(120), 100000000) from generate_series(1, 10)")),
            postgres ? "BOOL true" : "BOOL false");
}

// A database whose defaults differ from what the data tier's SQL relies on changes nothing of
// what it does: each connection pins its own settings.
TEST_F(HostileChecksTest, ADatabaseWithOtherDefaultsChangesNothingOfWhatCallsDo) {
  if (NativeEngine(ChooseEngine()) != Engine::kPostgreSQL)
    GTEST_SKIP() << "session settings of PostgreSQL";
  CreateDecoySchema(*db_);
  std::string name = std::get<std::string>(db_->Query("SELECT current_database()").At(0, 0));
  for (const char* setting : {"standard_conforming_strings = off", "search_path = decoy",
                              "DateStyle = 'SQL, DMY'", "default_transaction_read_only = on"})
    db_->Execute("ALTER DATABASE " + name + " SET " + std::string(setting));
  datatier::db::Pool::Instance().Drop(datatier::db::Resolve(db_->ConnectString()).key);
  ExpectLaterCallsWorkAsBefore();
}

// With a check login of its own (CheckUser), checks run as that login: they read what it may
// read, and what only the data tier's own login may do fails.
TEST_F(HostileChecksTest, WithACheckLoginChecksRunAsThatLogin) {
  if (NativeEngine(ChooseEngine()) != Engine::kPostgreSQL) GTEST_SKIP() << "logins of PostgreSQL";
  if (!std::get<std::int64_t>(
          db_->Query("SELECT rolsuper::int FROM pg_roles WHERE rolname = current_user").At(0, 0)))
    GTEST_SKIP() << "the test's login may not read the server's files";
  std::string reader =
      std::get<std::string>(db_->Query("SELECT current_database()").At(0, 0)) + "_reader";
  db_->Execute("CREATE ROLE " + reader + " LOGIN");
  db_->Execute("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + reader);
  const std::u16string checking =
      Properties(db_->ConnectString16() + u";CheckUser=" + com::Utf8ToUtf16(reader));
  auto check = [&](std::u16string_view expression) {
    return Show(com::CallMethod(object_.Get(), u"CheckExp", checking, expression));
  };
  EXPECT_EQ(check(u"(SELECT count(*) FROM qxtranstables)"), "BOOL true");
  EXPECT_EQ(check(u"current_user"), "BOOL true");
  // The data tier's own login, a superuser here, reads the server's files: as a client at a
  // person's terminal may, and as no host may (parvolin-serve refuses to start so).
  EXPECT_EQ(Show(com::CallMethod(object_.Get(), u"CheckExp", Properties(db_->ConnectString16()),
                                 u"length(pg_read_file('PG_VERSION'))")),
            "BOOL true");
  EXPECT_EQ(check(u"length(pg_read_file('PG_VERSION'))"), "BOOL false");
  datatier::db::Pool::Instance().Drop(
      datatier::db::Resolve(
          com::Utf16ToUtf8(db_->ConnectString16() + u";CheckUser=" + com::Utf8ToUtf16(reader)))
          .key);
  db_->Execute("DROP OWNED BY " + reader);
  db_->Execute("DROP ROLE " + reader);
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
  bool sqlite = NativeEngine(ChooseEngine()) == Engine::kSQLite;
  for (const Case& c : cases) {
    SCOPED_TRACE(com::Utf16ToUtf8(c.expression));
    com::Variant answer =
        c.table ? Call(u"CheckFilter", c.expression, c.table) : Call(u"CheckExp", c.expression);
    EXPECT_EQ(Show(answer), (sqlite ? c.on_sqlite : c.on_postgresql) ? "BOOL true" : "BOOL false");
  }
}

}  // namespace
}  // namespace wholestack
