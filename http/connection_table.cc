#include "http/connection_table.h"

#include <sys/socket.h>

bool ConnectionTable::admit(int fd, Handle* handle) {
  std::lock_guard<std::mutex> hold(lock_);
  if (draining_.load()) return false;
  if (open_ >= capacity_ && !closeForRoom()) return false;
  *handle = entries_.emplace(entries_.end(), fd);
  ++open_;
  return true;
}

bool ConnectionTable::enter(Handle h, State to) {
  h->since.store(now(), std::memory_order_relaxed);
  int from = h->state.load();
  while (from != kClosed)
    if (h->state.compare_exchange_weak(from, to)) return !(draining_.load() && to != kWorking && to != kBody && to != kSending);
  return false;
}

void ConnectionTable::remove(Handle h) {
  std::lock_guard<std::mutex> hold(lock_);
  if (h->state.load() != kClosed) --open_;
  entries_.erase(h);
  if (entries_.empty()) emptied_.notify_all();
}

size_t ConnectionTable::open() const {
  std::lock_guard<std::mutex> hold(lock_);
  return entries_.size();
}

bool ConnectionTable::closeIf(Entry& e, int state) {
  if (!e.state.compare_exchange_strong(state, kClosed)) return false;
  --open_;
  ::shutdown(e.fd, SHUT_RDWR);  // its thread wakes up and closes it
  return true;
}

// A connection that changes state while it is being picked keeps its
// place; the scan then looks again (bounded).
bool ConnectionTable::closeForRoom() {
  auto underWay = [](int state) { return state == kHead || state == kBody || state == kSending; };
  for (bool idle : {true, false}) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      Entry* oldest = nullptr;
      int oldestState = kClosed;
      std::int64_t oldestSince = 0;
      for (Entry& e : entries_) {
        int state = e.state.load();
        if (idle ? state != kIdle : !underWay(state)) continue;
        std::int64_t since = e.since.load(std::memory_order_relaxed);
        if (!oldest || since < oldestSince) {
          oldest = &e;
          oldestState = state;
          oldestSince = since;
        }
      }
      if (!oldest) break;
      if (closeIf(*oldest, oldestState)) return true;
    }
  }
  return false;
}

bool ConnectionTable::drain(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  draining_.store(true);
  // Connections that turn idle from now on end themselves (enter() says
  // false); these are the ones already waiting.
  for (Entry& e : entries_)
    if (!closeIf(e, kIdle)) closeIf(e, kHead);
  return emptied_.wait_for(hold, limit, [&] { return entries_.empty(); });
}
