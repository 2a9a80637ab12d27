/*
 * Checks a lock on single keys and on whole sets of keys, where each attempt waits at most the
 * given time. A successful attempt returns a holder that lets go when destroyed, so scopes and
 * temporaries decide what is held.
 */
#include "util/key_set_lock.h"

#include <atomic>
#include <cstdint>
#include <thread>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Lock = KeySetLock<std::uint32_t>;

TEST(KeySetLock, ASetExcludesItsKeysOnlyAndOneSetAtATime) {
  Lock lock;
  const std::vector<std::uint32_t> keys{1, 2, 3}, others{3, 9};
  {
    auto set = lock.acquireAll(keys, milliseconds(0));
    ASSERT_TRUE(set);
    // The holder is a temporary, so key 4 is free again after this statement.
    EXPECT_TRUE(lock.acquire(4, milliseconds(0))) << "a key outside the set";
    EXPECT_FALSE(lock.acquire(2, milliseconds(20))) << "a key of the set";
    EXPECT_FALSE(lock.acquireAll(others, milliseconds(20))) << "a second set";
  }
  EXPECT_TRUE(lock.acquire(2, milliseconds(0))) << "free once the set is let go";
  EXPECT_TRUE(lock.acquireAll(others, milliseconds(0)));
}

TEST(KeySetLock, ASetWaitsForHoldersOfItsKeysAndStopsNewOnes) {
  Lock lock;
  const std::vector<std::uint32_t> keys{1, 2, 3};
  // Kept in an optional so that reset() can let go of key 2 while the other thread waits.
  auto single = std::make_optional(*lock.acquire(2, milliseconds(0)));
  EXPECT_FALSE(lock.acquireAll(keys, milliseconds(20))) << "2 is held";
  EXPECT_TRUE(lock.acquire(3, milliseconds(0))) << "a set that gave up holds nothing";

  std::atomic<bool> got{false};
  std::thread bulk([&] {
    auto set = lock.acquireAll(keys, milliseconds(5000));
    got = set.has_value();
  });
  // Gives the other thread time to start waiting for key 2.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(got);
  // Nobody holds key 1; the waiting set alone keeps it from being taken.
  EXPECT_FALSE(lock.acquire(1, milliseconds(20))) << "a set being taken stops new holders of its keys";
  EXPECT_TRUE(lock.acquire(7, milliseconds(0)));
  single.reset();
  bulk.join();
  EXPECT_TRUE(got);
}

}  // namespace
