// Lets one piece of work wait, for a bounded time, until the work that
// started before it has finished, without holding up work that starts
// later.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

class WorkGate {
 public:
  // Registered from construction to destruction.
  class Pass {
   public:
    explicit Pass(WorkGate& gate) : gate_(&gate), ticket_(gate.begin()) {}
    Pass(Pass&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), ticket_(o.ticket_) {}
    Pass& operator=(Pass&&) = delete;
    ~Pass() {
      if (gate_) gate_->end(ticket_);
    }
    std::uint64_t ticket() const { return ticket_; }

   private:
    WorkGate* gate_;
    std::uint64_t ticket_;
  };

  // Waits until no work registered before `ticket` is left, at most limit;
  // false when some was still under way.
  bool waitForEarlier(std::uint64_t ticket, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock_);
    return ended_.wait_for(hold, limit, [&] { return running_.empty() || *running_.begin() >= ticket; });
  }

 private:
  std::uint64_t begin() {
    std::lock_guard<std::mutex> hold(lock_);
    running_.insert(next_);
    return next_++;
  }
  void end(std::uint64_t ticket) {
    std::lock_guard<std::mutex> hold(lock_);
    running_.erase(ticket);
    ended_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable ended_;
  std::set<std::uint64_t> running_;
  std::uint64_t next_ = 0;
};
