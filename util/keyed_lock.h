// Mutual exclusion by key: holders of different keys never wait for each
// other, and a wait for a key that stays held ends at a bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

class KeyedLock {
  struct Slot {
    bool held = false;
    int users = 0;  // the holder and the waiters; the slot goes with the last
    std::condition_variable freed;
  };

 public:
  class Hold {
   public:
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), slot_(o.slot_), key_(o.key_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_) owner_->release(key_, *slot_);
    }

   private:
    friend class KeyedLock;
    Hold(KeyedLock* owner, Slot* slot, const std::string* key) : owner_(owner), slot_(slot), key_(key) {}
    KeyedLock* owner_;
    Slot* slot_;
    const std::string* key_;
  };

  // nullopt when the key was still held by another after limit.
  std::optional<Hold> acquire(const std::string& key, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    auto [it, fresh] = slots_.try_emplace(key);
    Slot& slot = it->second;
    ++slot.users;
    if (!slot.freed.wait_for(hold, limit, [&] { return !slot.held; })) {
      if (--slot.users == 0) slots_.erase(it);
      return std::nullopt;
    }
    slot.held = true;
    return Hold(this, &slot, &it->first);
  }

  size_t keys() const {
    std::lock_guard<std::mutex> hold(lock_);
    return slots_.size();
  }

 private:
  void release(const std::string* key, Slot& slot) {
    std::lock_guard<std::mutex> hold(lock_);
    slot.held = false;
    if (--slot.users == 0)
      slots_.erase(*key);
    else
      slot.freed.notify_one();
  }

  mutable std::mutex lock_;
  std::unordered_map<std::string, Slot> slots_;
};
