// Runs work that arrives at the same time as one batch: the first caller
// to find no batch under way runs everything gathered so far (at most
// maxBatch items) while the others wait for their outcomes, then hands the
// lead on. One caller alone runs a batch of one, at no extra cost.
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
    Slot mine{&item, std::nullopt};
    std::unique_lock<std::mutex> hold(lock_);
    pending_.push_back(&mine);
    while (!mine.outcome) {
      if (leading_) {
        done_.wait(hold);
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
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->outcome = std::move(outcomes[i]);
      leading_ = false;
      done_.notify_all();
    }
    return std::move(*mine.outcome);
  }

 private:
  struct Slot {
    const Item* item;
    std::optional<Outcome> outcome;
  };
  const size_t maxBatch_;
  const Runner runner_;
  std::mutex lock_;
  std::condition_variable done_;
  std::deque<Slot*> pending_;
  bool leading_ = false;
};
