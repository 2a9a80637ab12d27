/*
 * Runs jobs on detached threads that wait for another job after finishing one. run() queues a job
 * when a waiting thread is free for it and otherwise starts a thread in serve(); lock_ guards the
 * queue and the count of waiters.
 */
#include "http/thread_reuse.h"

#include <pthread.h>

bool startThread(size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackBytes);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* heap = new std::function<void()>(std::move(body));
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(arg));
        (*run)();
        return nullptr;
      },
      heap);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete heap;
  return rc == 0;
}

bool ThreadReuse::run(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Queued jobs are already owed to waiters: with 2 waiting and 1 queued one is free, with 1 and
    // 1 a new thread is needed.
    if (waiting_ > jobs_.size()) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return true;
    }
  }
  // The thread keeps this object alive: it may outlive its owner.
  return startThread(stackBytes_, [self = shared_from_this(), job = std::move(job)]() mutable {
    self->serve(std::move(job));
  });
}

void ThreadReuse::serve(std::function<void()> job) {
  while (true) {
    job();
    job = nullptr;  // what the job held goes now, not when the next comes
    std::unique_lock<std::mutex> hold(lock_);
    ++waiting_;
    wake_.wait_for(hold, keepIdle_, [&] { return !jobs_.empty(); });
    --waiting_;
    // Checks the queue, not the clock, so a job queued just as the wait ran out is still taken.
    if (jobs_.empty()) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
}
