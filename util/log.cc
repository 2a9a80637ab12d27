#include "util/log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "util/wake_word.h"

namespace logger {
namespace {

// The logger's lock, held for one write(2). A plain mutex makes a convoy
// of the connection threads: every unlock with a waiter costs a futex wake
// and a context switch, which halves the lines per second the service can
// write. Here a waiter first spins for about as long as a write takes
// (most waits end there), then sleeps on the lock's word; an unlock wakes
// one only when someone sleeps.
class LineLock {
 public:
  void lock() {
    for (int spin = 0; spin < kSpins; ++spin) {
      if (busy_.load() == 0 && busy_.exchange(1) == 0) return;
      pause();
    }
    // Announce the sleeper before looking again: an unlock then either
    // sees it and wakes it, or came first and left the lock free.
    sleepers_.fetch_add(1);
    while (busy_.exchange(1) != 0) busy_.waitWhile(1);
    sleepers_.fetch_sub(1);
  }
  void unlock() {
    busy_.store(0);
    if (sleepers_.load() > 0) WakeWord::wake(busy_.key());
  }

 private:
  static constexpr int kSpins = 128;  // a few microseconds
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  WakeWord busy_{0};
  std::atomic<int> sleepers_{0};
};

// All of it under gLock.
LineLock gLock;
int gFd = 2;
bool gCutShort = false;  // the last entry was cut short: end it first
size_t gLost = 0;        // entries lost since writing last worked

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

// Writes all of it; the number of bytes written, and errno on failure.
size_t writeAll(int fd, const char* p, size_t size, int* error) {
  size_t done = 0;
  *error = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void reportFirstLoss(int error) {
  if (gFd == 2) return;  // nowhere else to say it
  std::string text = "zaruvudu: writing the log failed (" + std::string(std::strerror(error)) +
                     "); entries are lost until it works again\n";
  int ignored;
  writeAll(2, text.data(), text.size(), &ignored);
}

// Called with gLock held.
bool writeLocked(const std::string& entry) {
  int error = 0;
  if (gCutShort) {
    if (writeAll(gFd, "\n", 1, &error) != 1) return false;
    gCutShort = false;
  }
  size_t written = writeAll(gFd, entry.data(), entry.size(), &error);
  if (written == entry.size()) return true;
  gCutShort = written > 0;
  if (gLost == 0) reportFirstLoss(error);
  return false;
}

// This thread's entry that waits to go out with its next one.
thread_local std::string tLead;

void writeNow(const std::string& entry) {
  std::lock_guard<LineLock> hold(gLock);
  if (gLost > 0) {
    std::string report = formatJoined(std::time(nullptr), {std::to_string(gLost) + " log entries lost"});
    if (!writeLocked(report)) {
      ++gLost;  // this entry too; the report will be tried again
      return;
    }
    gLost = 0;
  }
  if (!writeLocked(entry)) ++gLost;
}

void writeEntry(const std::string& entry) {
  if (tLead.empty()) return writeNow(entry);
  std::string both = std::exchange(tLead, std::string());
  both += entry;
  writeNow(both);
}

}  // namespace

void many(const std::vector<std::string>& messages) {
  constexpr size_t kBatchBytes = 64 * 1024;
  const std::string stamp = prefix(std::time(nullptr));
  std::string batch;
  for (const std::string& message : messages) {
    batch += stamp;
    batch += message;
    batch += '\n';
    if (batch.size() >= kBatchBytes) {
      writeEntry(batch);
      batch.clear();
    }
  }
  if (!batch.empty()) writeEntry(batch);
}

int setDestination(int fd) {
  std::lock_guard<LineLock> hold(gLock);
  // An entry cut short stays unended in its file: opened again (a reopen
  // with no rotation), the file still needs its line end.
  struct stat was {}, now {};
  bool sameFile = ::fstat(gFd, &was) == 0 && ::fstat(fd, &now) == 0 && was.st_dev == now.st_dev &&
                  was.st_ino == now.st_ino;
  if (!sameFile) gCutShort = false;
  return std::exchange(gFd, fd);
}

size_t lostEntries() {
  std::lock_guard<LineLock> hold(gLock);
  return gLost;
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

void lead(std::initializer_list<std::string_view> parts) {
  flushLead();
  tLead = formatJoined(std::time(nullptr), parts);
}

void flushLead() {
  if (!tLead.empty()) writeNow(std::exchange(tLead, std::string()));
}

namespace {

// The length of the well-formed UTF-8 sequence at text[i] that may be kept
// as it is, or 0 when its bytes must be escaped.
size_t keptSequence(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  auto continuation = [&](size_t k) { return k < text.size() && (byte(k) & 0xc0) == 0x80; };
  unsigned char c = byte(i);
  if (c < 0x80) return (c < 0x20 || c == 0x7f || c == '\\') ? 0 : 1;
  size_t length;
  unsigned codepoint;
  if (c >= 0xc2 && c <= 0xdf) {
    length = 2;
    codepoint = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    length = 3;
    codepoint = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    length = 4;
    codepoint = c & 0x07;
  } else {
    return 0;
  }
  for (size_t k = 1; k < length; ++k) {
    if (!continuation(i + k)) return 0;
    codepoint = (codepoint << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr unsigned kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (codepoint < kSmallest[length] || codepoint > 0x10ffff) return 0;  // overlong, too large
  if (codepoint >= 0xd800 && codepoint <= 0xdfff) return 0;             // surrogates
  if (codepoint >= 0x80 && codepoint <= 0x9f) return 0;                 // C1 controls
  if (codepoint == 0x2028 || codepoint == 0x2029) return 0;             // line, paragraph separators
  return length;
}

}  // namespace

std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t kept = keptSequence(text, i);
    if (kept > 0) {
      out.append(text.substr(i, kept));
      i += kept;
      continue;
    }
    // Escapes every byte of a refused sequence, so none of it survives.
    size_t length = 1;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0xc2 && c <= 0xf4) {
      size_t want = c <= 0xdf ? 2 : c <= 0xef ? 3 : 4;
      while (length < want && i + length < text.size() &&
             (static_cast<unsigned char>(text[i + length]) & 0xc0) == 0x80)
        ++length;
    }
    for (size_t k = 0; k < length; ++k) {
      unsigned char b = static_cast<unsigned char>(text[i + k]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
    i += length;
  }
  return out;
}

std::string shown(std::string_view text) {
  if (text.size() <= kShownTextBytes) return printable(text);
  return printable(text.substr(0, kShownTextBytes)) + "...(" + std::to_string(text.size()) +
         " bytes)";
}

std::string quoted(std::string_view text, size_t limit) {
  const bool cut = text.size() > limit;
  std::string inner = printable(cut ? text.substr(0, limit) : text);
  std::string out = "\"";
  for (char c : inner) {
    if (c == '"')
      out += "\\x22";
    else
      out += c;
  }
  out += '"';
  if (cut) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace logger
