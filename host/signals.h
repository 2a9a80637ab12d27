// Signals taken as events instead of handlers: the chosen signals are
// blocked in the calling thread (and every thread it starts afterwards)
// and read from a descriptor.
#pragma once

#include <initializer_list>

#include "util/result.h"

class SignalWatch {
 public:
  // Call before any other thread is started.
  static Result<SignalWatch> start(std::initializer_list<int> signals);
  SignalWatch(SignalWatch&& o) noexcept;
  ~SignalWatch();

  int fd() const { return fd_; }
  // The next pending signal, or 0 when none is.
  int next();

 private:
  explicit SignalWatch(int fd) : fd_(fd) {}
  int fd_;
};
