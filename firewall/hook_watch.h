// The default back end's watch over its jumps: other programs put rules
// above them (Docker's daemon puts its jumps first in FORWARD whenever it
// starts, where its ACCEPT of published ports would come before the
// blocks), and the chain must come first whether or not a change is made
// soon. Every kHookCheckInterval the watch looks once (keepJumpsFirst:
// one listing, none while operations look anyway) and moves a jump that
// is not first back to the top.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

inline constexpr std::chrono::seconds kHookCheckInterval{5};
// A look that takes long (iptables-nft lists a chain of 100,000 rules in
// seconds) waits this many times its own length before the next: the
// looks take at most a twentieth of a processor.
inline constexpr int kHookCheckSpacing = 20;

class HookWatch {
 public:
  explicit HookWatch(std::chrono::milliseconds interval = kHookCheckInterval) : interval_(interval) {}
  ~HookWatch() { stop(); }
  HookWatch(const HookWatch&) = delete;
  HookWatch& operator=(const HookWatch&) = delete;

  void start();
  // Waits for a look under way (its tool run is bounded by kToolRunTimeout).
  void stop();

 private:
  void run();

  const std::chrono::milliseconds interval_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
