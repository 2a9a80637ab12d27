#include "firewall/hook_watch.h"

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
  while (!wake_.wait_for(hold, interval_, [this] { return stopping_; })) {
    hold.unlock();
    keepJumpsFirst(interval_);
    hold.lock();
  }
}
