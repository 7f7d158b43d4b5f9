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
// A database keeps as many idle connections as its callers used at once, so that a steady load
// of many threads (a host's workers, each call holding its own connection and its checks' one)
// opens no session per call: a new server session costs the server a process and a login. Past
// the first kKeptIdle, a connection left idle longer than kIdleTimeout is closed when the shelf
// is next used, so that a burst leaves no sessions held for good.
//
// Thread safety: all members are thread-safe; a Lease belongs to one thread at a time. A Lease
// may outlive the pool (its connection is then closed instead of shelved).
#pragma once

#include <chrono>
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
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kKeptIdle = 8;
  static constexpr std::chrono::seconds kIdleTimeout{60};

  static Pool& Instance();
  // A pool of its own, on `clock` (a test's, which it moves by hand).
  explicit Pool(Clock clock = &std::chrono::steady_clock::now);

  // An idle connection of `target`'s database, or a new one. Throws what Open or `prepare`
  // throws.
  Lease Acquire(const Target& target, const Prepare& prepare);
  // Closes the idle connections of a database and forgets that it was prepared.
  void Drop(const std::string& key);
  // How many connections of a database wait idle.
  std::size_t IdleCount(const std::string& key);

  ~Pool();

 private:
  struct Idle {
    std::unique_ptr<Connection> connection;
    std::chrono::steady_clock::time_point since;
  };
  // Taken from and returned to the back: the front holds the connections idle longest.
  struct Shelf {
    Clock clock;
    std::mutex mutex;
    std::vector<Idle> idle;
    std::mutex prepare_mutex;
    bool prepared = false;
  };

  Clock clock_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Shelf>> shelves_;
};

}  // namespace datatier::db
