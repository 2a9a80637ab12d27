#include "util/log.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace logger {
namespace {

// The logger's lock, held for one write(2). A plain mutex makes a convoy
// of the connection threads: every unlock with a waiter costs a futex wake
// and a context switch, which halves the lines per second the service can
// write. Here a waiter sleeps with std::atomic::wait (which spins and
// yields briefly first), and an unlock wakes one only when someone sleeps.
class LineLock {
 public:
  void lock() {
    if (busy_.exchange(1, std::memory_order_acquire) == 0) return;
    // Announce the sleeper before looking again: an unlock then either
    // sees it and wakes it, or came first and left the lock free.
    sleepers_.fetch_add(1);
    while (busy_.exchange(1) != 0) busy_.wait(1);
    sleepers_.fetch_sub(1);
  }
  void unlock() {
    busy_.store(0);
    if (sleepers_.load() > 0) busy_.notify_one();
  }

 private:
  std::atomic<int> busy_{0};
  std::atomic<int> sleepers_{0};
};

LineLock gLock;
int gFd = 2;

// Formatted once a second per thread: localtime_r takes a process-wide
// lock that concurrent requests would otherwise queue on.
std::string prefix(std::time_t t) {
  thread_local std::time_t second = -1;
  thread_local char text[32];
  thread_local size_t length = 0;
  if (t != second) {
    std::tm local{};
    localtime_r(&t, &local);
    length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
    second = t;
  }
  return std::string(text, length);
}

void writeEntry(const std::string& entry) {
  std::lock_guard<LineLock> hold(gLock);
  const char* p = entry.data();
  size_t left = entry.size();
  // One write normally; loop only for the rare short write to a pipe.
  while (left > 0) {
    ssize_t n = ::write(gFd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void setDestination(int fd) {
  std::lock_guard<LineLock> hold(gLock);
  gFd = fd;
}

std::string formatJoined(std::time_t t, std::initializer_list<std::string_view> parts) {
  std::string entry = prefix(t);
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) entry += ' ';
    entry += part;
    first = false;
  }
  entry += '\n';
  return entry;
}

std::string formatPlain(std::time_t t, std::initializer_list<std::string_view> parts) {
  std::string entry = prefix(t);
  for (std::string_view part : parts) entry += part;
  if (entry.back() != '\n') entry += '\n';
  return entry;
}

void joined(std::initializer_list<std::string_view> parts) {
  writeEntry(formatJoined(std::time(nullptr), parts));
}

void plain(std::initializer_list<std::string_view> parts) {
  writeEntry(formatPlain(std::time(nullptr), parts));
}

std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace logger
