/*
 * Turns a feed's definition file into checked settings, opens the source it names as a descriptor,
 * and keeps the time of the last load as the modification time of a stamp file. A local path and a
 * URL both end as a descriptor ready to be read, which the caller has to close. Stamping is
 * separate from opening, so the caller decides when a load counts as done.
 */
#include "client/feed_source.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http/http_client.h"
#include "util/duration.h"
#include "util/regular_file.h"
#include "util/text.h"

Result<FeedDefinition> readFeedDefinition(const std::string& path) {
  const std::string where = "feed " + path + ": ";
  auto file = RegularFile::open(path);
  if (!file) return Error{where + file.error().text};
  const struct stat& st = file->status();
  // Mode 0664 is refused for its group write bit even when root owns the file; 0644 passes for
  // root or the effective user.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
    return Error{where + "writable by other users, or not owned by root or this user"};
  auto read = file->readAll(64 * 1024);
  if (!read) return Error{where + read.error().text};
  const std::string text = std::move(*read);

  FeedDefinition feed;
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  feed.name = path.substr(path.rfind('/') + 1);
  std::string timeout;
  bool timeoutGiven = false;
  Lines lines(text);
  for (std::string_view line; lines.next(&line);) {
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    auto words = blankSeparated(line);
    if (words.empty()) continue;
    std::string_view name = words[0], value;
    // "period = 1d" and "period 1d" both give 1d; "period=1d" is a single word, leaves value empty
    // and is refused below.
    if (words.size() == 3 && words[1] == "=") value = words[2];
    else if (words.size() == 2) value = words[1];
    const std::string at = where + "line " + std::to_string(lines.number()) + ": ";
    if (value.empty()) return Error{at + "want NAME = VALUE"};
    if (name == "source") feed.source = value;
    else if (name == "ca") feed.ca = value;
    else if (name == "period") {
      auto period = parseDuration(value);
      if (!period) return Error{at + "period: not a duration (6h, 1d)"};
      feed.period = *period;
    } else if (name == "timeout") {
      timeoutGiven = true;
      timeout = value;
      if (timeout != "none" && !parseDuration(timeout)) return Error{at + "timeout: not a duration, nor none"};
    } else {
      return Error{at + "unknown name " + std::string(name) + " (source, period, timeout, ca)"};
    }
  }
  if (feed.source.empty()) return Error{where + "no source"};
  if (feed.source.rfind("http://", 0) == 0) return Error{where + "source: an https:// URL or a local path"};
  // The period starts at zero, so this also catches a file that sets none.
  if (feed.period.count() == 0) return Error{where + "no period"};
  if (!timeoutGiven) {
    // A period of 1d gives "172800s"; a very long one is held to the longest duration.
    auto twice = std::min<long long>(2 * feed.period.count(), kLongestDuration.count());
    feed.timeout = std::to_string(twice) + "s";
  } else if (timeout != "none") {
    feed.timeout = timeout;
  }
  return feed;
}

Result<int> openFeedSource(const std::string& source, const std::string& ca) {
  if (source.rfind("https://", 0) != 0) {
    // A file, as large as a fetched one may be: never a FIFO that waits
    // for a writer, nor a device that never ends.
    auto file = RegularFile::open(source);
    if (!file) return Error{source + ": " + file.error().text};
    if (static_cast<unsigned long long>(file->status().st_size) > kFeedBytes)
      return Error{source + ": larger than " + std::to_string(kFeedBytes) + " bytes"};
    return file->release();
  }
  HttpClientOptions options;
  options.url = source.substr(0, source.find('/', 8));
  options.ca = ca;
  options.timeout = std::chrono::minutes(5);
  auto client = HttpClient::create(options);
  if (!client) return client.error();
  const char* dir = std::getenv("TMPDIR");
  // The file has no name, so closing the descriptor is all the cleanup a failed fetch needs. It is
  // opened for reading too, because the caller reads back what is written here.
  int fd = ::open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Error{std::string("a temporary file: ") + std::strerror(errno)};
  std::string target = source.find('/', 8) == std::string::npos ? "/" : source.substr(source.find('/', 8));
  size_t written = 0;
  std::string problem, errorBody;
  auto answer = (*client)->send("GET", target, {}, "", [&](int status, std::string_view data) {
    if (status != 200) {
      // An error page stays out of the file. At most 399 bytes of it are kept: 199 held, then 200
      // more.
      if (errorBody.size() < 200) errorBody.append(data.substr(0, 200));
      return true;
    }
    written += data.size();
    // Counted before the write, so the file never grows past the limit.
    if (written > kFeedBytes) {
      problem = "larger than " + std::to_string(kFeedBytes) + " bytes";
      return false;
    }
    while (!data.empty()) {
      ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        problem = std::string("writing a temporary file: ") + std::strerror(errno);
        return false;
      }
      // A write may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  });
  if (!problem.empty() || !answer || answer->status != 200) {
    ::close(fd);
    // Our own reason comes first, as it tells more than how the stopped request ended.
    if (!problem.empty()) return Error{source + ": " + problem};
    if (!answer) return Error{source + ": " + answer.error().text};
    return Error{source + ": HTTP status " + std::to_string(answer->status) +
                 (errorBody.empty() ? "" : ": " + errorBody.substr(0, errorBody.find('\n')))};
  }
  ::lseek(fd, 0, SEEK_SET);
  // The writes left the offset at the end; it is set back so that reading starts at the first
  // byte.
  return fd;
}

std::optional<std::chrono::seconds> sinceLastLoad(const std::string& stateDir, const std::string& name) {
  struct stat st {};
  // Any failure of stat, not just a missing stamp, reads as never loaded.
  if (::stat((stateDir + "/" + name).c_str(), &st) != 0) return std::nullopt;
  // A stamp in the future, as after the clock was set back, counts as 0 seconds ago.
  return std::chrono::seconds(std::max<long long>(0, std::time(nullptr) - st.st_mtime));
}

Status stampLoad(const std::string& stateDir, const std::string& name) {
  const std::string path = stateDir + "/" + name;
  // Opening an existing stamp does not change its time, hence the explicit update below. A
  // symbolic link in its place makes the open fail.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{path + ": " + std::strerror(errno)};
  ::futimens(fd, nullptr);
  ::close(fd);
  return {};
}
