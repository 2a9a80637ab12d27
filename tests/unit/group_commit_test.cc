// Group commit under many callers: each gets its own outcome, batches stay
// within their bound, and nobody is left waiting.
#include "util/group_commit.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

TEST(GroupCommit, EveryCallerGetsItsOwnOutcomeFromBoundedBatches) {
  std::atomic<size_t> largest{0}, batches{0};
  GroupCommit<int, int> commit(8, [&](const std::vector<const int*>& batch) {
    size_t seen = largest.load();
    while (batch.size() > seen && !largest.compare_exchange_weak(seen, batch.size())) {
    }
    ++batches;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::vector<int> out;
    for (const int* item : batch) out.push_back(*item * 2);
    return out;
  });
  constexpr int kThreads = 32, kEach = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        int item = t * kEach + i;
        if (commit.submit(item) != item * 2) ++wrong;
      }
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(largest.load(), 8u);
  EXPECT_GT(largest.load(), 1u) << "callers that arrive together share a batch";
  EXPECT_LT(batches.load(), size_t(kThreads * kEach));
}

// Races of the hand-off: a runner that takes from nothing to a few
// microseconds, callers that come and go all the time. A lost wake leaves a
// caller asleep for ever: the watchdog ends the test then.
TEST(GroupCommit, NobodyIsLeftAsleepAndALeaderRunsAtMostFollowOnBatchesMore) {
  for (size_t followOn : {0, 2}) {
    thread_local const int* tMine = nullptr;
    thread_local bool tMineDone = false;
    thread_local size_t tAfter = 0;  // batches run since its own was done
    std::atomic<size_t> mostAfter{0}, spins{0};
    GroupCommit<int, int> commit(
        16,
        [&](const std::vector<const int*>& batch) {
          if (tMineDone) {
            size_t after = ++tAfter, seen = mostAfter.load();
            while (after > seen && !mostAfter.compare_exchange_weak(seen, after)) {
            }
          }
          for (size_t i = spins++ % 8 / 7 * 2000; i > 0; --i) std::atomic_signal_fence(std::memory_order_seq_cst);
          std::vector<int> out;
          for (const int* item : batch) {
            out.push_back(*item + 1);
            if (item == tMine) tMineDone = true;
          }
          return out;
        },
        followOn);
    constexpr int kThreads = 32, kEach = 2000;
    std::atomic<int> wrong{0}, finished{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t)
      callers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          int item = t * kEach + i;
          tMine = &item;
          tMineDone = false;
          tAfter = 0;
          if (commit.submit(item) != item + 1) ++wrong;
        }
        ++finished;
      });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (finished.load() < kThreads && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (finished.load() < kThreads) {
      ADD_FAILURE() << "followOn " << followOn << ": " << kThreads - finished.load() << " callers still waiting";
      std::_Exit(1);  // they would wait for ever
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(mostAfter.load(), followOn);
    if (followOn > 0) {
      EXPECT_GT(mostAfter.load(), 0u) << "a leader goes on while others wait";
    }
  }
}
