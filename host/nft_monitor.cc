#include "host/nft_monitor.h"

#include <sys/socket.h>

#include <cerrno>

#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

namespace {

// Reads taken at one look before it counts as a change anyway (a busy
// ruleset must not hold a request up).
constexpr int kReadsPerLook = 256;

mnl_socket* subscribed() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!nl) return nullptr;
  int group = NFNLGRP_NFTABLES;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 ||
      mnl_socket_setsockopt(nl, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
    mnl_socket_close(nl);
    return nullptr;
  }
  int size = 1 << 20;
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return nl;
}

bool aboutElementsOnly(const nlmsghdr* nlh) {
  if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_NFTABLES) return true;  // another subsystem's
  switch (NFNL_MSG_TYPE(nlh->nlmsg_type)) {
    case NFT_MSG_NEWSETELEM:
    case NFT_MSG_DELSETELEM:
    case NFT_MSG_NEWGEN:
      return true;
    default:
      return false;
  }
}

}  // namespace

NetlinkNftMonitor::~NetlinkNftMonitor() {
  if (socket_) mnl_socket_close(socket_);
}

bool NetlinkNftMonitor::changed() {
  std::lock_guard<std::mutex> hold(lock_);
  if (!socket_) {
    socket_ = subscribed();
    return true;  // nothing known of what came before
  }
  bool changed = false;
  if (!buf_) buf_.reset(new char[kRoom]);  // uninitialized: only what recv fills is read
  for (int read = 0;; ++read) {
    if (read == kReadsPerLook) return true;
    ssize_t n = recv(mnl_socket_get_fd(socket_), buf_.get(), kRoom, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {  // some were lost
        changed = true;
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return changed;
      mnl_socket_close(socket_);
      socket_ = nullptr;
      return true;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.get()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left))
      if (!aboutElementsOnly(nlh)) changed = true;
  }
}
