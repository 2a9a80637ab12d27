#include "client/feed.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "client/feed_check.h"
#include "util/text.h"

std::atomic<bool> feedInterrupted{false};

namespace {

using Clock = std::chrono::steady_clock;

// No address, range and timeout is longer: such a line is refused here.
constexpr size_t kLongestEntry = 256;
// What is read from the file at once.
constexpr size_t kReadBytes = 256 * 1024;
// Of a refused line, what is shown.
constexpr size_t kShownBytes = 40;
// Lines refused as inside a blocked range that are tried again once the
// rest of the feed is done; more are refused at once.
constexpr size_t kDeferredLines = 100000;

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Text from a file or the service, safe to print on a terminal.
std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    if (c >= ' ' && c != 0x7f) {
      out += static_cast<char>(c);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    }
  }
  return out;
}

std::string seconds(double s) {
  char text[32];
  if (s < 60) std::snprintf(text, sizeof text, "%.1f s", s);
  else std::snprintf(text, sizeof text, "%dm%02ds", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  return text;
}

class FeedSender {
 public:
  FeedSender(ServiceClient& service, const std::string& name, size_t expectedBytes, const FeedOptions& options)
      : service_(service), name_(name), expectedBytes_(expectedBytes), options_(options), started_(Clock::now()) {
    check_.add = options.add;
  }

  FeedOutcome run(int fd) {
    std::string carry;
    char block[kReadBytes];
    bool overlong = false;
    while (outcome_.exitCode == kDone || outcome_.exitCode == kRefused) {
      if (feedInterrupted) break;
      ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        outcome_.failure = "reading " + name_ + ": " + std::strerror(errno);
        outcome_.exitCode = kUsage;
        break;
      }
      read_ += static_cast<size_t>(n);
      if (n == 0) {
        if (!carry.empty() || overlong) takeLine(carry, overlong);
        break;
      }
      std::string_view data(block, static_cast<size_t>(n));
      while (!data.empty() && ok()) {
        size_t nl = data.find('\n');
        if (nl == std::string_view::npos) {
          if (!overlong) carry.append(data);
          if (carry.size() > kLongestEntry * 16) {
            overlong = true;
            carry.resize(kShownBytes);  // enough to tell the line by
          }
          break;
        }
        if (!overlong) carry.append(data.substr(0, nl));
        takeLine(carry, overlong);
        carry.clear();
        overlong = false;
        data.remove_prefix(nl + 1);
      }
    }
    if (ok() && !feedInterrupted) flush();
    retryDeferred();
    if (feedInterrupted && outcome_.failure.empty()) {
      outcome_.interrupted = true;
      if (outcome_.exitCode == kDone || outcome_.exitCode == kRefused) outcome_.exitCode = kInterrupted;
    }
    clearProgress();
    return std::move(outcome_);
  }

 private:
  bool ok() const { return (outcome_.exitCode == kDone || outcome_.exitCode == kRefused) && !feedInterrupted; }

  void takeLine(const std::string& line, bool overlong) {
    ++outcome_.lines;
    std::string_view raw = line;
    if (outcome_.lines == 1 && raw.substr(0, 3) == "\xEF\xBB\xBF") raw.remove_prefix(3);  // a UTF-8 mark
    std::string_view entry = overlong ? std::string_view() : feedEntry(raw);
    if (!overlong && entry.empty()) return;
    if (overlong || entry.size() > kLongestEntry) {
      refuse(outcome_.lines, std::string(overlong ? raw.substr(0, kShownBytes) : entry.substr(0, kShownBytes)),
             "line too long");
      return;
    }
    const size_t start = body_.size();
    body_.append(entry);
    if (options_.add && !options_.timeout.empty() && blankSeparated(entry).size() == 1)
      body_.append(" ").append(options_.timeout);
    // What the service would refuse is refused here, not sent.
    if (std::string why = check_.refusal(std::string_view(body_).substr(start)); !why.empty()) {
      std::string sent = body_.substr(start);
      body_.resize(start);
      refuse(outcome_.lines, std::move(sent), std::move(why));
      return;
    }
    starts_.push_back(static_cast<uint32_t>(start));
    fileLines_.push_back(outcome_.lines);
    body_.push_back('\n');
    if (fileLines_.size() >= options_.pieceLines || body_.size() >= options_.pieceBytes) flush();
  }

  void flush() {
    if (fileLines_.empty()) return;
    starts_.push_back(static_cast<uint32_t>(body_.size()));
    sendRange(0, fileLines_.size());
    body_.clear();
    starts_.clear();
    fileLines_.clear();
  }

  std::string text(size_t i) const {
    std::string t = body_.substr(starts_[i], starts_[i + 1] - starts_[i] - 1);
    return t;
  }

  void refuse(size_t line, std::string entry, std::string why) {
    if (outcome_.exitCode == kDone) outcome_.exitCode = kRefused;
    if (!options_.json) {
      clearProgress();
      std::fprintf(stderr, "%s:%zu: %s: %s\n", shown(name_).c_str(), line, shown(why).c_str(), shown(entry).c_str());
    }
    outcome_.refused.push_back(RefusedLine{line, std::move(entry), std::move(why)});
  }

  // The "committed" of a failed bulk answer, 0 when none.
  static size_t committedOf(const Answer& answer) {
    auto j = nlohmann::json::parse(answer.body, nullptr, false);
    if (!j.is_object() || !j.contains("committed") || !j["committed"].is_number_unsigned()) return 0;
    return j["committed"].get<size_t>();
  }

  void stop(const Answer& answer) {
    outcome_.failure = answer.text;
    outcome_.exitCode = answer.exitCode();
  }

  // Sends entries [a, b) of the piece; a refused line is reported and the
  // rest sent again without it.
  void sendRange(size_t a, size_t b) {
    while (a < b && ok()) {
      const std::string target = options_.add ? "/addip" : "/removeip";
      // The whole piece as it is; a part of it, copied.
      const bool whole = a == 0 && starts_[b] == body_.size();
      Answer answer = service_.post(target, whole ? body_ : body_.substr(starts_[a], starts_[b] - starts_[a]));
      if (answer.ok()) {
        outcome_.entries += b - a;
        showProgress();
        return;
      }
      if (!answer.reached || answer.status >= 500) {
        // A fleet's store that took the first N entries of the body before
        // it failed: those stand.
        if (size_t n = committedOf(answer); n > 0 && n <= b - a) {
          outcome_.entries += n;
          outcome_.committedInPart = n;
          outcome_.resumeLine = a + n < b ? fileLines_[a + n] : fileLines_[b - 1] + 1;
        }
        return stop(answer);
      }
      // "line N: why": N counts the lines of this body.
      size_t n = 0;
      int used = 0;
      if (answer.status == 400 && std::sscanf(answer.text.c_str(), "line %zu: %n", &n, &used) == 1 && used > 0 &&
          n >= 1 && n <= b - a) {
        size_t bad = a + n - 1;
        std::string why = answer.text.substr(static_cast<size_t>(used));
        const bool knew = check_.chainOnly;
        check_.learn(why);
        refuse(fileLines_[bad], text(bad), std::move(why));
        if (bad > a) sendRange(a, bad);
        a = bad + 1;
        // What the refusal told of the service sorts out the rest here.
        if (!knew && check_.chainOnly && a < b) return sendChecked(a, b);
        continue;
      }
      // A refusal of the body as a whole (a removal inside a blocked
      // range): halves until the line is found.
      if (answer.status == 409) {
        if (b - a == 1) {
          // A later line may take the range away (an unload of both).
          if (retrying_ || deferred_.size() >= kDeferredLines) return refuse(fileLines_[a], text(a), answer.text);
          deferred_.push_back(RefusedLine{fileLines_[a], text(a), answer.text});
          return;
        }
        size_t mid = a + (b - a) / 2;
        sendRange(a, mid);
        sendRange(mid, b);
        return;
      }
      return stop(answer);
    }
  }

  // Entries [a, b) of the piece, checked again (the check has learnt
  // since they were taken), as a piece of their own.
  void sendChecked(size_t a, size_t b) {
    std::string body;
    std::vector<uint32_t> starts;
    std::vector<size_t> fileLines;
    for (size_t i = a; i < b; ++i) {
      std::string line = text(i);
      if (std::string why = check_.refusal(line); !why.empty()) {
        refuse(fileLines_[i], std::move(line), std::move(why));
        continue;
      }
      starts.push_back(static_cast<uint32_t>(body.size()));
      fileLines.push_back(fileLines_[i]);
      body.append(line).push_back('\n');
    }
    starts.push_back(static_cast<uint32_t>(body.size()));
    std::swap(body, body_);
    std::swap(starts, starts_);
    std::swap(fileLines, fileLines_);
    if (!fileLines_.empty()) sendRange(0, fileLines_.size());
    std::swap(body, body_);
    std::swap(starts, starts_);
    std::swap(fileLines, fileLines_);
  }

  // The lines refused as inside a blocked range, once more at the end.
  void retryDeferred() {
    if (deferred_.empty()) return;
    body_.clear();
    starts_.clear();
    fileLines_.clear();
    retrying_ = true;
    std::vector<RefusedLine> deferred = std::move(deferred_);
    if (!ok()) {
      for (RefusedLine& r : deferred) refuse(r.line, std::move(r.text), std::move(r.why));
      return;
    }
    for (const RefusedLine& r : deferred) {
      starts_.push_back(static_cast<uint32_t>(body_.size()));
      fileLines_.push_back(r.line);
      body_.append(r.text).push_back('\n');
    }
    flush();
  }

  void showProgress() {
    if (!options_.progress) return;
    auto now = Clock::now();
    if (now - shownAt_ < std::chrono::milliseconds(200)) return;
    shownAt_ = now;
    double elapsed = std::chrono::duration<double>(now - started_).count();
    double rate = elapsed > 0 ? outcome_.entries / elapsed : 0;
    std::string line = "sent " + std::to_string(outcome_.entries) + " entries, " +
                       std::to_string(static_cast<long long>(rate)) + "/s";
    if (expectedBytes_ > 0 && read_ > 0 && read_ <= expectedBytes_) {
      double left = elapsed * (static_cast<double>(expectedBytes_) / read_ - 1);
      line += ", " + std::to_string(100 * read_ / expectedBytes_) + "%, " + seconds(left) + " left";
    }
    std::fprintf(stderr, "\r\033[K%s", line.c_str());
    std::fflush(stderr);
    progressShown_ = true;
  }

  void clearProgress() {
    if (!progressShown_) return;
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    progressShown_ = false;
  }

  ServiceClient& service_;
  const std::string name_;
  const size_t expectedBytes_;
  const FeedOptions& options_;
  const Clock::time_point started_;
  Clock::time_point shownAt_{};
  bool progressShown_ = false;
  size_t read_ = 0;
  FeedOutcome outcome_;
  // The piece being gathered: its body, where each line starts (and, once
  // sent, where the body ends), and each line's number in the file.
  std::string body_;
  std::vector<uint32_t> starts_;
  std::vector<size_t> fileLines_;
  // Lines refused with 409, tried again at the end (at most kDeferredLines).
  std::vector<RefusedLine> deferred_;
  bool retrying_ = false;
  FeedCheck check_;
};

}  // namespace

std::string_view feedEntry(std::string_view line) {
  size_t cut = line.find_first_of("#;");
  if (cut != std::string_view::npos) line = line.substr(0, cut);
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return line;
}

FeedOutcome sendFeed(ServiceClient& service, int fd, const std::string& name, size_t expectedBytes,
                     const FeedOptions& options) {
  FeedSender sender(service, name, expectedBytes, options);
  return sender.run(fd);
}
