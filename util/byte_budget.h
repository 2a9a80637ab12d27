// A number of bytes shared by many holders: each takes a part before it
// holds that much, waiting (for a bounded time) while the rest is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

class ByteBudget {
 public:
  explicit ByteBudget(size_t total) : total_(total) {}

  // A part of the budget, given back when it ends.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Share& operator=(Share&& o) noexcept {
      if (this != &o) {
        giveBack();
        budget_ = std::exchange(o.budget_, nullptr);
        bytes_ = o.bytes_;
      }
      return *this;
    }
    ~Share() { giveBack(); }
    void giveBack() {
      if (budget_) std::exchange(budget_, nullptr)->release(bytes_);
    }

   private:
    friend class ByteBudget;
    Share(ByteBudget* budget, size_t bytes) : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    size_t bytes_ = 0;
  };

  // Takes bytes, waiting at most `wait` for them to be free; false when
  // they were not (or never can be: more than the whole budget).
  bool take(size_t bytes, std::chrono::milliseconds wait, Share* share) {
    if (bytes > total_) return false;
    std::unique_lock<std::mutex> hold(lock_);
    if (!freed_.wait_for(hold, wait, [&] { return total_ - taken_ >= bytes; })) return false;
    taken_ += bytes;
    *share = Share(this, bytes);
    return true;
  }

  size_t taken() const {
    std::lock_guard<std::mutex> hold(lock_);
    return taken_;
  }

 private:
  void release(size_t bytes) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      taken_ -= bytes;
    }
    freed_.notify_all();
  }

  const size_t total_;
  mutable std::mutex lock_;
  std::condition_variable freed_;
  size_t taken_ = 0;
};
