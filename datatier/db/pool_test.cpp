#include "datatier/db/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "datatier/testing/test_database.h"

namespace datatier::db {
namespace {

using namespace std::chrono_literals;

// A pool on a clock the test moves, over one SQLite file.
class PoolTest : public ::testing::Test {
 protected:
  std::vector<Pool::Lease> LeaseAtOnce(std::size_t count) {
    std::vector<Pool::Lease> leases;
    for (std::size_t i = 0; i < count; ++i) leases.push_back(pool_.Acquire(target_, nullptr));
    return leases;
  }
  std::size_t Idle() { return pool_.IdleCount(target_.key); }

  testing::SQLiteTestDatabase db_{testing::SQLiteTestDatabase::Contents::kNothing};
  Target target_ = Resolve(db_.ConnectString());
  std::chrono::steady_clock::time_point now_{};
  Pool pool_{[this] { return now_; }};
};

TEST_F(PoolTest, KeepsAsManyIdleConnectionsAsWereUsedAtOnce) {
  constexpr std::size_t kAtOnce = 2 * Pool::kKeptIdle + 1;
  std::vector<const Connection*> first;
  {
    auto leases = LeaseAtOnce(kAtOnce);
    for (auto& lease : leases) first.push_back(&*lease);
  }
  EXPECT_EQ(Idle(), kAtOnce);
  // The same load again opens nothing new: every lease is one of the shelved connections.
  auto again = LeaseAtOnce(kAtOnce);
  EXPECT_EQ(Idle(), 0u);
  for (auto& lease : again) EXPECT_NE(std::find(first.begin(), first.end(), &*lease), first.end());
}

TEST_F(PoolTest, ClosesWhatABurstLeftIdlePastTheTimeoutDownToTheKeptFew) {
  LeaseAtOnce(3 * Pool::kKeptIdle);
  ASSERT_EQ(Idle(), 3 * Pool::kKeptIdle);

  now_ += Pool::kIdleTimeout;  // not yet past it
  pool_.Acquire(target_, nullptr);
  EXPECT_EQ(Idle(), 3 * Pool::kKeptIdle);

  now_ += 1s;
  pool_.Acquire(target_, nullptr);  // the one used just now is fresh; the rest are past it
  EXPECT_EQ(Idle(), Pool::kKeptIdle);
  // The kept few stay however long they wait.
  now_ += 24h;
  LeaseAtOnce(1);
  EXPECT_EQ(Idle(), Pool::kKeptIdle);
}

}  // namespace
}  // namespace datatier::db
