#include "util/log.h"

#include <cerrno>
#include <mutex>

#include <unistd.h>

namespace logger {
namespace {

std::mutex gLock;
int gFd = 2;

std::string prefix(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void writeEntry(const std::string& entry) {
  std::lock_guard<std::mutex> hold(gLock);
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
  std::lock_guard<std::mutex> hold(gLock);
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
