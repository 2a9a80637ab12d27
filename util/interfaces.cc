/*
 * Walks the linked list getifaddrs allocates, copies the raw bytes of its IPv4 and IPv6 entries
 * into a vector, and frees the list before returning.
 */
#include "util/interfaces.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <ifaddrs.h>
#include <netinet/in.h>

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error{std::string("getifaddrs: ") + std::strerror(errno)};
  std::vector<InterfaceAddress> out;
  for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    // An interface may have no address; reading sa_family through the null pointer would crash.
    if (at->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    if (at->ifa_addr->sa_family == AF_INET) {
      // Already in network byte order; the last twelve bytes stay zero.
      std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr, 4);
    } else if (at->ifa_addr->sa_family == AF_INET6) {
      address.v6 = true;
      std::memcpy(address.bytes.data(), &reinterpret_cast<sockaddr_in6*>(at->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(address);
  }
  ::freeifaddrs(list);
  return out;
}
