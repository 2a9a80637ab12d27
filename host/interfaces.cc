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

namespace {

// Whether a route message is of the local routing table.
bool ofLocalTable(const nlmsghdr* message) {
  auto* route = static_cast<const rtmsg*>(NLMSG_DATA(message));
  unsigned table = route->rtm_table;
  int length = static_cast<int>(RTM_PAYLOAD(message));
  for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length))
    if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
      table = *static_cast<const std::uint32_t*>(RTA_DATA(a));
  return table == RT_TABLE_LOCAL;
}

// The "local" routes of the family's local routing table: one netlink dump,
// which the kernel filters to that table and type where it checks dump
// requests strictly (Linux 4.20 on); the messages are looked at anyway.
Status appendLocalRoutes(int family, std::vector<InterfaceAddress>& out) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error{std::string("netlink socket: ") + std::strerror(errno)};
  int on = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);  // older kernels dump everything
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr header;
    rtmsg route;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.route.rtm_family = static_cast<unsigned char>(family);
  request.route.rtm_table = RT_TABLE_LOCAL;
  request.route.rtm_type = RTN_LOCAL;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    Error error{std::string("netlink route dump: ") + std::strerror(errno)};
    ::close(fd);
    return error;
  }
  const size_t bytes = family == AF_INET6 ? 16 : 4;
  alignas(nlmsghdr) char buf[16384];
  // Bounded: a local table holds a few entries an address; a host with a
  // million of them is refused rather than read for ever.
  for (int reads = 0; reads < 4096; ++reads) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int length = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
      if (m->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return {};
      }
      if (m->nlmsg_type == NLMSG_ERROR) {
        int code = -static_cast<nlmsgerr*>(NLMSG_DATA(m))->error;
        ::close(fd);
        return Error{std::string("netlink route dump: ") + std::strerror(code)};
      }
      if (m->nlmsg_type != RTM_NEWROUTE) continue;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(m));
      if (route->rtm_family != family || route->rtm_type != RTN_LOCAL || !ofLocalTable(m)) continue;
      InterfaceAddress local;
      local.v6 = family == AF_INET6;
      local.prefix = route->rtm_dst_len;
      int attributes = static_cast<int>(RTM_PAYLOAD(m));
      for (auto* a = RTM_RTA(route); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes))
        if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == bytes) std::memcpy(local.bytes.data(), RTA_DATA(a), bytes);
      out.push_back(local);
    }
  }
  ::close(fd);
  return Error{"netlink route dump: no end of the local routing table"};
}

}  // namespace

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
  for (int family : {AF_INET, AF_INET6})
    if (auto routes = appendLocalRoutes(family, out); !routes) return routes.error();
  return out;
}

InterfaceWatch::InterfaceWatch() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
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
  alignas(nlmsghdr) char buf[8192];
  for (int i = 0; i < 1024; ++i) {  // bounded: a flood of changes is read again anyway
    ssize_t n = ::recv(socket_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      // Route changes count only in the local table (a router's other
      // tables may change all the time).
      int length = static_cast<int>(n);
      for (auto* m = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
        bool route = m->nlmsg_type == RTM_NEWROUTE || m->nlmsg_type == RTM_DELROUTE;
        if (!route || ofLocalTable(m)) any = true;
      }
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
