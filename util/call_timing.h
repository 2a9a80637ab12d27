// How long the service's calls to the outside take (tool runs, libnftables
// commands, netlink dumps): the wrappers that make them report here, and
// whoever wants to know (the metrics) listens.
#pragma once

#include <atomic>
#include <chrono>

using CallObserver = void (*)(const char* kind, double seconds);

// Set once at start-up, before any call is made; null: nobody listens.
void setCallObserver(CallObserver observer);

// Times one call from construction to destruction.
class CallTimer {
 public:
  explicit CallTimer(const char* kind);
  ~CallTimer();
  CallTimer(const CallTimer&) = delete;
  CallTimer& operator=(const CallTimer&) = delete;

 private:
  const char* kind_;
  std::chrono::steady_clock::time_point start_;
};
