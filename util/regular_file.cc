/*
 * Opens a path only when it names a regular file, and judges size, mode and owner from the status
 * taken of the open descriptor, so replacing the path later changes no answer. The object owns
 * that descriptor until it is moved from or released. Reading advances the descriptor's offset and
 * never rewinds it, so a second full read starts where the first ended.
 */
#include "util/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

Result<RegularFile> RegularFile::open(const std::string& path) {
  // Looked at first: opening a FIFO for reading waits for a writer.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return Error{std::strerror(errno)};
  if (!S_ISREG(before.st_mode)) return Error{"not a regular file"};
  // Non-blocking, for what replaces the file in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Error{std::strerror(errno)};
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    // close() may overwrite errno, so the fstat failure is kept first.
    int saved = errno;
    ::close(fd);
    return Error{std::strerror(saved)};
  }
  if (!S_ISREG(opened.st_mode)) {
    ::close(fd);
    return Error{"not a regular file"};
  }
  return RegularFile(fd, opened);
}

// The source is left with -1, so only one destructor closes the descriptor.
RegularFile::RegularFile(RegularFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), status_(o.status_) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> RegularFile::readAll(size_t maxBytes) {
  if (static_cast<unsigned long long>(status_.st_size) > maxBytes)
    return Error{"larger than " + std::to_string(maxBytes) + " bytes"};
  // One byte more than allowed tells a file that grew meanwhile.
  std::string text(std::min(static_cast<size_t>(status_.st_size), maxBytes) + 1, '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{std::strerror(errno)};
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // With maxBytes 100 and a file of 100 bytes when opened, the buffer holds 101; filling it means
  // the file grew past the limit.
  if (done > maxBytes) return Error{"larger than " + std::to_string(maxBytes) + " bytes"};
  text.resize(done);
  return text;
}

namespace {
// One forbidden bit is enough to refuse: mode 0640 against 0066 leaves 0040 and fails, against
// 0026 leaves nothing and goes on to the owner check.
Status ownedAndNotOpenTo(const struct stat& status, mode_t forbidden) {
  if (status.st_mode & forbidden) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return Error{std::string("readable or writable by other users (mode ") + mode + "); chmod 600 it"};
  }
  if (status.st_uid != 0 && status.st_uid != ::geteuid())
    return Error{"owned by user " + std::to_string(status.st_uid) + ", not by root or this user"};
  return {};
}
}  // namespace

Status RegularFile::privateToOwner() const {
  return ownedAndNotOpenTo(status_, S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH);
}

Status RegularFile::keptFromOthers() const { return ownedAndNotOpenTo(status_, S_IWGRP | S_IROTH | S_IWOTH); }
