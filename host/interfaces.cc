#include "host/interfaces.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <linux/if_addr.h>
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

// A dump the kernel marks as interrupted by a change (NLM_F_DUMP_INTR: what
// it gave may miss or repeat entries) is asked again, up to this many times.
constexpr int kDumpAttempts = 4;
// Bounded: a host's addresses and local routes take a few messages; one
// with a million of them is refused rather than read for ever.
constexpr int kDumpReads = 4096;

// One rtnetlink dump: the request (a header of type T after the netlink
// header) and every answer message handed to onMessage. Cause
// "interrupted" when the kernel marked the dump so.
template <class T, class OnMessage>
Status dumpOnce(std::uint16_t type, const T& header, const char* what, OnMessage onMessage) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Error{std::string("netlink socket: ") + std::strerror(errno)};
  int on = 1;
  ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);  // older kernels dump everything
  timeval limit{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  struct {
    nlmsghdr netlink;
    T body;
  } request{};
  request.netlink.nlmsg_len = sizeof request;
  request.netlink.nlmsg_type = type;
  request.netlink.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.netlink.nlmsg_seq = 1;
  request.body = header;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    Error error{std::string("netlink ") + what + ": " + std::strerror(errno)};
    ::close(fd);
    return error;
  }
  alignas(nlmsghdr) char buf[16384];
  bool interrupted = false;
  for (int reads = 0; reads < kDumpReads; ++reads) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int length = static_cast<int>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(m, length); m = NLMSG_NEXT(m, length)) {
      if (m->nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
      if (m->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        if (interrupted) return Error{std::string("netlink ") + what + ": interrupted by a change", "interrupted"};
        return {};
      }
      if (m->nlmsg_type == NLMSG_ERROR) {
        int code = -static_cast<nlmsgerr*>(NLMSG_DATA(m))->error;
        ::close(fd);
        return Error{std::string("netlink ") + what + ": " + std::strerror(code)};
      }
      onMessage(m);
    }
  }
  ::close(fd);
  return Error{std::string("netlink ") + what + ": no end of it"};
}

// The dump again while the kernel marks it interrupted; what the last
// attempt gave is what out holds.
template <class Append>
Status dump(std::vector<InterfaceAddress>& out, Append append) {
  const size_t before = out.size();
  for (int attempt = 1;; ++attempt) {
    out.resize(before);
    Status done = append();
    if (done || done.error().cause != "interrupted") return done;
    if (attempt == kDumpAttempts)
      return Error{done.error().text + ", " + std::to_string(kDumpAttempts) + " times"};
  }
}

// The "local" routes of the family's local routing table: one netlink dump,
// which the kernel filters to that table and type where it checks dump
// requests strictly (Linux 4.20 on); the messages are looked at anyway.
Status appendLocalRoutes(int family, std::vector<InterfaceAddress>& out) {
  rtmsg header{};
  header.rtm_family = static_cast<unsigned char>(family);
  header.rtm_table = RT_TABLE_LOCAL;
  header.rtm_type = RTN_LOCAL;
  const size_t bytes = family == AF_INET6 ? 16 : 4;
  return dumpOnce(RTM_GETROUTE, header, "route dump", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    auto* route = static_cast<const rtmsg*>(NLMSG_DATA(m));
    if (route->rtm_family != family || route->rtm_type != RTN_LOCAL || !ofLocalTable(m)) return;
    InterfaceAddress local;
    local.v6 = family == AF_INET6;
    local.prefix = route->rtm_dst_len;
    int attributes = static_cast<int>(RTM_PAYLOAD(m));
    for (auto* a = RTM_RTA(route); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes))
      if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) == bytes) std::memcpy(local.bytes.data(), RTA_DATA(a), bytes);
    out.push_back(local);
  });
}

// The interfaces' addresses of both families: the local end of each (a
// point-to-point link's other end is not the host's).
Status appendInterfaceAddresses(std::vector<InterfaceAddress>& out) {
  ifaddrmsg header{};
  header.ifa_family = AF_UNSPEC;
  return dumpOnce(RTM_GETADDR, header, "address dump", [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(m));
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return;
    const size_t bytes = ifa->ifa_family == AF_INET6 ? 16 : 4;
    const void* address = nullptr;
    const void* localEnd = nullptr;
    int attributes = static_cast<int>(IFA_PAYLOAD(m));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
      if (RTA_PAYLOAD(a) != bytes) continue;
      if (a->rta_type == IFA_ADDRESS) address = RTA_DATA(a);
      if (a->rta_type == IFA_LOCAL) localEnd = RTA_DATA(a);
    }
    if (localEnd) address = localEnd;
    if (!address) return;
    InterfaceAddress own;
    own.v6 = ifa->ifa_family == AF_INET6;
    std::memcpy(own.bytes.data(), address, bytes);
    out.push_back(own);
  });
}

}  // namespace

Result<std::vector<InterfaceAddress>> interfaceAddresses() {
  std::vector<InterfaceAddress> out;
  if (auto own = dump(out, [&] { return appendInterfaceAddresses(out); }); !own) return own.error();
  for (int family : {AF_INET, AF_INET6})
    if (auto routes = dump(out, [&] { return appendLocalRoutes(family, out); }); !routes) return routes.error();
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
