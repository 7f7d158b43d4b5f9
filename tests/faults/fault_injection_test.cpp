// Fault injection on real databases. Every method of DataObject runs against the real data
// tier behind a ForwardingTier, failing its k-th data-tier call (or creation) for k = 1, 2, ...
// until a run reaches its end without the fault being met; that last run must succeed. After
// every failed run:
//   - the client got what the method's frame promises for a failure,
//   - the database holds exactly what it held before, row by row, in every table,
//   - no object is left: no forwarder, no real component kept alive behind one, and no server
//     module (the component's, the record library's, the data tier's) holding an object.
// The same code runs on SQLite and, when PARVOLIN_PG_CONNECT names a server, on PostgreSQL.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "datatier/testing/test_database.h"
#include "platform/com/dispatch.h"
#include "tests/faults/forwarding_tier.h"
#include "tests/faults/scenarios.h"

namespace faults {
namespace {

namespace testdb = datatier::testing;

// More than any method here makes; a run still failing beyond it never ends.
constexpr int kMostSteps = 100;

using Param = std::tuple<testdb::Engine, std::size_t, FaultKind>;

class FaultInjection : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    if (std::optional<std::string> reason = testdb::ReasonToSkip(engine())) GTEST_SKIP() << *reason;
    db_ = testdb::TestDatabase::Create(testdb::TestDatabase::Contents::kDemoData, engine());
    props_ = u"UserID=7;ConnectString={" + db_->ConnectString16() + u"}";
  }

  testdb::Engine engine() const { return std::get<0>(GetParam()); }
  const Scenario& scenario() const { return Scenarios()[std::get<1>(GetParam())]; }
  FaultKind kind() const { return std::get<2>(GetParam()); }

  Outcome RunOnce() {
    Outcome outcome = RunScenario(scenario(), props_);
    // The method releases what it created before it returns, failing or not.
    EXPECT_EQ(tier_.live_forwarders(), 0) << "data-tier objects alive after the call returned";
    return outcome;
  }

  void ExpectFailureFormOf(const Outcome& outcome) {
    const std::u16string injected = tier_.injected_description();
    const bool creation = kind() == FaultKind::kRefuseCreation;
    ExpectFailureForm(scenario(), outcome, creation ? CTL_E_CANTCREATEOBJECT : kInjectedError,
                      [&](const com::ComError& e) {
                        if (creation) {
                          EXPECT_NE(e.description().find(injected), std::u16string::npos)
                              << e.what();
                        } else {
                          EXPECT_EQ(e.description(), injected) << e.what();
                        }
                      });
  }

  void ExpectNothingLeftAlive() {
    EXPECT_EQ(tier_.live_forwarders(), 0);
    EXPECT_EQ(tier_.real_objects_kept_alive(), 0) << "a real component outlived its forwarder";
    for (const std::string& module : BusyServerModules())
      ADD_FAILURE() << module << " still holds objects or locks";
  }

  com::Apartment apartment_;
  std::unique_ptr<testdb::TestDatabase> db_;
  ForwardingTier tier_;
  std::u16string props_;
};

TEST_P(FaultInjection, EveryFailingStepLeavesTheDatabaseAndTheClientAsTheFrameSays) {
  const testdb::Snapshot before = db_->TakeSnapshot();
  int k = 1;
  for (;; ++k) {
    ASSERT_LE(k, kMostSteps) << "the method never ran to its end";
    SCOPED_TRACE("failing step " + std::to_string(k));
    tier_.Arm(kind(), k);
    Outcome outcome = RunOnce();
    if (!tier_.injected()) {
      ExpectWholePath(
          scenario(), outcome,
          testdb::Differences(before, db_->TakeSnapshot(), testdb::Counters::kUnchanged));
      ExpectNothingLeftAlive();
      break;
    }
    ExpectFailureFormOf(outcome);
    EXPECT_EQ(testdb::Differences(before, db_->TakeSnapshot(), db_->CountersAfterRollback()), "");
    ExpectNothingLeftAlive();
    if (HasFailure()) break;  // one faulty step tells the story; the later ones repeat it
  }
  EXPECT_GT(k, 1) << "the method made no data-tier call at all";
  RecordProperty("steps", k - 1);
}

std::string ParamName(const ::testing::TestParamInfo<Param>& info) {
  return testdb::EngineName(std::get<0>(info.param)) + "_" +
         Scenarios()[std::get<1>(info.param)].name + "_" + FaultKindName(std::get<2>(info.param));
}

INSTANTIATE_TEST_SUITE_P(AllMethods, FaultInjection,
                         ::testing::Combine(::testing::ValuesIn(testdb::kEngines),
                                            ::testing::Range<std::size_t>(0, Scenarios().size()),
                                            ::testing::Values(FaultKind::kFailCallInstead,
                                                              FaultKind::kFailCallAfter,
                                                              FaultKind::kRefuseCreation)),
                         ParamName);

}  // namespace
}  // namespace faults
