#include "datatier/db/sql_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "datatier/db/connection.h"
#include "datatier/testing/test_database.h"

namespace datatier::db {
namespace {

using testing::Engine;

// How one engine reads a text: the parameters it takes (its `?` placeholders as the PostgreSQL
// providers number them; SQLite counts its own, `$name` and `?NNN` among them), whether it holds
// more than one statement, whether the engine runs it with those parameters bound, and whether
// the engine's ODBC driver, which reads the text with a scanner of its own, refuses it all the
// same.
struct Reading {
  int parameters;
  bool more;
  bool runs;
  bool driver_refuses = false;
};
struct Text {
  const char* sql;
  Reading sqlite, postgres;
};

// Every text runs against a table t of one row; a second statement, where there is one, would
// empty it.
const Text kTexts[] = {
    {"SELECT ? , ?", {2, false, true}, {2, false, true}},
    {"SELECT '?' AS \"a?\", ? -- ?\n, ?", {2, false, true, true}, {2, false, true}},
    {"SELECT 'it''s ?', ?", {1, false, true}, {1, false, true}},
    // A name may hold `$` (on SQLite, $b$ is a named parameter; on PostgreSQL it opens a dollar
    // quote that is never closed).
    {"SELECT a$b$ FROM t WHERE x = ? AND y = $b$", {2, false, true, true}, {1, false, false}},
    // Block comments nest on PostgreSQL alone.
    {"SELECT 1 /* outer /* inner */ ? */ WHERE x = ?", {2, false, false}, {1, false, false}},
    {"SELECT 1 /* outer /* inner */ ? */ FROM t WHERE x = ?", {2, false, false}, {1, false, true}},
    // A name ending in E opens no escape string; E'' standing alone does, on PostgreSQL.
    {"SELECT tablE'x\\' , ?", {1, false, false}, {1, false, false}},
    {"SELECT namE'x\\' , ?", {1, false, false}, {1, false, true, true}},
    {"SELECT E'\\' ?', ?", {1, false, false}, {1, false, true}},
    {"SELECT /* ? */ $$ ? $$, $q$?$q$, ?", {0, false, false}, {1, false, true}},
    {"SELECT $1", {1, false, true, true}, {0, false, false}},
    // A carriage return ends a -- comment on PostgreSQL alone.
    {"SELECT 1 -- ?\r, ?", {0, false, true, true}, {1, false, true, true}},
    // Where a statement ends.
    {"SELECT 1;", {0, false, true}, {0, false, true}},
    {"SELECT 1; -- done\n ; /* end */", {0, false, true, true}, {0, false, true}},
    {"SELECT 1; DELETE FROM t", {0, true, false}, {0, true, false}},
    {"SELECT 'a;b' AS \"c;d\" FROM t", {0, false, true}, {0, false, true}},
    {"SELECT 1 AS [a; DELETE FROM t; --]", {0, false, true, true}, {0, true, false}},
    {"SELECT $q$ ; DELETE FROM t; $q$", {0, true, false}, {0, false, true}},
    {"SELECT E'\\'; DELETE FROM t; --'", {0, true, false}, {0, false, true}},
    {"SELECT 1 /* /* */ ' */ ; DELETE FROM t; --'", {0, false, true}, {0, true, false}},
    {"SELECT 1 AS a$b$; DELETE FROM t", {0, true, false}, {0, true, false}},
    {"SELECT 1 FROM tablE'x\\'; DELETE FROM t; --'", {0, true, false}, {0, true, false}},
    {"SELECT $1; DELETE FROM t", {1, true, false}, {0, true, false}},
};

TEST(SqlScanner, ReadsEachTextAsItsEngineDoes) {
  for (const Text& t : kTexts) {
    int count = -1;
    NumberPlaceholders(t.sql, &count);
    EXPECT_EQ(count, t.postgres.parameters) << t.sql;
    EXPECT_EQ(HoldsMoreThanOneStatement(t.sql, SqlSyntax::kSqlite), t.sqlite.more) << t.sql;
    EXPECT_EQ(HoldsMoreThanOneStatement(t.sql, SqlSyntax::kPostgres), t.postgres.more) << t.sql;
  }
}

TEST(SqlScanner, NumbersPlaceholdersChangingNothingElse) {
  int count = -1;
  EXPECT_EQ(NumberPlaceholders("SELECT a$b$, ? /* ? /* ? */ ? */ -- ?\r, E'\\'?', ?", &count),
            "SELECT a$b$, $1 /* ? /* ? */ ? */ -- ?\r, E'\\'?', $2");
  EXPECT_EQ(count, 2);
}

TEST(SqlScanner, FindsTheFirstWordPastTheEnginesComments) {
  struct Case {
    const char* sql;
    const char* sqlite;
    const char* postgres;
  } cases[] = {
      {" ( /* c */ select 1)", "SELECT", "SELECT"},
      {"/* a /* b */ DELETE */ SELECT 1", "DELETE", "SELECT"},
      {"-- c\rDELETE FROM t", "", "DELETE"},
      {"'x'", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LeadingKeyword(c.sql, SqlSyntax::kSqlite), c.sqlite) << c.sql;
    EXPECT_EQ(LeadingKeyword(c.sql, SqlSyntax::kPostgres), c.postgres) << c.sql;
  }
}

// The same texts through every provider: each runs with the parameters its engine reads in it,
// is refused for any other number, and a second statement never runs. Through ODBC the driver's
// own scanner may refuse a text its engine would run (the data tier's README), never run one
// the engine would not.
class SqlScannerThroughProviders : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (auto why = testing::ReasonToSkip(GetParam())) GTEST_SKIP() << *why;
    database_ =
        testing::TestDatabase::Create(testing::TestDatabase::Contents::kNothing, GetParam());
    database_->Execute("CREATE TABLE t (x INTEGER, y TEXT, a$b$ INTEGER)");
    database_->Execute("INSERT INTO t (x, y, a$b$) VALUES (1, 'one', 1)");
  }
  std::unique_ptr<testing::TestDatabase> database_;
};

TEST_P(SqlScannerThroughProviders, RunsEachTextAsItsEngineReadsIt) {
  std::unique_ptr<Connection> c = database_->Open();
  const bool sqlite = c->SqlDialect().syntax == SqlSyntax::kSqlite;
  const bool odbc = testing::NativeEngine(GetParam()) != GetParam();
  for (const Text& t : kTexts) {
    const Reading& r = sqlite ? t.sqlite : t.postgres;
    const std::vector<Value> params(static_cast<std::size_t>(r.parameters));
    if (r.runs && !(odbc && r.driver_refuses)) {
      EXPECT_NO_THROW(c->Query(t.sql, params)) << t.sql;
      std::vector<Value> one_more = params;
      one_more.emplace_back();
      EXPECT_THROW(c->Query(t.sql, one_more), Error) << t.sql;
      continue;
    }
    try {
      c->Execute(t.sql, params);
      ADD_FAILURE() << "ran: " << t.sql;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()).find("parameters but"), std::string::npos)
          << t.sql << ": " << e.what();
    }
    EXPECT_EQ(database_->Count("t"), 1) << t.sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SqlScannerThroughProviders,
                         ::testing::ValuesIn(testing::kEngines),
                         [](const auto& info) { return testing::EngineName(info.param); });

}  // namespace
}  // namespace datatier::db
