// Out of memory in the middle of a method: the k-th BSTR allocation of the call fails, for
// k = 1, 2, ... until a call runs to its end without meeting it, with the real component and
// data tier on SQLite (the allocations are the platform's; the engine adds nothing here).
// Every run must end cleanly: either failed, with the database as it was, or succeeded with
// the very result and the very change an undisturbed call makes: the result compared whole,
// every field of every record and row, so that an allocation that failed unnoticed shows up
// as a lost or emptied value there or in the database. Either way no object is left alive.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "datatier/testing/test_database.h"
#include "platform/com/activation.h"
#include "tests/faults/bstr_allocation_faults.h"
#include "tests/faults/forwarding_dispatch.h"
#include "tests/faults/forwarding_tier.h"
#include "tests/faults/scenarios.h"
#include "tools/callkit/values.h"

namespace faults {
namespace {

namespace testdb = datatier::testing;

constexpr int kMostAllocations = 2000;

struct CallRun {
  std::optional<com::ComError> failure;
  VARTYPE result_type = VT_EMPTY;
  std::string result;  // the whole result: every record's keys and values, every row
  std::string change;  // what the run did to the database, dates blanked out
};

// The current date a save stamps differs from run to run; nothing else may.
std::string WithoutDates(const std::string& text) {
  static const std::regex date("'[0-9]{4}-[0-9]{2}-[0-9]{2}( [0-9:]{8})?'");
  return std::regex_replace(text, date, "'(a date)'");
}

// The component as the client holds it, with the armed allocation fault in force only while
// one of its calls runs: the client's own allocations, for the arguments before and for the
// result after, are not the component's to survive.
class ArmedWhileCalled final : public ForwardingDispatch<ArmedWhileCalled> {
 public:
  ArmedWhileCalled(com::ComPtr<IDispatch> component, int k)
      : ForwardingDispatch(std::move(component)), k_(k) {}

  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                                   UINT* arg_err) override {
    ArmBstrAllocationFault(k_);
    HRESULT hr = ForwardingDispatch::Invoke(id, riid, lcid, flags, params, result, excep, arg_err);
    DisarmBstrAllocationFault();
    return hr;
  }

 private:
  int k_;
};

class AllocationFaults : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Scenario& scenario() const { return Scenarios()[GetParam()]; }

  static std::unique_ptr<testdb::TestDatabase> FreshDatabase() {
    return testdb::TestDatabase::Create(testdb::TestDatabase::Contents::kDemoData,
                                        testdb::Engine::kSQLite);
  }

  // One call on `db` with the k-th allocation failing (0: none).
  CallRun RunOnce(const testdb::TestDatabase& db, int k) {
    const std::u16string props = u"UserID=7;ConnectString={" + db.ConnectString16() + u"}";
    testdb::Snapshot before = db.TakeSnapshot();
    CallRun run;
    {
      com::ComPtr<ArmedWhileCalled> object =
          ArmedWhileCalled::Make(com::CreateObject(u"Parvolin.DataObject"), k);
      try {
        com::Variant result = scenario().call(object.Get(), props);
        run.result_type = result.Raw().vt;
        run.result = callkit::VariantToJson(result.Raw()).dump();
      } catch (const com::ComError& e) {
        run.failure = e;
      }
    }
    run.change =
        WithoutDates(testdb::Differences(before, db.TakeSnapshot(), testdb::Counters::kUnchanged));
    for (const std::string& module : BusyServerModules())
      ADD_FAILURE() << module << " still holds objects or locks";
    return run;
  }

  // A failure reaches the client in the method's form: out of memory as the number where the
  // form passes the failure's own number on, some description of it where it passes the text
  // (whoever ran out words it: the platform, the record library).
  void ExpectOutOfMemoryInItsForm(const com::ComError& failure) {
    switch (scenario().form) {
      case FailureForm::kRecordsetIsNothing:
        EXPECT_EQ(failure.hr(), kComponentError) << failure.what();
        EXPECT_EQ(failure.description(), u"Recordset is nothing") << failure.what();
        break;
      case FailureForm::kOwnDescription:
        EXPECT_EQ(failure.hr(), kComponentError) << failure.what();
        EXPECT_NE(failure.description(), u"") << failure.what();
        break;
      case FailureForm::kFalse:
        ADD_FAILURE() << "a check failed instead of answering false: " << failure.what();
        break;
      case FailureForm::kAsItArose:
        EXPECT_EQ(failure.hr(), E_OUTOFMEMORY) << failure.what();
        EXPECT_NE(failure.description(), u"") << failure.what();
        break;
    }
  }

  com::Apartment apartment_;
};

TEST_P(AllocationFaults, EveryFailedAllocationEndsInACleanFailureOrTheWholeResult) {
  CallRun undisturbed = RunOnce(*FreshDatabase(), 0);
  ASSERT_FALSE(undisturbed.failure) << undisturbed.failure->what();
  const int allocations = BstrAllocationsSeen();
  ASSERT_GT(allocations, 0);
  ASSERT_LE(allocations, kMostAllocations);

  std::unique_ptr<testdb::TestDatabase> db = FreshDatabase();
  int failed = 0;
  for (int k = 1; k <= allocations; ++k) {
    SCOPED_TRACE("failing allocation " + std::to_string(k) + " of " + std::to_string(allocations));
    CallRun run = RunOnce(*db, k);
    ASSERT_TRUE(BstrAllocationFaultInjected()) << "the call took another path";
    if (run.failure) {
      ++failed;
      EXPECT_EQ(run.change, "") << run.failure->what();
      ExpectOutOfMemoryInItsForm(*run.failure);
    } else if (scenario().form == FailureForm::kFalse && run.result == "false") {
      ++failed;  // a check's failure is the answer false
      EXPECT_EQ(run.change, "");
    } else {
      EXPECT_EQ(run.change, undisturbed.change) << "succeeded, but changed the database otherwise";
      EXPECT_EQ(run.result_type, undisturbed.result_type);
      EXPECT_EQ(run.result, undisturbed.result) << "succeeded, but not with the whole result";
      if (!run.change.empty()) db = FreshDatabase();
    }
    if (HasFailure()) break;  // one faulty step tells the story
  }
  RecordProperty("allocations", allocations);
  RecordProperty("failed", failed);
}

INSTANTIATE_TEST_SUITE_P(AllMethods, AllocationFaults,
                         ::testing::Range<std::size_t>(0, Scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(Scenarios()[info.param].name);
                         });

}  // namespace
}  // namespace faults
