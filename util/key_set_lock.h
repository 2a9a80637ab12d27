// Mutual exclusion by key, where a holder takes either one key or a whole
// set of keys at once: holders whose keys differ never wait for each
// other; sets are taken one at a time. Every wait ends at a bound.
//
// A set that is being taken stops new holders of its keys at once, then
// waits for those that hold one already, so a stream of single holders
// never keeps it waiting for long.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

template <typename Key>
class KeySetLock {
 public:
  class Hold {
   public:
    Hold(Hold&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(o.key_), set_(o.set_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold() {
      if (owner_) owner_->release(key_, set_);
    }

   private:
    friend class KeySetLock;
    Hold(KeySetLock* owner, Key key, bool set) : owner_(owner), key_(key), set_(set) {}
    KeySetLock* owner_;
    Key key_;
    bool set_;
  };

  // nullopt when the key was still held, alone or in a set, after limit.
  std::optional<Hold> acquire(Key key, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_for(hold, limit, [&] { return !singles_.count(key) && !inSet(key); })) return std::nullopt;
    singles_.insert(key);
    return Hold(this, key, false);
  }

  // keys: sorted; they must stay as they are until the hold ends. nullopt
  // when another set, or a holder of one of the keys, was still there
  // after limit.
  std::optional<Hold> acquireAll(const std::vector<Key>& keys, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> hold(lock_);
    if (!changed_.wait_until(hold, deadline, [&] { return set_ == nullptr; })) return std::nullopt;
    set_ = &keys;
    bool alone = changed_.wait_until(hold, deadline, [&] {
      return std::none_of(singles_.begin(), singles_.end(), [&](const Key& k) { return inSet(k); });
    });
    if (!alone) {
      set_ = nullptr;
      changed_.notify_all();
      return std::nullopt;
    }
    return Hold(this, Key{}, true);
  }

 private:
  bool inSet(const Key& key) const { return set_ && std::binary_search(set_->begin(), set_->end(), key); }

  void release(const Key& key, bool set) {
    std::lock_guard<std::mutex> hold(lock_);
    if (set)
      set_ = nullptr;
    else
      singles_.erase(key);
    changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::unordered_set<Key> singles_;         // the keys held one by one
  const std::vector<Key>* set_ = nullptr;   // the set held, or being taken
};
