/*
 * Blocks the chosen signals and reads them from a non-blocking signalfd, so that a caller can poll
 * fd() and then call next() until it gives 0.
 */
#include "host/signals.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>

#include <sys/signalfd.h>
#include <unistd.h>

Result<SignalWatch> SignalWatch::start(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  // Blocking comes first: an unblocked signal would take its normal action instead of waiting for
  // the descriptor.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return Error{std::string("blocking signals: ") + std::strerror(rc)};
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return Error{std::string("signalfd: ") + std::strerror(errno)};
  return SignalWatch(fd);
}

// The source is left at -1, so only one object closes the descriptor.
SignalWatch::SignalWatch(SignalWatch&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

SignalWatch::~SignalWatch() {
  if (fd_ >= 0) ::close(fd_);
}

int SignalWatch::next() {
  signalfd_siginfo info;
  while (true) {
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}
