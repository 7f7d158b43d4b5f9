/*
 * Runs a piece of work on a pooled connection and decides which transaction it belongs to. With no
 * current transaction the work gets one of its own; otherwise it joins the connection already
 * enlisted for that database, or enlists a new one if it writes. The connection string is first
 * resolved to a target, whose key identifies the database both in the enlistment and across
 * spellings. The resolved targets, the transaction source and the check limit are process-wide
 * state, guarded by a mutex or held in atomics.
 */
#include "datatier/core/session.h"

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "datatier/db/pool.h"
#include "datatier/schema/schema.h"
#include "platform/com/bstr.h"

namespace datatier {
namespace {

// Null selects mts::CurrentTransaction.
std::atomic<TransactionSource> g_transaction_source{nullptr};
std::atomic<long long> g_check_limit_ms{0};  // zero: the setting applies

std::shared_ptr<mts::Transaction> CurrentTransaction() {
  TransactionSource source = g_transaction_source.load();
  return source ? source() : mts::CurrentTransaction();
}

db::Pool::Lease Acquire(const db::Target& target) {
  return db::Pool::Instance().Acquire(target, &schema::Ensure);
}

// A connection with an open write transaction, enlisted in a transaction of the transaction
// server; it learns the outcome once and then gives the connection back to the pool.
class EnlistedConnection final : public mts::TransactionResource {
 public:
  explicit EnlistedConnection(db::Pool::Lease lease) { lease_.emplace(std::move(lease)); }

  db::Connection& Use() {
    if (!lease_) throw db::Error(db::Error::Kind::kDatabase, "the transaction has already ended");
    if (!(*lease_)->InTransaction())
      throw db::Error(db::Error::Kind::kDatabase,
                      (*lease_)->Description() +
                          ": the database ended the transaction after an earlier error; "
                          "its work is lost and no more is accepted");
    return **lease_;
  }

  void Commit() override {
    // An empty lease means the outcome has already been delivered, so a second Commit or Rollback
    // does nothing.
    if (!lease_) return;
    try {
      (*lease_)->Commit();
    } catch (...) {
      (*lease_)->Rollback();
      // The lease is dropped before the rethrow, so a Rollback that follows the failed commit
      // finds nothing left to undo.
      lease_.reset();
      throw;
    }
    lease_.reset();
  }

  void Rollback() noexcept override {
    if (!lease_) return;
    (*lease_)->Rollback();
    lease_.reset();
  }

 private:
  // Holds the connection from enlistment until the outcome, and is empty afterwards.
  std::optional<db::Pool::Lease> lease_;
};

// Built from the resolved key rather than the caller's text, so two spellings that resolve to the
// same key share one connection and one database transaction.
std::string EnlistmentKey(const db::Target& target) {
  return "datatier:" + target.key;
}

using Deadline = std::chrono::steady_clock::time_point;
constexpr Deadline kNoDeadline = Deadline::max();

void RunOwnTransaction(const db::Target& target, Access access, const Work& work,
                       Deadline deadline = kNoDeadline) {
  db::Pool::Lease lease = Acquire(target);
  // Before the transaction begins: waiting for the write lock counts against the deadline too.
  lease->SetDeadline(deadline);
  if (access == Access::kWrite)
    lease->BeginWrite();
  else
    lease->Begin();
  // The transaction is begun outside this block, so a begin that throws skips the rollback and
  // just gives up the lease. The commit is inside it, so a failing commit is rolled back like
  // failing work.
  try {
    work(*lease);
    lease->Commit();
  } catch (...) {
    lease->Rollback();
    throw;
  }
}

// RunWork on a resolved connection string.
void RunWork(const db::Target& target, Access access, const Work& work) {
  std::shared_ptr<mts::Transaction> transaction = CurrentTransaction();
  if (!transaction) return RunOwnTransaction(target, access, work);

  std::string key = EnlistmentKey(target);
  if (std::shared_ptr<mts::TransactionResource> found = transaction->Find(key)) {
    auto* enlisted = dynamic_cast<EnlistedConnection*>(found.get());
    // Only an EnlistedConnection can hand out a connection, so a resource of another type under
    // this key is an error rather than a reason to enlist a second one.
    if (!enlisted)
      throw db::Error(db::Error::Kind::kDatabase,
                      "the transaction holds a foreign resource under " + key);
    return work(enlisted->Use());
  }
  // Nothing is enlisted yet, so the read runs by itself, but still under the outer transaction's
  // deadline.
  if (access == Access::kRead)
    return RunOwnTransaction(target, access, work, transaction->Deadline());

  db::Pool::Lease lease = Acquire(target);
  lease->SetDeadline(transaction->Deadline());
  // Comes before Enlist: if the write lock cannot be had, this throws with nothing enlisted, and a
  // later call can start over.
  lease->BeginWrite();
  auto enlisted = std::make_shared<EnlistedConnection>(std::move(lease));
  // Enlisted before the work runs, so that work failing half-way is rolled back with the
  // transaction rather than left to chance.
  transaction->Enlist(key, enlisted);
  // If the work throws, the enlistment stays, and later calls of the transaction reach the same
  // connection through Find.
  work(enlisted->Use());
}

}  // namespace

std::shared_ptr<const db::Target> ResolveConnectString(std::u16string_view connect_string) {
  // Every call of every component resolves its connection string, and a save makes dozens:
  // the resolution of a text is kept, unless it depends on the working directory, and shared
  // rather than copied.
  struct TextHash {
    using is_transparent = void;
    // Together with std::equal_to<> this lets find take the view directly, without building a
    // string for each lookup.
    std::size_t operator()(std::u16string_view text) const {
      return std::hash<std::u16string_view>{}(text);
    }
  };
  static std::mutex mutex;
  static std::unordered_map<std::u16string, std::shared_ptr<const db::Target>, TextHash,
                            std::equal_to<>>
      resolved;
  constexpr std::size_t kKept = 64;
  {
    // Held for the lookup only, so resolving does not block other callers. Two threads may resolve
    // the same new text at once; emplace then keeps the first target, and the other thread returns
    // the one it built.
    std::lock_guard lock(mutex);
    auto found = resolved.find(connect_string);
    if (found != resolved.end()) return found->second;
  }
  std::string text;
  try {
    text = com::Utf16ToUtf8(connect_string);
  } catch (const com::ComError&) {
    throw db::Error(db::Error::Kind::kConnectString, "connection string: not valid text");
  }
  auto target = std::make_shared<const db::Target>(db::Resolve(text));
  if (!target->relative) {
    std::lock_guard lock(mutex);
    // A 65th text empties the whole table instead of evicting one entry. Targets still in use
    // survive through their shared pointers.
    if (resolved.size() >= kKept) resolved.clear();
    resolved.emplace(std::u16string(connect_string), target);
  }
  return target;
}

void RunWork(std::u16string_view connect_string, Access access, const Work& work) {
  RunWork(*ResolveConnectString(connect_string), access, work);
}

std::chrono::milliseconds CheckTimeLimit() {
  if (long long ms = g_check_limit_ms.load(); ms > 0) return std::chrono::milliseconds(ms);
  constexpr const char* kVariable = "PARVOLIN_CHECK_TIMEOUT";
  const char* setting = std::getenv(kVariable);
  if (!setting || !*setting) return std::chrono::seconds(5);
  std::string_view text(setting);
  long long seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "5s". Too large a number sets the error, and "0" and "3601" fail the range.
  if (error != std::errc() || end != text.data() + text.size() || seconds < 1 || seconds > 3600)
    throw db::Error(db::Error::Kind::kDatabase,
                    std::string(kVariable) +
                        " must be a whole number of seconds from 1 to 3600, not \"" +
                        std::string(text) + "\"");
  return std::chrono::seconds(seconds);
}

void SetCheckTimeLimit(std::chrono::milliseconds limit) {
  // A negative limit becomes zero and so returns to the setting.
  g_check_limit_ms = std::max<long long>(limit.count(), 0);
}

void SetTransactionSourceForTesting(TransactionSource source) {
  g_transaction_source.store(source);
}

}  // namespace datatier
