// parvolin-serve's start: it serves no database it would have to make, and no checks that could
// read more than a check may; the host's tables live where the checks' login cannot read them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "datatier/check_login.h"
#include "datatier/db/pool.h"
#include "datatier/db/provider.h"
#include "datatier/testing/test_database.h"
#include "platform/com/activation.h"
#include "platform/testing/shell.h"
#include "platform/testing/temp_directory.h"
#include "tools/accounts/accounts.h"

namespace serve {
namespace {

using datatier::testing::ChooseEngine;
using datatier::testing::Engine;
using datatier::testing::NativeEngine;
using datatier::testing::TestDatabase;
using support::ShellQuoted;

struct Started {
  int status;
  std::string output;  // standard error and output
};

// The host on port 0 of loopback, which must refuse to start: a started host would serve on.
Started Start(const std::string& connect) {
  const std::string command = std::string(PARVOLIN_SERVE_BINARY) + " --connect " +
                              ShellQuoted(connect) + " --port 0 --web-root none 2>&1";
  const support::ShellRun run = support::RunShell(command);
  return {run.status, run.out};
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::optional<std::string> reason = datatier::testing::ReasonToSkip(ChooseEngine()))
      GTEST_SKIP() << *reason;
    db_ = TestDatabase::Create(TestDatabase::Contents::kSchema, ChooseEngine());
  }

  com::Apartment apartment_;
  std::unique_ptr<TestDatabase> db_;
};

TEST_F(StartupTest, AMissingFileIsRefusedNotMade) {
  if (ChooseEngine() != Engine::kSQLite) GTEST_SKIP() << "files of SQLite";
  const support::TempDirectory scratch("parvolin-serve-start");
  const std::filesystem::path missing = scratch.path() / "missing.db";
  Started run = Start("Provider=SQLite;Data Source=" + missing.string());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("no database at '" + missing.string() + "' (parvolin init"),
            std::string::npos)
      << run.output;
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// On PostgreSQL the accounts move to a schema of their own, and a host whose checks would run as
// a superuser (the test server's login) or without a check login is refused, saying what to
// run; through ODBC on SQLite nothing keeps a check from the accounts in the same file.
TEST_F(StartupTest, AHostWhoseChecksCouldReadTheAccountsIsRefused) {
  accounts::Accounts accounts(db_->ConnectString(), accounts::LoginPolicy{});
  const bool postgres = NativeEngine(ChooseEngine()) == Engine::kPostgreSQL;
  if (postgres) {
    EXPECT_EQ(db_->Count("public_host.QXHostUser"), 0);
    EXPECT_EQ(std::get<std::int64_t>(db_->Query("SELECT count(*) FROM pg_tables WHERE "
                                                "schemaname = 'public' AND tablename LIKE "
                                                "'qxhost%'")
                                         .At(0, 0)),
              0);
    bool superuser = std::get<std::int64_t>(
        db_->Query("SELECT rolsuper::int FROM pg_roles WHERE rolname = current_user").At(0, 0));
    if (!superuser) GTEST_SKIP() << "the test's login is no superuser";
  }
  if (ChooseEngine() == Engine::kSQLite) {
    EXPECT_EQ(accounts::ChecksReachProblem(db_->ConnectString(), db_->ConnectString()),
              std::nullopt);
    return;
  }
  Started run = Start(db_->ConnectString());
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("will not serve"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find(postgres ? "parvolin init --check-login NAME" : "Provider=SQLite"),
            std::string::npos)
      << run.output;
}

}  // namespace
}  // namespace serve
