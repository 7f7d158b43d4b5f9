#include "datatier/db/pool.h"

namespace datatier::db {

Pool::Lease::Lease(std::shared_ptr<Shelf> shelf, std::unique_ptr<Connection> connection)
    : shelf_(std::move(shelf)), connection_(std::move(connection)) {}

Pool::Lease::~Lease() {
  if (!connection_) return;  // moved from
  connection_->Rollback();
  // Unusable, or changed in a way the next holder would inherit: closed here.
  if (connection_->InTransaction() || !connection_->InKnownState()) return;
  std::vector<Idle> expired;  // closed after the lock is let go: a close may wait on the server
  std::lock_guard lock(shelf_->mutex);
  const auto now = shelf_->clock();
  auto& idle = shelf_->idle;
  idle.push_back({std::move(connection_), now});
  std::size_t stale = 0;
  while (idle.size() - stale > kKeptIdle && now - idle[stale].since > kIdleTimeout) ++stale;
  const auto end_of_stale = idle.begin() + static_cast<std::ptrdiff_t>(stale);
  expired.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(end_of_stale));
  idle.erase(idle.begin(), end_of_stale);
}

Pool& Pool::Instance() {
  static Pool pool;
  return pool;
}

Pool::Pool(Clock clock) : clock_(std::move(clock)) {}

Pool::~Pool() = default;

Pool::Lease Pool::Acquire(const Target& target, const Prepare& prepare) {
  std::shared_ptr<Shelf> shelf;
  {
    std::lock_guard lock(mutex_);
    auto& slot = shelves_[target.key];
    if (!slot) {
      slot = std::make_shared<Shelf>();
      slot->clock = clock_;
    }
    shelf = slot;
  }
  {
    std::lock_guard lock(shelf->mutex);
    if (!shelf->idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(shelf->idle.back().connection);
      shelf->idle.pop_back();
      return Lease(shelf, std::move(connection));
    }
  }
  // Once the database was there, a file gone since is never made anew as an empty one: the
  // callers' data is not in it.
  bool known = false;
  {
    std::lock_guard prepare_lock(shelf->prepare_mutex);
    known = shelf->prepared;
  }
  std::unique_ptr<Connection> connection =
      Open(target, known ? Creating::kRefused : Creating::kAllowed);
  std::lock_guard prepare_lock(shelf->prepare_mutex);
  if (!shelf->prepared) {
    if (prepare) prepare(*connection);
    shelf->prepared = true;
  }
  return Lease(shelf, std::move(connection));
}

void Pool::Drop(const std::string& key) {
  std::shared_ptr<Shelf> shelf;
  {
    std::lock_guard lock(mutex_);
    auto it = shelves_.find(key);
    if (it == shelves_.end()) return;
    shelf = std::move(it->second);
    shelves_.erase(it);
  }
  // Leases still out keep this shelf alive and return to it, not to the one a later Acquire
  // creates.
  std::lock_guard lock(shelf->mutex);
  shelf->idle.clear();
}

std::size_t Pool::IdleCount(const std::string& key) {
  std::shared_ptr<Shelf> shelf;
  {
    std::lock_guard lock(mutex_);
    auto it = shelves_.find(key);
    if (it == shelves_.end()) return 0;
    shelf = it->second;
  }
  std::lock_guard lock(shelf->mutex);
  return shelf->idle.size();
}

}  // namespace datatier::db
