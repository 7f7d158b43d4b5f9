// Faults inside the data tier, on real databases: every method of DataObject runs against the
// real data tier while its connections fail at the k-th connect, statement or commit
// (datatier/db's fault plans), for k = 1, 2, ... until a run meets no fault; that last run must
// succeed. The faults are a connection that cannot be opened, a statement or commit the
// database fails, and a connection lost just before a statement or commit:
// on PostgreSQL the server ends the connection's session for real (pg_terminate_backend from
// a connection of the test's own), on SQLite it shows as an I/O error after which the database
// rolled the transaction back. After every failed run:
//   - the client got what the method's frame promises for a failure, or, when the commit of
//     the caller's transaction failed after the method had voted complete, the transaction
//     server's CONTEXT_E_ABORTED;
//   - the database holds exactly what it held before, row by row, in every table;
//   - no server module holds an object, and the next run finds its connections working.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>

#include "datatier/core/serve.h"
#include "datatier/db/fault_plan.h"
#include "datatier/db/pool.h"
#include "datatier/testing/test_database.h"
#include "platform/com/activation.h"
#include "tests/faults/forwarding_tier.h"
#include "tests/faults/scenarios.h"

namespace faults {
namespace {

namespace db = datatier::db;
namespace testdb = datatier::testing;

// More than any method here makes; a run still failing beyond it never ends.
constexpr int kMostPoints = 200;

struct Fault {
  const char* name;
  db::FaultPoint point;
  db::FaultKind kind;
};

constexpr Fault kFaults[] = {
    {"ConnectFails", db::FaultPoint::kConnect, db::FaultKind::kFails},
    {"StatementFails", db::FaultPoint::kStatement, db::FaultKind::kFails},
    {"CommitFails", db::FaultPoint::kCommit, db::FaultKind::kFails},
    {"ConnectionLostBeforeStatement", db::FaultPoint::kStatement, db::FaultKind::kConnectionLost},
    {"ConnectionLostBeforeCommit", db::FaultPoint::kCommit, db::FaultKind::kConnectionLost},
};

using Param = std::tuple<testdb::Engine, std::size_t, std::size_t>;

std::int64_t Single(const db::Rows& rows) {
  return std::get<std::int64_t>(rows.At(0, 0));
}

class DataTierFaults : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> reason = testdb::ReasonToSkip(engine())) GTEST_SKIP() << *reason;
    db::EnableFaultPlans();
    db_ = testdb::TestDatabase::Create(testdb::TestDatabase::Contents::kDemoData, engine());
    props_ = u"UserID=7;ConnectString={" + db_->ConnectString16() + u"}";
    if (testdb::NativeEngine(engine()) == testdb::Engine::kPostgreSQL) killer_ = db_->Open();
  }

  testdb::Engine engine() const { return std::get<0>(GetParam()); }
  const Scenario& scenario() const { return Scenarios()[std::get<1>(GetParam())]; }
  const Fault& fault() const { return kFaults[std::get<2>(GetParam())]; }

  // Ends the server session of `victim` and waits until its process is gone: the server
  // forgets the session before the process has closed its end of the connection, and only
  // then has the loss reached the victim, for whatever it does next to meet.
  void Terminate(db::Connection& victim) {
    const std::int64_t backend = Single(victim.Query("SELECT pg_backend_pid()"));
    const std::string pid = std::to_string(backend);
    killer_->Query("SELECT pg_terminate_backend(" + pid + ")");
    for (int wait = 0; wait < 5000; ++wait) {
      const bool gone = kill(static_cast<pid_t>(backend), 0) != 0 && errno == ESRCH;
      if (gone &&
          Single(killer_->Query("SELECT count(*) FROM pg_stat_activity WHERE pid = " + pid)) == 0)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "backend " << pid << " outlived its termination";
  }

  Outcome RunOnce(int k) {
    db::FaultPlan plan{fault().point, fault().kind, k, {}, {}};
    if (fault().kind == db::FaultKind::kConnectionLost && killer_)
      plan.lose = [this](db::Connection& victim) { Terminate(victim); };
    // Every connection of the run opened anew, so that each run opens as many.
    if (fault().point == db::FaultPoint::kConnect)
      db::Pool::Instance().Drop(db::Resolve(db_->ConnectString()).key);
    db::ArmFaultPlan(std::move(plan));
    Outcome outcome = RunScenario(scenario(), props_);
    db::DisarmFaultPlan();
    return outcome;
  }

  void ExpectFailureFormOf(const Outcome& outcome) {
    // The fault's own words reach the client where its form passes a description on; a real
    // lost connection is worded by the server.
    const bool injected_words = fault().kind == db::FaultKind::kFails ||
                                testdb::NativeEngine(engine()) == testdb::Engine::kSQLite;
    auto carries_the_fault = [&](const com::ComError& e) {
      if (injected_words) {
        EXPECT_NE(e.description().find(u"(injected at "), std::u16string::npos) << e.what();
      } else {
        EXPECT_NE(e.description(), u"") << e.what();
      }
    };
    if (outcome.failure && outcome.failure->hr() == CONTEXT_E_ABORTED) {
      // The commit of the caller's transaction, after the method voted complete.
      EXPECT_EQ(fault().point, db::FaultPoint::kCommit) << outcome.failure->what();
      EXPECT_TRUE(scenario().writes) << outcome.failure->what();
      EXPECT_NE(outcome.failure->description().find(u"the commit failed"), std::u16string::npos)
          << outcome.failure->what();
      return;
    }
    ExpectFailureForm(scenario(), outcome, datatier::kDatabaseError, carries_the_fault);
  }

  void ExpectNothingLeftAlive() {
    for (const std::string& module : BusyServerModules())
      ADD_FAILURE() << module << " still holds objects or locks";
  }

  com::Apartment apartment_;
  std::unique_ptr<testdb::TestDatabase> db_;
  std::unique_ptr<db::Connection> killer_;  // PostgreSQL: ends the sessions of lost connections
  std::u16string props_;
};

TEST_P(DataTierFaults, EveryFailingStepLeavesTheDatabaseAndTheClientAsTheFrameSays) {
  const testdb::Snapshot before = db_->TakeSnapshot();
  int k = 1;
  for (;; ++k) {
    ASSERT_LE(k, kMostPoints) << "the method never ran to its end";
    SCOPED_TRACE("failing point " + std::to_string(k));
    Outcome outcome = RunOnce(k);
    const db::FaultReport report = db::FaultPlanReport();
    if (report.struck.empty()) {
      ExpectWholePath(
          scenario(), outcome,
          testdb::Differences(before, db_->TakeSnapshot(), testdb::Counters::kUnchanged));
      ExpectNothingLeftAlive();
      break;
    }
    SCOPED_TRACE("struck at " + report.struck);
    ExpectFailureFormOf(outcome);
    EXPECT_EQ(testdb::Differences(before, db_->TakeSnapshot(), db_->CountersAfterRollback()), "");
    ExpectNothingLeftAlive();
    if (HasFailure()) break;  // one faulty step tells the story; the later ones repeat it
  }
  EXPECT_GT(k, 1) << "the method met no point of this kind at all";
  RecordProperty("points", k - 1);
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return testdb::EngineName(std::get<0>(info.param)) + "_" +
         Scenarios()[std::get<1>(info.param)].name + "_" + kFaults[std::get<2>(info.param)].name;
}

INSTANTIATE_TEST_SUITE_P(AllMethods, DataTierFaults,
                         ::testing::Combine(::testing::ValuesIn(testdb::kEngines),
                                            ::testing::Range<std::size_t>(0, Scenarios().size()),
                                            ::testing::Range<std::size_t>(0, std::size(kFaults))),
                         ParamName);

}  // namespace
}  // namespace faults
