// The connection pool: idle connections shelved by database (the canonical key of their
// connection string), handed out one caller at a time as a Lease that returns the connection
// when it ends. A connection comes back with no transaction open and in the state it opened in:
// the lease rolls back what its holder left open, and drops a connection that cannot be rolled
// back or is not in its known state (Connection::InKnownState).
//
// The first connection opened for a database in this process passes through `prepare` (the
// schema check) before anyone uses it; until a prepare succeeds, every new connection of that
// database passes through it.
//
// Thread safety: all members are thread-safe; a Lease belongs to one thread at a time. A Lease
// may outlive the pool (its connection is then closed instead of shelved).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "datatier/db/provider.h"

namespace datatier::db {

class Pool {
  struct Shelf;

 public:
  class Lease {
   public:
    Lease(std::shared_ptr<Shelf> shelf, std::unique_ptr<Connection> connection);
    Lease(Lease&&) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }

   private:
    std::shared_ptr<Shelf> shelf_;
    std::unique_ptr<Connection> connection_;
  };

  using Prepare = std::function<void(Connection&)>;

  static Pool& Instance();

  // An idle connection of `target`'s database, or a new one. Throws what Open or `prepare`
  // throws.
  Lease Acquire(const Target& target, const Prepare& prepare);
  // Closes the idle connections of a database and forgets that it was prepared.
  void Drop(const std::string& key);

  ~Pool();

 private:
  struct Shelf {
    std::mutex mutex;
    std::vector<std::unique_ptr<Connection>> idle;
    std::mutex prepare_mutex;
    bool prepared = false;
  };
  static constexpr std::size_t kMaxIdle = 8;

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Shelf>> shelves_;
};

}  // namespace datatier::db
