/*
 * Looks at the jumps from a thread of its own, sleeping on a condition variable so that stop() can
 * end the wait early.
 */
#include "firewall/hook_watch.h"

#include <algorithm>

#include "firewall/preamble.h"

void HookWatch::start() { thread_ = std::thread([this] { run(); }); }

void HookWatch::stop() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void HookWatch::run() {
  std::unique_lock<std::mutex> hold(lock_);
  auto wait = interval_;
  while (!wake_.wait_for(hold, wait, [this] { return stopping_; })) {
    // Lets stop() set the flag during a look.
    hold.unlock();
    const auto begun = std::chrono::steady_clock::now();
    keepJumpsFirst(interval_);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    // At the default interval, a 1 s look waits 20 s, a 100 ms one 5 s.
    wait = std::max(interval_, took * kHookCheckSpacing);
    hold.lock();
  }
}
