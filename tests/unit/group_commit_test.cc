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
