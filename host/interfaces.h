// The host's own addresses, as the kernel has them now: those of its
// network interfaces, and the local routing table's "local" entries (an
// address or a whole range the host takes as its own, "ip route add local
// 10.7.0.0/24 dev lo").
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "util/result.h"

struct InterfaceAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int prefix = -1;                       // a local route's length; -1 for one address
  bool operator==(const InterfaceAddress&) const = default;
};

// One read of them (netlink dumps of the addresses and of the local routing
// tables, some tens of microseconds; a dump the kernel marks as
// interrupted by a change is read again).
Result<std::vector<InterfaceAddress>> interfaceAddresses();

// The same, read again only when the kernel has said that an address or a
// local route changed: a socket subscribed to rtnetlink's address and route
// notifications (those of other routing tables are passed over) is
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
