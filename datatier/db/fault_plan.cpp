/*
 * Lets a test make one chosen connect, statement or commit fail, lose its connection or pause.
 * WatchedByFaultPlans wraps a connection, and the wrapper's counted calls first go through At,
 * which asks the one Plans object whether this point is the armed one. At then throws, acts on the
 * inner connection, or returns so that the call goes on. Plan, counts and suspension are shared by
 * the whole process under one mutex, so numbering runs across connections. Enabling must come
 * before a connection is opened, since the flag is read only then.
 */
#include "datatier/db/fault_plan.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "datatier/db/statement_messages.h"

namespace datatier::db {
namespace {

// Atomic because it is read without the mutex in Plans.
std::atomic<bool> g_enabled{false};

class Plans {
 public:
  static Plans& Instance() {
    static Plans plans;
    return plans;
  }

  void Arm(FaultPlan plan) {
    // Plan and counts change under one lock, so no point is measured against the new plan with an
    // old count.
    std::lock_guard lock(mutex_);
    plan_ = std::move(plan);
    report_ = {};
  }
  void Disarm() {
    std::lock_guard lock(mutex_);
    plan_.reset();
  }
  FaultReport Report() {
    std::lock_guard lock(mutex_);
    return report_;
  }

  // Counts one point; the plan when it strikes there.
  std::optional<FaultPlan> Strikes(FaultPoint point, const std::string& what) {
    std::lock_guard lock(mutex_);
    if (!plan_ || suspended_) return std::nullopt;
    // Each kind has its own count: with point kCommit and at 2, statements in between do not
    // matter, and the second commit strikes as "commit (#2)".
    int count = point == FaultPoint::kConnect     ? ++report_.connects
                : point == FaultPoint::kStatement ? ++report_.statements
                                                  : ++report_.commits;
    // Equality makes a plan strike once per arming; counts start at 1, so an at of 0 never
    // matches.
    if (point != plan_->point || count != plan_->at) return std::nullopt;
    report_.struck = what + " (#" + std::to_string(count) + ")";
    // The caller gets a copy, so it can run the plan's callbacks after the lock is released, even
    // if they arm another plan.
    return plan_;
  }

  // Runs the plan's own work uncounted.
  template <class F>
  void Suspended(F&& body) {
    {
      // The lock covers only the flag. Held during body, it would deadlock as soon as the callback
      // opened a watched connection or asked for the report.
      std::lock_guard lock(mutex_);
      suspended_ = true;
    }
    // A destructor clears the flag so that counting resumes even when body throws.
    struct Resume {
      Plans& plans;
      ~Resume() {
        std::lock_guard lock(plans.mutex_);
        plans.suspended_ = false;
      }
    } resume{*this};
    body();
  }

 private:
  std::mutex mutex_;
  std::optional<FaultPlan> plan_;
  FaultReport report_;
  bool suspended_ = false;
};

class WatchedConnection final : public Connection {
 public:
  explicit WatchedConnection(std::unique_ptr<Connection> inner) : inner_(std::move(inner)) {}

  std::int64_t Execute(std::string_view sql, std::span<const Value> params) override {
    // Asked before the inner call, so a plan that fails here leaves the database untouched.
    At(FaultPoint::kStatement, "statement " + Excerpt(sql));
    return inner_->Execute(sql, params);
  }
  Rows Query(std::string_view sql, std::span<const Value> params) override {
    At(FaultPoint::kStatement, "query " + Excerpt(sql));
    return inner_->Query(sql, params);
  }
  std::int64_t Write(std::string_view sql, std::span<const Value> params) override {
    At(FaultPoint::kStatement, "statement " + Excerpt(sql));
    return inner_->Write(sql, params);
  }
  bool IsReadOnly(std::string_view sql) override { return inner_->IsReadOnly(sql); }
  void Check(std::string_view sql, std::chrono::milliseconds limit) override {
    At(FaultPoint::kStatement, "check " + Excerpt(sql));
    inner_->Check(sql, limit);
  }
  void LimitChecksTo(std::span<const std::string_view> tables) override {
    inner_->LimitChecksTo(tables);
  }
  void Begin() override { inner_->Begin(); }
  void BeginWrite() override { inner_->BeginWrite(); }
  void Commit() override {
    At(FaultPoint::kCommit, "commit");
    inner_->Commit();
  }
  // Not a point of the plan: At may throw, which would end the process from a noexcept method.
  void Rollback() noexcept override { inner_->Rollback(); }
  bool InTransaction() const override { return inner_->InTransaction(); }
  void LockUntilEnd(std::string_view name) override {
    At(FaultPoint::kStatement, "the lock " + std::string(name));
    inner_->LockUntilEnd(name);
  }
  void SetDeadline(std::chrono::steady_clock::time_point deadline) override {
    inner_->SetDeadline(deadline);
  }
  bool InKnownState() const override { return inner_->InKnownState(); }
  void CreateSequence(std::string_view name, std::int64_t start) override {
    At(FaultPoint::kStatement, "the sequence " + std::string(name));
    inner_->CreateSequence(name, start);
  }
  std::int64_t NextUnused(std::string_view sequence, std::string_view table,
                          std::string_view column) override {
    // One point, however many statements the inner connection runs to find the value.
    At(FaultPoint::kStatement, "the next identifier of " + std::string(table));
    return inner_->NextUnused(sequence, table, column);
  }
  void HoldIdentifier(std::string_view table, std::int64_t id) override {
    inner_->HoldIdentifier(table, id);
  }
  // TableNames and CurrentTimestamp run through Query, where they are counted.
  const Dialect& SqlDialect() const override { return inner_->SqlDialect(); }
  const std::string& Description() const override { return inner_->Description(); }

 private:
  // Returning normally means the operation goes on; throwing means the inner connection never sees
  // it.
  void At(FaultPoint point, const std::string& what) {
    std::optional<FaultPlan> plan = Plans::Instance().Strikes(point, what);
    if (!plan) return;
    if (plan->kind == FaultKind::kHeld) {
      // The callback gets the inner connection, whose calls are not watched; suspending also
      // covers watched connections it uses or opens.
      if (plan->hold) Plans::Instance().Suspended([&] { plan->hold(*inner_); });
      return;
    }
    const std::string injected = " (injected at " + what + ")";
    if (plan->kind == FaultKind::kFails)
      throw Error(Error::Kind::kDatabase, Description() + ": the database failed" + injected);
    if (plan->lose) {
      Plans::Instance().Suspended([&] { plan->lose(*inner_); });
      return;  // the operation meets the lost connection
    }
    // Without a lose callback the loss is imitated: the rollback comes before the throw, so the
    // caller meets the error with its transaction already undone.
    inner_->Rollback();
    throw Error(Error::Kind::kDatabase,
                Description() + ": disk I/O error; the transaction was rolled back" + injected);
  }

  std::unique_ptr<Connection> inner_;
};

}  // namespace

void EnableFaultPlans() {
  g_enabled = true;
}
void ArmFaultPlan(FaultPlan plan) {
  Plans::Instance().Arm(std::move(plan));
}
void DisarmFaultPlan() {
  Plans::Instance().Disarm();
}
FaultReport FaultPlanReport() {
  return Plans::Instance().Report();
}

std::unique_ptr<Connection> WatchedByFaultPlans(std::unique_ptr<Connection> connection) {
  if (!g_enabled) return connection;
  // The connection is already made here; on a strike the throw destroys it with its unique_ptr.
  // The plan's kind is not looked at, and neither callback runs.
  if (Plans::Instance().Strikes(FaultPoint::kConnect, "connect"))
    throw Error(Error::Kind::kDatabase, "cannot connect to " + connection->Description() +
                                            ": the database is out of reach (injected at connect)");
  return std::make_unique<WatchedConnection>(std::move(connection));
}

}  // namespace datatier::db
