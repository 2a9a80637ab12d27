// Runs work that arrives at the same time as one batch: the first caller
// to find no batch under way runs everything gathered so far (at most
// maxBatch items) while the others wait for their outcomes, then hands the
// lead on. A waiter is woken only when its outcome is in, or when it is the
// next to lead. One caller alone runs a batch of one, at no extra cost.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

template <class Item, class Outcome>
class GroupCommit {
 public:
  // Gets the items of one batch; gives one outcome per item, in order.
  using Runner = std::function<std::vector<Outcome>(const std::vector<const Item*>& batch)>;

  GroupCommit(size_t maxBatch, Runner runner) : maxBatch_(maxBatch), runner_(std::move(runner)) {}

  Outcome submit(const Item& item) {
    Slot mine;
    mine.item = &item;
    std::unique_lock<std::mutex> hold(lock_);
    pending_.push_back(&mine);
    while (!mine.outcome) {
      if (leading_) {
        mine.wake.wait(hold);
        continue;
      }
      leading_ = true;
      std::vector<Slot*> batch;
      while (!pending_.empty() && batch.size() < maxBatch_) {
        batch.push_back(pending_.front());
        pending_.pop_front();
      }
      std::vector<const Item*> items;
      for (Slot* s : batch) items.push_back(s->item);
      hold.unlock();
      std::vector<Outcome> outcomes = runner_(items);
      hold.lock();
      leading_ = false;
      // Only those whose outcome is in, and the next to lead; under the
      // lock, as a slot ends with its caller once its outcome is set.
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i]->outcome = std::move(outcomes[i]);
        if (batch[i] != &mine) batch[i]->wake.notify_one();
      }
      if (!pending_.empty()) pending_.front()->wake.notify_one();
    }
    return std::move(*mine.outcome);
  }

 private:
  struct Slot {
    const Item* item = nullptr;
    std::optional<Outcome> outcome;
    std::condition_variable wake;  // its outcome is in, or it is to lead
  };
  const size_t maxBatch_;
  const Runner runner_;
  std::mutex lock_;
  std::deque<Slot*> pending_;
  bool leading_ = false;
};
