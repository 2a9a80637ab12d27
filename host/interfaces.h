// The addresses of the host's own network interfaces, as the kernel has
// them now.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/result.h"

struct InterfaceAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

// One read of them (getifaddrs: a netlink dump, some tens of microseconds).
Result<std::vector<InterfaceAddress>> interfaceAddresses();

// The same, read again only when the kernel has said that an address
// changed: a socket subscribed to rtnetlink's address notifications is
// looked at (without waiting) on each call. The kernel queues the
// notification before the change that causes it returns, so the answer is
// never older than the call.
class InterfaceWatch {
 public:
  InterfaceWatch();
  ~InterfaceWatch();
  InterfaceWatch(const InterfaceWatch&) = delete;
  InterfaceWatch& operator=(const InterfaceWatch&) = delete;

  Result<std::vector<InterfaceAddress>> current();

 private:
  // Drains the socket; true when anything (or an overflow) was there.
  bool changed();

  std::mutex lock_;
  int socket_ = -1;  // -1: no subscription, every call reads afresh
  bool known_ = false;
  std::vector<InterfaceAddress> addresses_;
};
