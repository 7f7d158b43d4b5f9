/*
 * Runs calls on transactional objects and compares the outcomes their resources learn with the
 * votes cast. A test makes a TxObject and gives Run a lambda, which enlists named resources
 * through Use and votes through Cast; the resources append "name:commit" or "name:rollback" to a
 * log. The transaction can end only after the lambda is done, so a test reads the log once Run has
 * returned and again after releasing the root. Objects and resources hold the log by reference, so
 * it has to be declared before them. The timeout is a setting outside the objects, which the
 * fixture puts back after each test.
 */
#include "platform/mts/context.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/dispatch.h"

namespace {

using com::ComPtr;
using namespace std::chrono_literals;
using Log = std::vector<std::string>;

// Far longer than any call takes, however slow the machine: the tests pass it by advancing the
// transactions' clock, never by waiting.
constexpr std::chrono::milliseconds kTimeout = 1h;

// A resource manager that writes every outcome it learns into a log; its Commit can fail.
class RecordingResource final : public mts::TransactionResource {
 public:
  RecordingResource(std::string name, Log& log, bool fail_commit)
      : name_(std::move(name)), log_(log), fail_commit_(fail_commit) {}
  void Commit() override {
    // Logged before the failure is thrown, so a failing commit still leaves its entry: "b:commit"
    // is then followed by "b:rollback".
    log_.push_back(name_ + ":commit");
    if (fail_commit_) com::Throw(E_FAIL, u"disk full");
  }
  void Rollback() noexcept override { log_.push_back(name_ + ":rollback"); }

 private:
  std::string name_;
  Log& log_;
  bool fail_commit_;
};

// Enlists resource `name` in the current transaction on first use, as a connection does.
void Use(const std::string& name, Log& log, bool fail_commit = false) {
  std::shared_ptr<mts::Transaction> transaction = mts::CurrentTransaction();
  // Thrown inside Run, this becomes the call's HRESULT, so a test that expects S_OK also proves
  // that a transaction was current.
  if (!transaction) com::Throw(E_UNEXPECTED, u"no current transaction");
  // The name is the key, so a second Use("db") in the same transaction enlists nothing and the log
  // gets one outcome for it, however many calls used it.
  if (!transaction->Find(name))
    transaction->Enlist(name, std::make_shared<RecordingResource>(name, log, fail_commit));
}

// The underlying type is LONG because a vote also travels as the argument of Step.
enum Vote : LONG { kNoVote, kComplete, kAbort, kEnable, kDisable };

void Cast(Vote vote) {
  ComPtr<IObjectContext> context;
  // Looked up even for kNoVote, so a Cast outside a call throws whatever the vote is.
  com::Check(GetObjectContext(context.put()));
  switch (vote) {
    case kNoVote:
      return;
    case kComplete:
      com::Check(context->SetComplete());
      return;
    case kAbort:
      com::Check(context->SetAbort());
      return;
    case kEnable:
      com::Check(context->EnableCommit());
      return;
    case kDisable:
      com::Check(context->DisableCommit());
      return;
  }
}

// Gives the tests a second way into the object: Step can be called directly through the function
// table or by name through IDispatch.
struct ITxProbe : IDispatch {
  static constexpr IID kIid{
      0x6c0d7a51, 0x2f3e, 0x4b8e, {0x91, 0x0a, 0x3d, 0x55, 0x7e, 0x21, 0x0c, 0x42}};
  using Base = IDispatch;
  // Uses resource "db", casts `vote` and gives the transaction's id.
  virtual HRESULT STDMETHODCALLTYPE Step(LONG vote, LONG* transaction_id) = 0;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template's own, hence the
// break in the unnamed namespace. It also has to come before the first use that would instantiate
// the template for ITxProbe.
template <>
const com::InterfaceDesc& com::Describe<ITxProbe>() {
  // Built on first use and kept, so the returned reference stays valid. With kRetval the
  // transaction id becomes the result of a call by name, which passes just the vote.
  static const InterfaceDesc desc = InterfaceBuilder<ITxProbe>(u"ITxProbe")
                                        .Method<&ITxProbe::Step, kRetval>(u"Step", 1, {u"vote"})
                                        .Build();
  return desc;
}

namespace {

// A class that requires a transaction; `Run` is one call through its function table.
class TxObject final : public com::Dispatch<TxObject, ITxProbe>, public mts::Transactional {
 public:
  explicit TxObject(Log& log) : log_(log) {}

  template <class F>
  HRESULT Run(F&& body) {
    // Boundary has to sit inside Call: Call is noexcept, so an exception leaving the body would
    // end the process. It turns the exception into the HRESULT that LeaveCall receives.
    return Call([&] {
      // Counted inside the body, so a call that EnterCall refuses leaves the number unchanged; the
      // tests use this to show that the body did not run.
      ++runs;
      return com::Boundary(body);
    });
  }

  HRESULT STDMETHODCALLTYPE Step(LONG vote, LONG* transaction_id) override {
    return Run([&] {
      Use("db", log_);
      // Even a completing vote leaves the transaction current until the body returns, so its id
      // can still be read below.
      Cast(static_cast<Vote>(vote));
      *transaction_id = static_cast<LONG>(mts::CurrentTransaction()->Id());
    });
  }

  int runs = 0;

 private:
  Log& log_;
};

std::u16string ErrorDescription() {
  ComPtr<IErrorInfo> info;
  com::Bstr description;
  // GetErrorInfo hands over the thread's error object and clears it, so the text can be read once
  // per failure; without an error object the result is empty.
  if (GetErrorInfo(0, info.put()) == S_OK) info->GetDescription(description.put());
  return std::u16string(description.View());
}

class TransactionTest : public ::testing::Test {
 protected:
  // Zero withdraws the setting, so the environment variable or the default counts again. This runs
  // after a failed ASSERT too.
  void TearDown() override { mts::SetTransactionTimeout(0ms); }
  Log log;
};

TEST_F(TransactionTest, VotesDecideTheOutcome) {
  struct Case {
    const char* what;
    // For {kComplete, kDisable} the bits go from consistent and done to neither. The call
    // therefore returns with the transaction open and nothing logged, and the release then finds
    // the inconsistent bit and logs "db:rollback".
    std::vector<Vote> votes;  // cast in this order within one call
    Log after_call;
    Log after_release;
  } cases[] = {
      {"SetComplete commits at return", {kComplete}, {"db:commit"}, {}},
      {"SetAbort rolls back at return", {kAbort}, {"db:rollback"}, {}},
      {"the last vote counts (abort, complete)", {kAbort, kComplete}, {"db:commit"}, {}},
      {"the last vote counts (complete, abort)", {kComplete, kAbort}, {"db:rollback"}, {}},
      {"no vote: open until release, which commits", {}, {}, {"db:commit"}},
      {"DisableCommit: open, release rolls back", {kComplete, kDisable}, {}, {"db:rollback"}},
      {"EnableCommit after DisableCommit", {kDisable, kEnable}, {}, {"db:commit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Hides the fixture's log so that each case starts empty.
    Log log;
    ComPtr<TxObject> root = TxObject::Make(log);
    EXPECT_EQ(root->Run([&] {
      Use("db", log);
      for (Vote v : c.votes) Cast(v);
    }),
              S_OK);
    EXPECT_EQ(log, c.after_call);
    root.Reset();
    // after_release lists just what the release adds. For SetComplete that is nothing, which shows
    // that releasing a root whose transaction has ended does not report the outcome twice.
    Log all = c.after_call;
    all.insert(all.end(), c.after_release.begin(), c.after_release.end());
    EXPECT_EQ(log, all);
  }
}

TEST_F(TransactionTest, WithoutVoteOneTransactionSpansCallsThroughBothPaths) {
  ComPtr<TxObject> root = TxObject::Make(log);
  LONG first = 0, second = 0;
  ASSERT_EQ(root->Step(kNoVote, &first), S_OK);
  // Through IDispatch the call is intercepted as well.
  second = com::CallMethod(root.Get(), u"Step", LONG{kNoVote}).Raw().lVal;
  EXPECT_EQ(second, first);
  EXPECT_TRUE(log.empty());

  // This is the third use of "db" in one transaction, yet a single commit is expected below, since
  // Use enlisted it once.
  LONG third = com::CallMethod(root.Get(), u"Step", LONG{kComplete}).Raw().lVal;
  EXPECT_EQ(third, first);
  EXPECT_EQ(log, Log{"db:commit"});

  // Deactivated: the next call runs in a new transaction.
  LONG fourth = 0;
  ASSERT_EQ(root->Step(kNoVote, &fourth), S_OK);
  EXPECT_NE(fourth, first);
  root.Reset();
  // The first commit came from the third call's vote, the second from releasing the root with the
  // fourth call's transaction still open.
  EXPECT_EQ(log, (Log{"db:commit", "db:commit"}));
}

TEST_F(TransactionTest, ContextIsCurrentOnlyDuringACall) {
  ComPtr<IObjectContext> context;
  EXPECT_EQ(GetObjectContext(context.put()), CONTEXT_E_NOCONTEXT);
  EXPECT_FALSE(context);
  EXPECT_FALSE(mts::CurrentTransaction());

  ComPtr<TxObject> root = TxObject::Make(log);
  EXPECT_EQ(root->Run([&] {
    com::Check(GetObjectContext(context.put()));
    EXPECT_TRUE(context->IsInTransaction());
    EXPECT_FALSE(context->IsSecurityEnabled());
    BOOL in_role = 1;
    EXPECT_EQ(context->IsCallerInRole(nullptr, &in_role), S_OK);
    EXPECT_FALSE(in_role);  // no security, so no role is granted
  }),
            S_OK);
  // `context` still holds the object context obtained inside the call, yet the lookup fails: being
  // current depends on a running call, not on who holds a reference.
  ComPtr<IObjectContext> after;
  EXPECT_EQ(GetObjectContext(after.put()), CONTEXT_E_NOCONTEXT);
  EXPECT_FALSE(mts::CurrentTransaction());
}

TEST_F(TransactionTest, NestedObjectJoinsAndItsAbortDoomsTheTransaction) {
  ComPtr<TxObject> root = TxObject::Make(log);
  // Declared outside the call so that the child outlives the transaction it joined and can be
  // called again afterwards.
  ComPtr<TxObject> child;
  HRESULT hr = root->Run([&] {
    Use("root", log);
    std::shared_ptr<mts::Transaction> transaction = mts::CurrentTransaction();
    ComPtr<IObjectContext> root_context;
    com::Check(GetObjectContext(root_context.put()));

    child = TxObject::Make(log);  // created inside the call: joins it
    EXPECT_EQ(child->Run([&] {
      EXPECT_EQ(mts::CurrentTransaction(), transaction);
      ComPtr<IObjectContext> child_context;
      com::Check(GetObjectContext(child_context.put()));
      EXPECT_NE(child_context, root_context);
      Use("child", log);
      Cast(kAbort);
    }),
              S_OK);
    // The child's abort dooms the transaction but does not end it.
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(transaction->IsDoomed());
    // The child's return has to make the root's context current again; otherwise the vote below
    // would land on the child.
    ComPtr<IObjectContext> again;
    com::Check(GetObjectContext(again.put()));
    EXPECT_EQ(again, root_context);
    Cast(kComplete);
  });
  // The root wanted to commit, but the transaction rolled back.
  EXPECT_EQ(hr, CONTEXT_E_ABORTED);
  // Both resources learn the outcome in the order in which they enlisted.
  EXPECT_EQ(log, (Log{"root:rollback", "child:rollback"}));

  // A call on the child, whose transaction rolled back, is refused.
  int runs = child->runs;
  EXPECT_EQ(child->Run([] {}), CONTEXT_E_ABORTED);
  EXPECT_EQ(child->runs, runs);
  // The root was deactivated and serves its next call in a new transaction.
  EXPECT_EQ(root->Run([] {}), S_OK);
}

TEST_F(TransactionTest, EveryParticipantMustBeConsistentForACommit) {
  // A child without a vote keeps the consistent bit it got at activation, so it does not stand in
  // the way of a commit. With kDisable the child is still active when the root ends the
  // transaction, and its inconsistent bit counts all the same.
  struct Case {
    Vote child_vote;
    HRESULT root_result;
    Log outcome;
  } cases[] = {
      {kComplete, S_OK, {"root:commit", "child:commit"}},
      {kNoVote, S_OK, {"root:commit", "child:commit"}},
      {kAbort, CONTEXT_E_ABORTED, {"root:rollback", "child:rollback"}},
      {kDisable, CONTEXT_E_ABORTED, {"root:rollback", "child:rollback"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child_vote);
    Log log;
    ComPtr<TxObject> root = TxObject::Make(log);
    ComPtr<TxObject> child;
    EXPECT_EQ(root->Run([&] {
      Use("root", log);
      child = TxObject::Make(log);
      // A child's call reports success even when it voted abort, so Check does not throw here and
      // the root goes on to its own vote.
      com::Check(child->Run([&] {
        Use("child", log);
        Cast(c.child_vote);
      }));
      Cast(kComplete);
    }),
              c.root_result);
    EXPECT_EQ(log, c.outcome);
  }
}

TEST_F(TransactionTest, AParticipantOutlivingACommitBeginsItsOwnTransaction) {
  ComPtr<TxObject> root = TxObject::Make(log);
  ComPtr<TxObject> child;
  ASSERT_EQ(root->Run([&] {
    Use("root", log);
    child = TxObject::Make(log);
  }),
            S_OK);
  // The child calls the root, which commits; the child's own call still succeeds.
  EXPECT_EQ(child->Run([&] { com::Check(root->Run([] { Cast(kComplete); })); }), S_OK);
  EXPECT_EQ(log, Log{"root:commit"});
  // Next time the child is a root of its own.
  EXPECT_EQ(child->Run([&] {
    Use("child", log);
    Cast(kComplete);
  }),
            S_OK);
  EXPECT_EQ(log, (Log{"root:commit", "child:commit"}));
}

TEST_F(TransactionTest, ReleasingTheRootEndsItsTransactionAsTheBitsSay) {
  // The child's DisableCommit still counts when the root is released without a vote.
  ComPtr<TxObject> root = TxObject::Make(log);
  ComPtr<TxObject> child;
  ASSERT_EQ(root->Run([&] {
    Use("root", log);
    child = TxObject::Make(log);
    // DisableCommit leaves done clear, so the child stays active and its bit is weighed only when
    // the root is released.
    com::Check(child->Run([] { Cast(kDisable); }));
  }),
            S_OK);
  EXPECT_TRUE(log.empty());
  root.Reset();
  EXPECT_EQ(log, Log{"root:rollback"});
  child.Reset();
  EXPECT_EQ(log, Log{"root:rollback"});
}

TEST_F(TransactionTest, AReentrantCallDoesNotEndTheTransactionEarly) {
  ComPtr<TxObject> root = TxObject::Make(log);
  EXPECT_EQ(root->Run([&] {
    Use("db", log);
    // The inner call sets done on the same context, but the object is in use by the outer call, so
    // the commit waits until that one returns.
    com::Check(root->Run([] { Cast(kComplete); }));
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(mts::CurrentTransaction());
  }),
            S_OK);
  EXPECT_EQ(log, Log{"db:commit"});
}

TEST_F(TransactionTest, AFailedCommitRollsBackWhatIsNotCommittedAndFailsTheCall) {
  ComPtr<TxObject> root = TxObject::Make(log);
  std::shared_ptr<mts::Transaction> transaction;
  HRESULT hr = root->Run([&] {
    transaction = mts::CurrentTransaction();
    Use("a", log);
    Use("b", log, /*fail_commit=*/true);
    Use("c", log);
    Cast(kComplete);
  });
  EXPECT_EQ(hr, CONTEXT_E_ABORTED);
  EXPECT_NE(ErrorDescription().find(u"disk full"), std::u16string::npos);
  // Commits run in the order of enlistment. "a" is durable before "b" fails and stays so; "b" and
  // the untried "c" are rolled back.
  EXPECT_EQ(log, (Log{"a:commit", "b:commit", "b:rollback", "c:rollback"}));

  EXPECT_TRUE(transaction->IsDoomed());

  // Ended: nothing more is learnt, and nothing can join it.
  EXPECT_FALSE(transaction->Find("a"));
  try {
    transaction->Enlist("d", std::make_shared<RecordingResource>("d", log, false));
    ADD_FAILURE() << "enlisted in an ended transaction";
  } catch (const com::ComError& e) {
    EXPECT_EQ(e.hr(), CONTEXT_E_ABORTED);
  }
  root.Reset();
  // Releasing the root adds no fifth entry, because the transaction has already ended.
  EXPECT_EQ(log.size(), 4u);
}

TEST_F(TransactionTest, ATimedOutTransactionRollsBackAndRefusesTheCallThatMeetsIt) {
  mts::SetTransactionTimeout(kTimeout);
  ComPtr<TxObject> root = TxObject::Make(log);
  std::shared_ptr<mts::Transaction> transaction;
  ASSERT_EQ(root->Run([&] {
    transaction = mts::CurrentTransaction();
    Use("db", log);
  }),
            S_OK);
  mts::AdvanceTransactionClockForTesting(kTimeout + 1ms);
  // Passing the timeout dooms the transaction at once, but the rollback waits for the call below
  // that meets it.
  EXPECT_TRUE(transaction->IsDoomed());

  int runs = root->runs;
  EXPECT_EQ(root->Run([] { Cast(kComplete); }), CONTEXT_E_ABORTED);
  EXPECT_EQ(root->runs, runs);
  EXPECT_EQ(log, Log{"db:rollback"});

  // The next call begins a new transaction.
  mts::SetTransactionTimeout(0ms);
  // `transaction` keeps the old one alive, so the new one cannot have the same address and the
  // comparison is reliable.
  EXPECT_EQ(root->Run([&] { EXPECT_NE(mts::CurrentTransaction(), transaction); }), S_OK);
}

TEST_F(TransactionTest, ReleaseAfterTheTimeoutRollsBack) {
  mts::SetTransactionTimeout(kTimeout);
  ComPtr<TxObject> root = TxObject::Make(log);
  // Without a vote this release would commit; the timeout alone turns it into a rollback.
  ASSERT_EQ(root->Run([&] { Use("db", log); }), S_OK);
  mts::AdvanceTransactionClockForTesting(kTimeout + 1ms);
  root.Reset();
  EXPECT_EQ(log, Log{"db:rollback"});
}

TEST_F(TransactionTest, TimeoutSetting) {
  const char* variable = "PARVOLIN_TX_TIMEOUT";
  unsetenv(variable);
  EXPECT_EQ(mts::TransactionTimeout(), 60s);
  // The variable is read anew when asked for, so the change from 60 s to 5 s shows at once. A
  // timeout set in code takes precedence over it until zero withdraws it.
  setenv(variable, "5", 1);
  EXPECT_EQ(mts::TransactionTimeout(), 5s);
  mts::SetTransactionTimeout(250ms);
  EXPECT_EQ(mts::TransactionTimeout(), 250ms);
  mts::SetTransactionTimeout(0ms);

  // Text, zero, a negative number, a number with a unit and one that is too large are refused with
  // an error, not replaced by the default.
  for (const char* bad : {"abc", "0", "-3", "5s", "99999999999"}) {
    SCOPED_TRACE(bad);
    setenv(variable, bad, 1);
    try {
      mts::TransactionTimeout();
      ADD_FAILURE() << "accepted";
    } catch (const com::ComError& e) {
      EXPECT_EQ(e.hr(), E_INVALIDARG);
      EXPECT_NE(e.description().find(u"PARVOLIN_TX_TIMEOUT"), std::u16string::npos);
    }
  }
  // A call does not run without the transaction it needs.
  ComPtr<TxObject> root = TxObject::Make(log);
  // The variable still holds the last bad value. Making the object succeeded because the
  // transaction is begun at the first call, which is where the error appears.
  EXPECT_EQ(root->Run([] {}), E_INVALIDARG);
  EXPECT_EQ(root->runs, 0);
  unsetenv(variable);
}

TEST_F(TransactionTest, ACallFromAForeignThreadIsRefused) {
  ComPtr<TxObject> root = TxObject::Make(log);
  HRESULT hr = S_OK;
  // Joined before `hr` is read, so the two threads do not race on it. The object belongs to the
  // test's thread, where it was made.
  std::thread([&] { hr = root->Run([] {}); }).join();
  EXPECT_EQ(hr, RPC_E_WRONG_THREAD);
  EXPECT_EQ(root->runs, 0);
}

// A class object handing out TxObjects, for creation through the object context.
class TxFactory final : public com::Object<TxFactory, IClassFactory> {
 public:
  explicit TxFactory(Log& log) : log_(log) {}
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    // The temporary pointer holds the new object until the statement ends, so it is destroyed if
    // the interface is refused. The object joins a transaction because this code runs inside the
    // creating object's call.
    return TxObject::Make(log_)->QueryInterface(riid, ppv);
  }
  HRESULT STDMETHODCALLTYPE LockServer(int) override { return S_OK; }

 private:
  Log& log_;
};

TEST_F(TransactionTest, ObjectContextCreateInstanceJoinsTheTransaction) {
  constexpr CLSID kClsid{
      0x6c0d7a52, 0x2f3e, 0x4b8e, {0x91, 0x0a, 0x3d, 0x55, 0x7e, 0x21, 0x0c, 0x43}};
  // Declared before the COM objects, so that the apartment exists when the class is registered and
  // is left after they are released.
  com::Apartment apartment;
  ComPtr<TxFactory> factory = TxFactory::Make(log);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(kClsid, factory.Get(), CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                  &cookie),
            S_OK);
  ComPtr<TxObject> root = TxObject::Make(log);
  EXPECT_EQ(root->Run([&] {
    ComPtr<IObjectContext> context;
    com::Check(GetObjectContext(context.put()));
    ComPtr<ITxProbe> child;
    // Finds the factory through its registration, so the child comes from ordinary activation and
    // still joins the root's transaction.
    com::Check(context->CreateInstance(kClsid, ITxProbe::kIid, child.put_void()));
    LONG id = 0;
    com::Check(child->Step(kAbort, &id));
    // Equal ids show that the child worked in the root's transaction. The child is released when
    // this lambda ends, and its abort still counts afterwards.
    EXPECT_EQ(static_cast<std::uint64_t>(id), mts::CurrentTransaction()->Id());
  }),
            S_OK);
  EXPECT_TRUE(log.empty());  // the child's abort dooms; the root, without a vote, keeps it open
  root.Reset();
  EXPECT_EQ(log, Log{"db:rollback"});
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
}

}  // namespace
