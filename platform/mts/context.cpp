#include "platform/mts/context.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/com/activation.h"

// How the pieces fit (numbers refer to the invariants in context.h):
//
//   Transactional ──owns──> Activation ──holds──> ObjectContext (bits) ──shares──> TransactionImpl
//                                                                              └─> resources, in
//                                                                                  enlistment order
//
// The thread keeps a stack of the contexts whose calls are running; its top is what
// GetObjectContext and CurrentTransaction answer, and what a newly created object joins (1).
//
// Life of a transaction:
//   Active ──TransactionImpl::End(commit allowed)──> Committed
//   Active ──TransactionImpl::End(otherwise)───────> RolledBack
// End runs once: from the root's Leave with done set (2), from the root's release (3), or from
// the first Enter, Leave or release that finds the deadline passed (4). Its callers then
// deactivate the root, so the root's next call begins a new transaction.
//
// A doomed transaction still serves calls until it ends: only its outcome is fixed.
// A participant outliving its transaction: after a rollback every call on it gets
// CONTEXT_E_ABORTED (5); after a commit it begins a transaction of its own at its next call.

namespace mts {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultTimeout = 60s;
constexpr const char* kTimeoutVariable = "PARVOLIN_TX_TIMEOUT";

// Zero: no override, the environment or the default applies.
std::atomic<long long> g_timeout_override_ms{0};

// How far the transactions' clock runs ahead of the real one (AdvanceTransactionClockForTesting).
std::atomic<long long> g_clock_ahead_ms{0};

Clock::time_point TransactionClockNow() {
  return Clock::now() + std::chrono::milliseconds(g_clock_ahead_ms.load());
}

// Sets the thread's error info for `hr` (the standard text when `description` is empty) and
// returns `hr`.
HRESULT Fail(HRESULT hr, std::u16string_view description) noexcept {
  return com::Boundary([&] { com::Throw(hr, description); });
}

enum class State { Active, Committed, RolledBack };

class TransactionImpl;

// One activation's context: the consistent and done bits and its transaction (none for a root
// between transactions).
class ObjectContext final : public com::Object<ObjectContext, IObjectContext> {
 public:
  explicit ObjectContext(std::shared_ptr<TransactionImpl> transaction)
      : transaction_(std::move(transaction)) {}

  HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) override;
  HRESULT STDMETHODCALLTYPE SetComplete() override { return Set(true, true); }
  HRESULT STDMETHODCALLTYPE SetAbort() override { return Set(false, true); }
  HRESULT STDMETHODCALLTYPE EnableCommit() override { return Set(true, false); }
  HRESULT STDMETHODCALLTYPE DisableCommit() override { return Set(false, false); }
  BOOL STDMETHODCALLTYPE IsInTransaction() override;
  // Objects here run in their caller's process, where the platform enforces no security.
  BOOL STDMETHODCALLTYPE IsSecurityEnabled() override { return 0; }
  // With no security to vouch for the caller, no caller is in any role: answering yes, as the
  // real platform does without security, would grant every role to anyone.
  HRESULT STDMETHODCALLTYPE IsCallerInRole(BSTR, BOOL* in_role) override {
    if (!in_role) return E_POINTER;
    *in_role = 0;
    return S_OK;
  }

  bool consistent() const { return consistent_; }
  bool done() const { return done_; }
  const std::shared_ptr<TransactionImpl>& transaction() const { return transaction_; }

 private:
  HRESULT Set(bool consistent, bool done) {
    consistent_ = consistent;
    done_ = done;
    return S_OK;
  }

  bool consistent_ = true;
  bool done_ = false;
  std::shared_ptr<TransactionImpl> transaction_;
};

// The contexts whose calls are running on this thread, innermost last.
thread_local std::vector<com::ComPtr<ObjectContext>> t_current;

ObjectContext* CurrentContext() {
  return t_current.empty() ? nullptr : t_current.back().Get();
}

// Makes a context current for a scope.
class CurrentScope {
 public:
  explicit CurrentScope(ObjectContext* context) { t_current.emplace_back(context); }
  ~CurrentScope() { t_current.pop_back(); }
  CurrentScope(const CurrentScope&) = delete;
  CurrentScope& operator=(const CurrentScope&) = delete;
};

}  // namespace

// The transaction state of one Transactional object.
class Activation {
 public:
  Activation();
  ~Activation();
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;

  HRESULT Enter() noexcept;
  HRESULT Leave(HRESULT hr) noexcept;
  bool consistent() const { return context_->consistent(); }

 private:
  void Begin();
  // A fresh context: in the same transaction for a non-root, in none for a root.
  void Deactivate();
  // Ends a transaction met past its deadline (4); the caller then refuses or fails the call:
  // CONTEXT_E_ABORTED, or `hr` when that is a failure already.
  HRESULT EndExpired(HRESULT hr);

  com::ApartmentId apartment_;
  bool root_ = true;
  int depth_ = 0;  // calls of this object running on the stack (a call may re-enter it)
  com::ComPtr<ObjectContext> context_;
};

namespace {

struct Ending {
  bool committed;
  std::u16string reason;  // why it rolled back; empty when committed
};

class TransactionImpl final : public Transaction {
 public:
  explicit TransactionImpl(std::chrono::milliseconds timeout)
      : id_(next_id_++), timeout_(timeout), deadline_(TransactionClockNow() + timeout) {}

  ~TransactionImpl() override {
    // Every path that drops the last participant ends the transaction first; a resource must
    // still never be left without an outcome.
    assert(state_ != State::Active || resources_.empty());
    if (state_ == State::Active) RollbackFrom(0);
  }

  std::shared_ptr<TransactionResource> Find(std::string_view key) override {
    if (state_ != State::Active) return nullptr;
    for (const auto& [k, resource] : resources_)
      if (k == key) return resource;
    return nullptr;
  }

  void Enlist(std::string key, std::shared_ptr<TransactionResource> resource) override {
    if (!resource) com::Throw(E_POINTER, u"no resource to enlist");
    if (state_ != State::Active) {
      // The key (a connection string) may hold a password, so it stays out of the message.
      com::Throw(CONTEXT_E_ABORTED, u"transaction " + com::Widen(std::to_string(id_)) +
                                        u" has ended; no resource can enlist in it");
    }
    resources_.emplace_back(std::move(key), std::move(resource));
  }

  bool IsDoomed() const override { return doomed_ || Expired(); }
  std::uint64_t Id() const override { return id_; }
  Clock::time_point Deadline() const override {
    return deadline_ - std::chrono::milliseconds(g_clock_ahead_ms.load());
  }

  State state() const { return state_; }
  bool Expired() const { return state_ == State::Active && TransactionClockNow() > deadline_; }
  void Doom() { doomed_ = true; }

  void Join(Activation* participant) { participants_.push_back(participant); }
  void Leave(Activation* participant) {
    participants_.erase(std::remove(participants_.begin(), participants_.end(), participant),
                        participants_.end());
  }

  // Commits when nothing dooms the transaction and every participant is consistent, else rolls
  // back. Every resource learns the outcome once; a resource whose Commit throws is rolled back
  // too (a failed commit may leave its work open), as are those not yet committed.
  Ending End() noexcept {
    assert(state_ == State::Active);
    std::u16string reason = RollbackReason();
    if (reason.empty()) {
      for (std::size_t i = 0; i < resources_.size(); ++i) {
        try {
          resources_[i].second->Commit();
        } catch (...) {
          reason = u"the commit failed: " + DescribeCurrentException();
          RollbackFrom(i);
          doomed_ = true;
          state_ = State::RolledBack;
          return {false, std::move(reason)};
        }
      }
      state_ = State::Committed;
      return {true, {}};
    }
    RollbackFrom(0);
    doomed_ = true;
    state_ = State::RolledBack;
    return {false, std::move(reason)};
  }

  std::u16string_view last_reason() const { return last_reason_; }
  void set_last_reason(std::u16string reason) { last_reason_ = std::move(reason); }

 private:
  std::u16string RollbackReason() const {
    if (Expired()) {
      return u"it passed its timeout of " + com::Widen(std::to_string(timeout_.count())) +
             u" ms (" + com::Widen(kTimeoutVariable) + u")";
    }
    if (doomed_) return u"a participant voted abort";
    for (const Activation* p : participants_)
      if (!p->consistent()) return u"a participant was not consistent";
    return {};
  }

  void RollbackFrom(std::size_t first) noexcept {
    for (std::size_t i = first; i < resources_.size(); ++i) resources_[i].second->Rollback();
  }

  static std::u16string DescribeCurrentException() {
    com::ComError error = com::CurrentExceptionAsError();
    return error.description().empty() ? com::StandardText(error.hr()) : error.description();
  }

  static inline std::atomic<std::uint64_t> next_id_{1};
  std::uint64_t id_;
  std::chrono::milliseconds timeout_;
  Clock::time_point deadline_;
  bool doomed_ = false;
  State state_ = State::Active;
  std::u16string last_reason_;
  std::vector<std::pair<std::string, std::shared_ptr<TransactionResource>>> resources_;
  std::vector<Activation*> participants_;  // live activations, each removes itself
};

HRESULT Aborted(std::u16string_view reason) {
  return Fail(CONTEXT_E_ABORTED,
              com::StandardText(CONTEXT_E_ABORTED) + u": " + std::u16string(reason));
}

// Ends the transaction and remembers why it rolled back, for the calls that meet it later.
Ending EndTransaction(TransactionImpl& transaction) {
  Ending ending = transaction.End();
  transaction.set_last_reason(ending.reason);
  return ending;
}

HRESULT STDMETHODCALLTYPE ObjectContext::CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) {
  try {
    // The new object joins whatever context is current when it is constructed: this one.
    CurrentScope scope(this);
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, riid, ppv);
  } catch (...) {
    return com::ReportCurrentException();
  }
}

BOOL STDMETHODCALLTYPE ObjectContext::IsInTransaction() {
  return transaction_ && transaction_->state() == State::Active ? 1 : 0;
}

std::chrono::milliseconds ParseTimeout(std::string_view text) {
  long long seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  constexpr long long kMaxSeconds = 1'000'000'000;
  if (error != std::errc() || end != text.data() + text.size() || seconds <= 0 ||
      seconds > kMaxSeconds) {
    com::Throw(E_INVALIDARG,
               com::Widen(kTimeoutVariable) +
                   u" must be a whole number of seconds from 1 to 1000000000, not \"" +
                   com::Utf8ToUtf16(text) + u"\"");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace

Activation::Activation() : apartment_(com::CurrentApartment()) {
  ObjectContext* creator = CurrentContext();
  std::shared_ptr<TransactionImpl> joined;
  if (creator && creator->transaction() && creator->transaction()->state() == State::Active)
    joined = creator->transaction();
  root_ = !joined;
  if (joined) joined->Join(this);
  context_ = ObjectContext::Make(std::move(joined));
}

Activation::~Activation() {
  const std::shared_ptr<TransactionImpl> transaction = context_->transaction();
  if (!transaction) return;
  if (transaction->state() == State::Active) {
    if (root_ || transaction->Expired()) {
      EndTransaction(*transaction);  // (3): as the bits say; (4) rolled back
    } else if (!consistent()) {
      transaction->Doom();  // a released participant's bit counts as at deactivation
    }
  }
  transaction->Leave(this);
}

void Activation::Begin() {
  auto transaction = std::make_shared<TransactionImpl>(TransactionTimeout());
  transaction->Join(this);
  root_ = true;
  context_ = ObjectContext::Make(std::move(transaction));
}

void Activation::Deactivate() {
  std::shared_ptr<TransactionImpl> transaction = context_->transaction();
  if (root_ && transaction) {
    transaction->Leave(this);
    transaction.reset();
  }
  context_ = ObjectContext::Make(std::move(transaction));
}

HRESULT Activation::EndExpired(HRESULT hr) {
  const std::shared_ptr<TransactionImpl> transaction = context_->transaction();
  Ending ending = EndTransaction(*transaction);
  if (root_) Deactivate();
  // A call that failed by itself (say, stopped by the data tier at the deadline) keeps its own
  // error and description.
  return FAILED(hr) ? hr : Aborted(ending.reason);
}

HRESULT Activation::Enter() noexcept {
  if (apartment_ != com::CurrentApartment()) return Fail(RPC_E_WRONG_THREAD, {});
  if (depth_ == 0) {
    try {
      std::shared_ptr<TransactionImpl> transaction = context_->transaction();
      if (transaction && transaction->state() == State::RolledBack) {
        std::u16string reason(transaction->last_reason());
        if (root_) Deactivate();  // met after a participant ended it: the root starts afresh
        return Aborted(reason);
      }
      if (transaction && transaction->state() == State::Committed) {
        transaction->Leave(this);
        transaction.reset();
      }
      if (!transaction) {
        Begin();  // (1): lazily, on the root's first call
      } else if (transaction->Expired()) {
        return EndExpired(S_OK);
      }
    } catch (...) {
      return com::ReportCurrentException();
    }
  }
  try {
    t_current.emplace_back(context_);
  } catch (...) {
    return com::ReportCurrentException();
  }
  ++depth_;
  return S_OK;
}

HRESULT Activation::Leave(HRESULT hr) noexcept {
  assert(!t_current.empty() && t_current.back() == context_);
  t_current.pop_back();
  if (--depth_ > 0) return hr;  // a re-entrant call; the outer one decides

  const std::shared_ptr<TransactionImpl> transaction = context_->transaction();
  // Ended during the call: committed by a root called from this object outside the root's
  // own call, or rolled back by a call that met the deadline.
  if (transaction->state() == State::Committed) return hr;
  if (transaction->state() == State::RolledBack) {
    std::u16string reason(transaction->last_reason());
    if (root_) Deactivate();
    return SUCCEEDED(hr) ? Aborted(reason) : hr;
  }
  if (transaction->Expired()) return EndExpired(hr);
  if (!context_->done()) return hr;

  // (2): done, so the object deactivates and its consistent bit counts.
  const bool voted_commit = context_->consistent();
  if (!root_) {
    if (!voted_commit) transaction->Doom();
    Deactivate();
    return hr;
  }
  Ending ending = EndTransaction(*transaction);
  Deactivate();
  // (5): the root wanted to commit, but the transaction rolled back.
  if (!ending.committed && voted_commit && SUCCEEDED(hr)) return Aborted(ending.reason);
  return hr;
}

std::shared_ptr<Transaction> CurrentTransaction() {
  ObjectContext* context = CurrentContext();
  return context ? context->transaction() : nullptr;
}

void SetTransactionTimeout(std::chrono::milliseconds timeout) {
  g_timeout_override_ms = std::max<long long>(timeout.count(), 0);
}

void AdvanceTransactionClockForTesting(std::chrono::milliseconds by) {
  g_clock_ahead_ms += by.count();
}

std::chrono::milliseconds TransactionTimeout() {
  if (long long ms = g_timeout_override_ms.load(); ms > 0) return std::chrono::milliseconds(ms);
  const char* setting = std::getenv(kTimeoutVariable);
  if (!setting || !*setting) return kDefaultTimeout;
  return ParseTimeout(setting);
}

Transactional::Transactional() : activation_(std::make_unique<Activation>()) {}
Transactional::~Transactional() = default;

HRESULT Transactional::EnterCall() noexcept {
  return activation_->Enter();
}
HRESULT Transactional::LeaveCall(HRESULT hr) noexcept {
  return activation_->Leave(hr);
}

}  // namespace mts

extern "C" HRESULT STDMETHODCALLTYPE GetObjectContext(IObjectContext** context) {
  if (!context) return E_POINTER;
  *context = nullptr;
  mts::ObjectContext* current = mts::CurrentContext();
  if (!current) return CONTEXT_E_NOCONTEXT;
  current->AddRef();
  *context = current;
  return S_OK;
}
