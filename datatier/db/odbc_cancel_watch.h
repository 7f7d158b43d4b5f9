// The watch that stops ODBC statements running past the time they must end by (a transaction's
// deadline, a check's limit) with SQLCancel, where the engines' own providers use a progress
// handler or the statement timeout: one thread for the process, which sleeps until the earliest
// such time and cancels each statement that reaches its own.
//
// Thread safety: all members are thread-safe; an Armed belongs to the thread that runs its
// statement.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "datatier/db/odbc_api.h"

namespace datatier::db {

class CancelWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // While it lives, `statement` is cancelled once `until` passes (never for time_point::max()),
  // and `*fired` is then set; once it is gone, the watch no longer touches the statement.
  class Armed {
   public:
    Armed(SQLHSTMT statement, Clock::time_point until, bool* fired);
    ~Armed();
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    std::uint64_t ticket_ = 0;
  };

 private:
  struct Entry {
    SQLHSTMT statement;
    Clock::time_point until;
    bool* fired;
  };

  static CancelWatch& Instance();
  std::uint64_t Arm(SQLHSTMT statement, Clock::time_point until, bool* fired);
  void Disarm(std::uint64_t ticket);
  [[noreturn]] void Watch();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t tickets_ = 0;
  std::thread thread_;
};

}  // namespace datatier::db
