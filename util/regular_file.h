// Reading a file that someone else may replace by something that is not a
// file (a FIFO, a device): only a regular file is opened, and never in a
// way that could block.
#pragma once

#include <string>
#include <utility>

#include <sys/stat.h>

#include "util/result.h"

class RegularFile {
 public:
  // Fails with the system's words, or "not a regular file".
  static Result<RegularFile> open(const std::string& path);
  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  // Of the file opened (not of whatever the path names by now).
  const struct stat& status() const { return status_; }
  // Whether the file is its owner's alone: owned by root or this process's
  // user, neither readable nor writable by anyone else; else why not.
  Status privateToOwner() const;
  // The same for a private key, which its group may read too (Debian's
  // keys are 0640, of the ssl-cert group): nobody else may read it, and
  // only its owner write it.
  Status keptFromOthers() const;
  // The descriptor, the caller's to close from now on.
  int release() { return std::exchange(fd_, -1); }
  // The whole file; fails when it is larger than maxBytes.
  Result<std::string> readAll(size_t maxBytes);

 private:
  RegularFile(int fd, const struct stat& status) : fd_(fd), status_(status) {}
  int fd_ = -1;
  struct stat status_ {};
};
