#include "datatier/db/pool.h"

namespace datatier::db {

Pool::Lease::Lease(std::shared_ptr<Shelf> shelf, std::unique_ptr<Connection> connection)
    : shelf_(std::move(shelf)), connection_(std::move(connection)) {}

Pool::Lease::~Lease() {
  if (!connection_) return;  // moved from
  connection_->Rollback();
  // Unusable, or changed in a way the next holder would inherit: closed here.
  if (connection_->InTransaction() || !connection_->InKnownState()) return;
  std::lock_guard lock(shelf_->mutex);
  if (shelf_->idle.size() < kMaxIdle) shelf_->idle.push_back(std::move(connection_));
}

Pool& Pool::Instance() {
  static Pool pool;
  return pool;
}

Pool::~Pool() = default;

Pool::Lease Pool::Acquire(const Target& target, const Prepare& prepare) {
  std::shared_ptr<Shelf> shelf;
  {
    std::lock_guard lock(mutex_);
    auto& slot = shelves_[target.key];
    if (!slot) slot = std::make_shared<Shelf>();
    shelf = slot;
  }
  {
    std::lock_guard lock(shelf->mutex);
    if (!shelf->idle.empty()) {
      std::unique_ptr<Connection> connection = std::move(shelf->idle.back());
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
  std::lock_guard lock(shelf->mutex);
  shelf->idle.clear();
}

}  // namespace datatier::db
