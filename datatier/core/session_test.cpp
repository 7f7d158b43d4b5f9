/*
 * Checks which transaction the work given to RunWork lands in, using a real SQLite database and a
 * fake transaction. The fixture installs a source that returns the shared pointer g_current, so a
 * test enters a transaction by setting it and stays outside by leaving it null. Row counts taken
 * through the test database show what is visible from outside, and the fake's enlistment count
 * shows whether a connection was joined or newly taken.
 */
#include "datatier/core/session.h"

#include <gtest/gtest.h>

#include <map>

#include "datatier/testing/fake_transaction.h"
#include "datatier/testing/test_database.h"

namespace datatier {
namespace {

using testing::SQLiteTestDatabase;

using testing::FakeTransaction;

std::shared_ptr<FakeTransaction> g_current;
std::shared_ptr<mts::Transaction> Current() {
  return g_current;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTransactionSourceForTesting(&Current); }
  // Rolls back whatever a test left open before the source is restored, so no transaction leaks
  // into the next test. A test that ended its transaction itself gets a second End here.
  void TearDown() override {
    if (g_current) g_current->End(false);
    g_current = nullptr;
    SetTransactionSourceForTesting(nullptr);
  }
  void Insert(std::string_view number, std::u16string_view connect_string = {}) {
    RunWork(connect_string.empty() ? cs_ : connect_string, Access::kWrite, [&](db::Connection& c) {
      c.Execute("INSERT INTO qxtranstables (FID, FName) VALUES (" + std::string(number) + ", 'x')");
    });
  }
  std::int64_t Rows() { return db_.Count("qxtranstables"); }

  SQLiteTestDatabase db_;
  // Initialised from db_, so it must stay declared after it.
  std::u16string cs_ = db_.ConnectString16();
};

TEST_F(SessionTest, OutsideATransactionEachCallCommitsOrRollsBackByItself) {
  Insert("1");
  EXPECT_EQ(Rows(), 1);
  // The clash on 1 must also undo the row 2 inserted just before it in the same work, so the count
  // stays at 1.
  EXPECT_THROW(RunWork(cs_, Access::kWrite,
                       [](db::Connection& c) {
                         c.Execute("INSERT INTO qxtranstables (FID) VALUES (2)");
                         c.Execute("INSERT INTO qxtranstables (FID) VALUES (1)");  // clash
                       }),
               db::Error);
  EXPECT_EQ(Rows(), 1);
}

TEST_F(SessionTest, InsideATransactionWorkEnlistsOnceAndLastsUntilTheOutcome) {
  // The rollback pass comes first and leaves the table empty, so the commit pass can insert 1 and
  // 2 again without a clash.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit);
    g_current = std::make_shared<FakeTransaction>();
    Insert("1");
    // Another spelling of the same database finds the same connection.
    Insert("2", u"provider=sqlite;data source=" + cs_.substr(cs_.find(u"Source=") + 7));
    EXPECT_EQ(g_current->Enlisted(), 1u);
    EXPECT_EQ(Rows(), 0);  // nothing is visible outside before the outcome
    std::int64_t seen = 0;
    RunWork(cs_, Access::kRead, [&](db::Connection& c) {
      seen = std::get<std::int64_t>(c.Query("SELECT count(*) FROM qxtranstables").At(0, 0));
    });
    EXPECT_EQ(seen, 2);  // but the transaction reads its own work
    g_current->End(commit);
    EXPECT_EQ(Rows(), commit ? 2 : 0);
  }
}

TEST_F(SessionTest, ATransactionThatOnlyReadsEnlistsNothing) {
  g_current = std::make_shared<FakeTransaction>();
  RunWork(cs_, Access::kRead, [](db::Connection& c) { c.Query("SELECT * FROM qxtranstables"); });
  EXPECT_EQ(g_current->Enlisted(), 0u);
  Insert("3", {});  // and a writer elsewhere is not held up by it
  // The first write of the same transaction takes the count from 0 to 1.
  EXPECT_EQ(g_current->Enlisted(), 1u);
}

TEST_F(SessionTest, FailedWorkInATransactionIsUndoneWithIt) {
  g_current = std::make_shared<FakeTransaction>();
  Insert("1");
  EXPECT_THROW(Insert("1"), db::Error);
  // Succeeds only if the failed insert left the database transaction open, since the enlisted
  // connection refuses work once that has ended.
  Insert("2");
  g_current->End(false);
  EXPECT_EQ(Rows(), 0);
}

TEST_F(SessionTest, AnUnusableConnectionStringFailsBeforeAnyWork) {
  bool ran = false;
  try {
    RunWork(u"Provider=SQLite;Password=secret", Access::kRead,
            [&](db::Connection&) { ran = true; });
    // Reached only when RunWork returns without throwing.
    ADD_FAILURE();
  } catch (const db::Error& e) {
    EXPECT_EQ(e.kind(), db::Error::Kind::kConnectString);
    // The message may describe the string but must not repeat its password.
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace datatier
