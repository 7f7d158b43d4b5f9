// The transaction server: object contexts, votes and transactions.
//
// Every activation of a class that requires a transaction (a class deriving from
// mts::Transactional) has an object context with two bits and a transaction:
//
//   consistent  done    set by
//   true        false   activation, EnableCommit
//   true        true    SetComplete
//   false       true    SetAbort
//   false       false   DisableCommit
//
// Invariants and transitions:
//  1. An object created while another object's context is current joins that context's
//     transaction (non-root); otherwise it is the root of a new transaction, begun lazily at
//     its first call.
//  2. Transactional::Call makes the object's context current for the call. When the call
//     returns with done set, the object is deactivated (a fresh context serves the next call)
//     and its consistent bit counts: on the root the transaction ends, committed when every
//     participant was consistent, else rolled back; on a non-root an inconsistent bit dooms
//     the transaction, which still ends only with the root.
//  3. Releasing the root while its transaction is open ends it as its consistent bit says.
//  4. A transaction older than its timeout (PARVOLIN_TX_TIMEOUT seconds, default 60) is rolled
//     back at the next call or release that meets it.
//  5. A root call that reports success while its transaction rolled back returns
//     CONTEXT_E_ABORTED; a call on an object whose transaction was rolled back gets
//     CONTEXT_E_ABORTED and does not run.
//  6. Resources (database connections) enlist in the current transaction on first use and
//     learn its outcome exactly once: Commit or Rollback.
//
// Thread safety: a context belongs to its object's apartment; a transaction may be shared by
// objects of one apartment only.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/com/error.h"

using BOOL = int;

struct IObjectContext : IUnknown {
  static constexpr IID kIid{
      0x51372AE0, 0xCAE7, 0x11CF, {0xBE, 0x81, 0x00, 0xAA, 0x00, 0xA2, 0xFA, 0x25}};
  using Base = IUnknown;
  // Creates an object that joins this context's transaction.
  virtual HRESULT STDMETHODCALLTYPE CreateInstance(REFCLSID clsid, REFIID riid, void** ppv) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetComplete() = 0;
  virtual HRESULT STDMETHODCALLTYPE SetAbort() = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableCommit() = 0;
  virtual HRESULT STDMETHODCALLTYPE DisableCommit() = 0;
  virtual BOOL STDMETHODCALLTYPE IsInTransaction() = 0;
  virtual BOOL STDMETHODCALLTYPE IsSecurityEnabled() = 0;
  virtual HRESULT STDMETHODCALLTYPE IsCallerInRole(BSTR role, BOOL* in_role) = 0;
};

// The context of the object whose call is running on this thread; CONTEXT_E_NOCONTEXT and a
// null result outside any. Exported by the name the transaction server's own has.
extern "C" HRESULT STDMETHODCALLTYPE GetObjectContext(IObjectContext** context);

namespace mts {

// A participant in a transaction, such as a database connection with an open transaction.
class TransactionResource {
 public:
  virtual ~TransactionResource() = default;
  // Makes the work durable; a failure (an exception) turns the outcome into a rollback of the
  // resources not yet committed.
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
};

class Transaction {
 public:
  virtual ~Transaction() = default;
  // The resource enlisted under `key` (for a connection: its connection string), or null.
  virtual std::shared_ptr<TransactionResource> Find(std::string_view key) = 0;
  // Enlists a resource that has begun its work; it learns the outcome exactly once.
  virtual void Enlist(std::string key, std::shared_ptr<TransactionResource> resource) = 0;
  // True once a participant voted abort or the transaction passed its timeout.
  virtual bool IsDoomed() const = 0;
  virtual std::uint64_t Id() const = 0;
  // When the transaction passes its timeout, so that work running under it can be stopped
  // while it runs rather than when it ends; time_point::max() when it has none.
  virtual std::chrono::steady_clock::time_point Deadline() const {
    return std::chrono::steady_clock::time_point::max();
  }
};

// The transaction of the context current on this thread, or null outside one.
std::shared_ptr<Transaction> CurrentTransaction();

// The transaction timeout; the default is PARVOLIN_TX_TIMEOUT seconds, else 60 s.
void SetTransactionTimeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds TransactionTimeout();

// For tests: sets the clock that transactions' timeouts are measured by `by` further ahead of
// the real clock, so that a test passes a timeout without waiting for it, and so without racing
// it. Deadline() stays on the real clock: every active transaction's deadline comes `by` nearer.
void AdvanceTransactionClockForTesting(std::chrono::milliseconds by);

class Activation;

// Base of every class that requires a transaction (see the header comment).
class Transactional {
 public:
  Transactional(const Transactional&) = delete;
  Transactional& operator=(const Transactional&) = delete;

 protected:
  Transactional();
  ~Transactional();

  // Runs one call on the object with its context current; `body` returns the call's HRESULT.
  template <class F>
  HRESULT Call(F&& body) noexcept {
    HRESULT hr = EnterCall();
    if (FAILED(hr)) return hr;
    hr = body();
    return LeaveCall(hr);
  }

 private:
  HRESULT EnterCall() noexcept;
  HRESULT LeaveCall(HRESULT hr) noexcept;
  std::unique_ptr<Activation> activation_;
};

}  // namespace mts
