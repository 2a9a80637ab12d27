#include "host/interfaces.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error{std::string("getifaddrs: ") + std::strerror(errno)};
  std::vector<InterfaceAddress> out;
  for (ifaddrs* at = list; at != nullptr; at = at->ifa_next) {
    if (at->ifa_addr == nullptr) continue;
    InterfaceAddress address;
    if (at->ifa_addr->sa_family == AF_INET) {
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

InterfaceWatch::InterfaceWatch() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return;
  }
  socket_ = fd;
}

InterfaceWatch::~InterfaceWatch() {
  if (socket_ >= 0) ::close(socket_);
}

bool InterfaceWatch::changed() {
  bool any = false;
  char buf[8192];
  for (int i = 0; i < 1024; ++i) {  // bounded: a flood of changes is read again anyway
    ssize_t n = ::recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {  // notifications were lost: read again
      any = true;
      continue;
    }
    return any;
  }
  return true;
}

Result<std::vector<InterfaceAddress>> InterfaceWatch::current() {
  std::lock_guard<std::mutex> hold(lock_);
  if (socket_ < 0) return interfaceAddresses();
  if (changed() || !known_) {
    auto fresh = interfaceAddresses();
    if (!fresh) {
      known_ = false;
      return fresh;
    }
    addresses_ = std::move(*fresh);
    known_ = true;
  }
  return addresses_;
}
