// Runs work that arrives at the same time as one batch: the first caller
// to find no batch under way runs everything gathered so far (at most
// maxBatch items) while the others wait for their outcomes. A waiter is
// woken only when its outcome is in, or when it is the next to lead. One
// caller alone runs a batch of one, at no extra cost.
//
// Nothing that can sleep or enter the kernel happens under the lock: it
// guards only the queue. The waiters of a batch are woken as a tree, each
// waking two others as it leaves, so that the leader makes two wakes (not
// one per waiter) before it runs the next batch.
//
// A leader whose own outcome is in runs the next batch too when callers
// are waiting, up to followOn batches more, before it hands the lead on:
// a waiter told to lead must first be scheduled, and nothing is committed
// meanwhile. Its own caller waits for those batches; so that delay stays
// bounded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "util/wake_word.h"

template <class Item, class Outcome>
class GroupCommit {
 public:
  // Gets the items of one batch; gives one outcome per item, in order.
  using Runner = std::function<std::vector<Outcome>(const std::vector<const Item*>& batch)>;

  GroupCommit(size_t maxBatch, Runner runner, size_t followOn = 0)
      : maxBatch_(maxBatch), followOn_(followOn), runner_(std::move(runner)) {}

  Outcome submit(const Item& item) {
    Slot mine;
    mine.item = &item;
    bool lead;
    {
      std::lock_guard<std::mutex> hold(lock_);
      pending_.push_back(&mine);
      lead = !leading_;
      leading_ = true;
    }
    while (!lead) {
      std::uint32_t state = mine.state.waitWhile(kWaiting);
      if (state == kDone) return finish(mine);
      // Told to lead; unless a caller that came meanwhile leads, or has
      // taken this one into a batch already (and may be done with it).
      std::lock_guard<std::mutex> hold(lock_);
      if (!leading_ && !mine.taken) {
        leading_ = true;
        lead = true;
      } else if (std::uint32_t told = kLead; !mine.state.compareExchange(told, kWaiting)) {
        return finish(mine);
      }
    }
    bool mineDone = false;
    for (size_t more = 0;;) {
      std::uintptr_t next = 0;
      std::vector<Slot*> batch;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (pending_.empty() || (mineDone && more++ == followOn_)) {
          leading_ = false;
          if (!pending_.empty()) {
            pending_.front()->state.store(kLead);  // under the lock: before any later leader sets it done
            next = pending_.front()->state.key();
          }
        } else {
          while (!pending_.empty() && batch.size() < maxBatch_) {
            batch.push_back(pending_.front());
            batch.back()->taken = true;
            pending_.pop_front();
          }
        }
      }
      if (next) WakeWord::wake(next);
      if (batch.empty()) break;
      run(batch, &mine, &mineDone);
    }
    return std::move(*mine.outcome);
  }

 private:
  enum : std::uint32_t { kWaiting, kLead, kDone };
  static constexpr size_t kFanOut = 2;
  struct Slot {
    const Item* item = nullptr;
    bool taken = false;  // into a batch (under the lock)
    std::optional<Outcome> outcome;
    std::array<std::uintptr_t, kFanOut> followers{};  // keys of those to wake on leaving
    WakeWord state{kWaiting};
  };

  // Runs one batch and wakes its waiters' tree; the lock is not held.
  void run(const std::vector<Slot*>& batch, Slot* mine, bool* mineDone) {
    std::vector<const Item*> items;
    items.reserve(batch.size());
    for (Slot* s : batch) items.push_back(s->item);
    std::vector<Outcome> outcomes = runner_(items);
    std::vector<Slot*> waiting;
    waiting.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      batch[i]->outcome = std::move(outcomes[i]);
      if (batch[i] == mine)
        *mineDone = true;
      else
        waiting.push_back(batch[i]);
    }
    // The leader wakes the first kFanOut; waiter i wakes those at
    // kFanOut * (i + 1) on.
    for (size_t i = 0; i < waiting.size(); ++i)
      for (size_t k = 0; k < kFanOut; ++k) {
        size_t follower = kFanOut * (i + 1) + k;
        waiting[i]->followers[k] = follower < waiting.size() ? waiting[follower]->state.key() : 0;
      }
    // Followers before those that wake them: a waiter may see that it is
    // done without being woken, and wake its followers at once. A slot
    // may end as soon as it is done: the first keys are taken before.
    std::array<std::uintptr_t, kFanOut> first{};
    for (size_t k = 0; k < kFanOut && k < waiting.size(); ++k) first[k] = waiting[k]->state.key();
    for (size_t i = waiting.size(); i-- > 0;) waiting[i]->state.store(kDone);
    for (std::uintptr_t key : first)
      if (key) WakeWord::wake(key);
  }

  // This waiter's outcome is in: wakes its followers, then leaves. Their
  // slots may end before the wake arrives (see WakeWord).
  Outcome finish(Slot& mine) {
    for (std::uintptr_t follower : mine.followers)
      if (follower) WakeWord::wake(follower);
    return std::move(*mine.outcome);
  }

  const size_t maxBatch_;
  const size_t followOn_;
  const Runner runner_;
  std::mutex lock_;
  std::deque<Slot*> pending_;  // in order of arrival
  bool leading_ = false;
};
