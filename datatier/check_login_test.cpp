/*
 * Runs the check login against a fresh database per test on each engine, asking both what the
 * login can reach and what CheckReachProblem says about it. On PostgreSQL a private table is first
 * moved to its own schema, then the login is made, then single grants are added and taken back to
 * see each one reported. The other engines take a short path at the top of the test, where there
 * is no login to make. The fixture's checking_ string names the same database with CheckUser
 * added, so it must be built before the login it names exists.
 */
#include "datatier/check_login.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/testing/error_kind.h"
#include "datatier/testing/test_database.h"

namespace datatier {
namespace {

using namespace std::chrono_literals;
using testing::Engine;
using testing::TestDatabase;

constexpr std::string_view kPrivate[] = {"QXSecret"};

// An absent text counts as not containing the part, so an unexpected nullopt fails the expectation
// instead of being dereferenced.
bool Has(const std::optional<std::string>& text, std::string_view part) {
  return text && text->find(part) != std::string::npos;
}

class CheckLoginTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> reason = testing::ReasonToSkip(GetParam()))
      GTEST_SKIP() << *reason;
    db_ = TestDatabase::Create(TestDatabase::Contents::kSchema, GetParam());
    postgres_ = testing::NativeEngine(GetParam()) == Engine::kPostgreSQL;
    if (!postgres_) return;
    // Roles belong to the whole PostgreSQL server, not to one database, so the name is built from
    // the database's own: tests in different databases then do not share a login.
    login_ = std::get<std::string>(db_->Query("SELECT current_database()").At(0, 0)) + "_check";
    checking_ = db_->ConnectString() + ";CheckUser=" + login_;
  }
  void TearDown() override {
    // login_ stays empty when the test was skipped or the engine is not PostgreSQL. db_ may then
    // be null, so nothing below may run.
    if (login_.empty()) return;
    db::Pool::Instance().Drop(db::Resolve(checking_).key);
    db_->Execute("DROP SCHEMA IF EXISTS public_host CASCADE");
    // PostgreSQL refuses to drop a role that still holds privileges, so the grants it has in this
    // database go first.
    db_->Execute("DROP OWNED BY " + login_);
    db_->Execute("DROP ROLE IF EXISTS " + login_);
  }

  std::unique_ptr<TestDatabase> db_;
  bool postgres_ = false;
  std::string login_, checking_;
};

// The private tables move out of the data tier's schema with their rows; a check login made
// for the database reads the business tables and nothing of the private schema, and the host's
// start-up question is answered accordingly: a superuser (the test server's login) or a login
// granted a private table is refused, saying what to run.
TEST_P(CheckLoginTest, AChecksLoginReadsTheBusinessTablesAndNothingPrivate) {
  if (!postgres_) {
    std::string private_cs = PrivateConnectString(db_->ConnectString(), "_host", kPrivate);
    EXPECT_EQ(private_cs, db_->ConnectString());
    std::optional<std::string> problem =
        CheckReachProblem(db_->ConnectString(), private_cs, kPrivate);
    EXPECT_EQ(problem.has_value(), GetParam() == Engine::kOdbcSQLite) << problem.value_or("");
    EXPECT_THROW(CreateCheckLogin(db_->ConnectString(), "checker"), db::Error);
    return;
  }
  db_->Execute("CREATE TABLE QXSecret (FHash TEXT)");
  db_->Execute("INSERT INTO QXSecret VALUES ('$argon2id$')");
  const std::string private_cs = PrivateConnectString(db_->ConnectString(), "_host", kPrivate);
  EXPECT_NE(private_cs.find("Schema=public_host"), std::string::npos) << private_cs;
  EXPECT_EQ(db_->Count("public_host.QXSecret"), 1);
  // A second call finds the table already moved and must give the same string without failing.
  EXPECT_EQ(PrivateConnectString(db_->ConnectString(), "_host", kPrivate), private_cs);

  bool superuser = std::get<std::int64_t>(
      db_->Query("SELECT rolsuper::int FROM pg_roles WHERE rolname = current_user").At(0, 0));
  if (superuser) {
    std::optional<std::string> problem =
        CheckReachProblem(db_->ConnectString(), private_cs, kPrivate);
    EXPECT_TRUE(Has(problem, "no CheckUser is given")) << problem.value_or("");
    EXPECT_TRUE(Has(problem, "a superuser")) << problem.value_or("");
    EXPECT_TRUE(Has(problem, "parvolin init --check-login NAME")) << problem.value_or("");
  }

  CreateCheckLogin(db_->ConnectString(), login_);
  CreateCheckLogin(db_->ConnectString(), login_);  // again: the same rights
  EXPECT_EQ(CheckReachProblem(checking_, private_cs, kPrivate), std::nullopt);
  std::unique_ptr<db::Connection> checks = testing::Open(checking_);
  checks->Check("SELECT count(*) FROM QXVoucherTpl, qxtranstables", 5s);
  for (const char* sql :
       {"SELECT count(*) FROM public_host.QXSecret", "SELECT length(pg_read_file('PG_VERSION'))",
        "SELECT set_config('role', current_setting('is_superuser'), true)"}) {
    SCOPED_TRACE(sql);
    EXPECT_EQ(testing::KindOf([&] { checks->Check(sql, 5s); }), db::Error::Kind::kDatabase);
  }

  // One grant stands at a time, so the expected reason cannot come from another. The SELECT below
  // is reported even without USAGE on the schema.
  db_->Execute("GRANT USAGE ON SCHEMA public_host TO " + login_);
  EXPECT_TRUE(
      Has(CheckReachProblem(checking_, private_cs, kPrivate), "may use schema public_host"));
  db_->Execute("REVOKE USAGE ON SCHEMA public_host FROM " + login_);
  db_->Execute("GRANT SELECT ON public_host.QXSecret TO " + login_);
  EXPECT_TRUE(
      Has(CheckReachProblem(checking_, private_cs, kPrivate), "may read public_host.QXSecret"));
  db_->Execute("REVOKE SELECT ON public_host.QXSecret FROM " + login_);
  // The new role has no rights of its own, yet membership alone is reported and makes
  // CreateCheckLogin refuse the login. The text looked for ends in login_, which is the start of
  // the role's name.
  db_->Execute("CREATE ROLE " + login_ + "_more");
  db_->Execute("GRANT " + login_ + "_more TO " + login_);
  EXPECT_TRUE(Has(CheckReachProblem(checking_, private_cs, kPrivate), "a member of " + login_));
  EXPECT_THROW(CreateCheckLogin(db_->ConnectString(), login_), db::Error);
  // TearDown drops login_ alone, so this role has to go here.
  db_->Execute("DROP ROLE " + login_ + "_more");

  EXPECT_THROW(CreateCheckLogin(db_->ConnectString(), "a\"; DROP ROLE x; --"),
               std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(Engines, CheckLoginTest, ::testing::ValuesIn(testing::kEngines),
                         [](const auto& info) { return testing::EngineName(info.param); });

}  // namespace
}  // namespace datatier
