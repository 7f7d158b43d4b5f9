/*
 * Arming files an entry under a new ticket and wakes the thread, which scans the entries, cancels
 * those due and sleeps until the earliest time left. Destroying the Armed erases its entry. One
 * mutex guards the entries and the setting of their fired flags.
 */
#include "datatier/db/odbc_cancel_watch.h"

#include <algorithm>

namespace datatier::db {

CancelWatch::Armed::Armed(SQLHSTMT statement, Clock::time_point until, bool* fired) {
  // The ticket stays 0, which Arm never gives out as it counts up first, so the destructor has
  // nothing to disarm.
  if (until == Clock::time_point::max()) return;
  ticket_ = Instance().Arm(statement, until, fired);
}

CancelWatch::Armed::~Armed() {
  if (ticket_) Instance().Disarm(ticket_);
}

CancelWatch& CancelWatch::Instance() {
  static CancelWatch* watch = new CancelWatch;  // outlives every connection, even at exit
  return *watch;
}

std::uint64_t CancelWatch::Arm(SQLHSTMT statement, Clock::time_point until, bool* fired) {
  std::lock_guard lock(mutex_);
  if (!thread_.joinable()) thread_ = std::thread([this] { Watch(); });
  std::uint64_t ticket = ++tickets_;
  entries_.emplace(ticket, Entry{statement, until, fired});
  // The new time may come before the one slept for: asleep until 30 s, the thread must rescan for
  // an entry due at 5 s.
  wake_.notify_one();
  return ticket;
}

// A cancel runs under the lock, so that once Disarm returns the statement may be freed.
void CancelWatch::Disarm(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  entries_.erase(ticket);
}

void CancelWatch::Watch() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Clock::time_point next = Clock::time_point::max();
    Clock::time_point now = Clock::now();
    for (auto& [ticket, entry] : entries_) {
      // A fired entry stays until disarmed; skipped, it is not cancelled again.
      if (*entry.fired) continue;
      if (entry.until <= now) {
        *entry.fired = true;
        SQLCancel(entry.statement);
      } else {
        next = std::min(next, entry.until);
      }
    }
    if (next == Clock::time_point::max())
      wake_.wait(lock);
    else
      wake_.wait_until(lock, next);
  }
}

}  // namespace datatier::db
