// The open connections of the HTTP server, so that one can be closed to
// make room for a new one, and all of them when the server stops.
//
// Each connection is in one of five states: idle (between requests, or
// new and silent), reading a request head, reading a request body,
// working (running the handler), or sending (writing the answer, and
// waiting for the client to take what was sent before its next request is
// read). When the table is full, the longest-idle connection is closed;
// failing that, the one that has been in the middle of a head, a body or
// an answer the longest (a client that trickles its request, or does not
// read its answers, holds its slot only until someone needs it). Working
// connections are never closed for room. Admission and removal take the
// table's lock; a connection changing its state touches only its own
// entry.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

class ConnectionTable {
 public:
  enum State { kIdle, kHead, kBody, kWorking, kSending, kClosed };
  struct Entry {
    explicit Entry(int fd) : fd(fd) {}
    const int fd;
    std::atomic<int> state{kIdle};
    std::atomic<std::int64_t> since{now()};  // when the current state began
  };
  using Handle = std::list<Entry>::iterator;

  explicit ConnectionTable(size_t capacity) : capacity_(capacity) {}

  // Takes the connection in, closing another first when full; false when
  // every connection is working, or the table is draining.
  bool admit(int fd, Handle* handle);
  // False once the connection has been closed for room or by a drain: its
  // thread then ends it.
  bool enter(Handle h, State to);
  // Whether the connection has been closed for room or by a drain.
  static bool closed(Handle h) { return h->state.load() == kClosed; }
  void remove(Handle h);

  // Stops admitting, closes every connection that is not working, and
  // waits (at most limit) until the working ones have finished; true when
  // none is left.
  bool drain(std::chrono::milliseconds limit);
  bool draining() const { return draining_.load(); }
  size_t open() const;

 private:
  static std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }
  // Both called with the lock held.
  bool closeForRoom();
  bool closeIf(Entry& e, int state);

  mutable std::mutex lock_;
  std::condition_variable emptied_;
  std::list<Entry> entries_;
  size_t open_ = 0;  // entries not closed by the table
  const size_t capacity_;
  std::atomic<bool> draining_{false};
};
