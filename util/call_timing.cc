/*
 * Keeps one process-wide observer; a CallTimer hands it the kind and the seconds it lived, and
 * skips the clock when nobody listens.
 */
#include "util/call_timing.h"

namespace {
std::atomic<CallObserver> gObserver{nullptr};
}

void setCallObserver(CallObserver observer) { gObserver = observer; }

CallTimer::CallTimer(const char* kind) : kind_(kind) {
  if (gObserver.load(std::memory_order_relaxed) != nullptr) start_ = std::chrono::steady_clock::now();
}

CallTimer::~CallTimer() {
  CallObserver observer = gObserver.load(std::memory_order_relaxed);
  if (observer == nullptr) return;
  observer(kind_, std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count());
}
