// Threads that serve one connection after another: a thread whose
// connection has ended waits a while for the next one instead of exiting.
// Starting and ending a thread per connection costs more than a short
// request does (a new stack, and on exit a madvise of it whose TLB flush
// reaches every core the process runs on).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class ThreadReuse : public std::enable_shared_from_this<ThreadReuse> {
 public:
  // Threads get stacks of stackBytes; one with nothing to do for
  // keepIdle ends.
  ThreadReuse(size_t stackBytes, std::chrono::milliseconds keepIdle) : stackBytes_(stackBytes), keepIdle_(keepIdle) {}

  // Runs the job on a waiting thread, or on a new one; false when no
  // thread could be started.
  bool run(std::function<void()> job);

 private:
  void serve(std::function<void()> job);

  const size_t stackBytes_;
  const std::chrono::milliseconds keepIdle_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t waiting_ = 0;
};

// Starts a detached thread with the given stack size.
bool startThread(size_t stackBytes, std::function<void()> body);
