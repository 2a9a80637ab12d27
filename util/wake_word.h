// A word that one thread sleeps on until another changes it and wakes it
// (a Linux futex), for hand-offs where the waker must not hold a lock
// while it wakes.
//
// A wake may reach a word whose sleeper has already seen the change (by a
// wake of its own, or without sleeping) and gone: the kernel takes the
// word's address only as a key, so such a late wake costs at most a
// spurious wake of whatever sleeps at that address next, and every
// sleeper looks at its own word again after waking. So the word may end
// as soon as its owner sees the change, even while the waker's wake is
// still on its way.
#pragma once

#include <atomic>
#include <cstdint>

class WakeWord {
 public:
  explicit WakeWord(std::uint32_t value) : word_(value) {}
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  // Sequentially consistent, as the word's atomic is: what the thread that
  // changed it wrote before is seen by whoever sees the change, and a
  // change is ordered with the caller's other atomics (a lock's count of
  // sleepers, say).
  std::uint32_t load() const { return word_.load(); }
  void store(std::uint32_t value) { word_.store(value); }
  std::uint32_t exchange(std::uint32_t value) { return word_.exchange(value); }
  bool compareExchange(std::uint32_t& expected, std::uint32_t value) {
    return word_.compare_exchange_strong(expected, value);
  }
  // Sleeps while the word holds value; returns what it holds then.
  std::uint32_t waitWhile(std::uint32_t value) const;
  // The word's address, by which it is woken: taken while the word is
  // sure to be there, used when it may have ended.
  std::uintptr_t key() const { return reinterpret_cast<std::uintptr_t>(&word_); }
  // Wakes one sleeper of the word with that key, if any.
  static void wake(std::uintptr_t key);

 private:
  std::atomic<std::uint32_t> word_;
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                std::atomic<std::uint32_t>::is_always_lock_free);
};
