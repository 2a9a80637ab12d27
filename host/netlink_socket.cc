#include "host/netlink_socket.h"

#include <sys/mman.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

std::uint32_t nextNetlinkSeq() {
  static std::atomic<std::uint32_t> seq{1};
  return seq++;
}

Result<NetlinkSocket> NetlinkSocket::open() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl) return Error{std::string("netlink: ") + std::strerror(errno)};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return Error{std::string("netlink bind: ") + std::strerror(errno)};
  }
  const int fd = mnl_socket_get_fd(nl);
  // An error answer carries only its header, not the whole message back:
  // a failed batch of many messages answers with little.
  int on = 1;
  setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  // Answers of a dump are kept from outgrowing the buffer by the kernel
  // itself; a large one means fewer reads.
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return NetlinkSocket(nl);
}

NetlinkSocket& NetlinkSocket::operator=(NetlinkSocket&& other) noexcept {
  if (this != &other) {
    if (socket_) mnl_socket_close(socket_);
    socket_ = other.socket_;
    other.socket_ = nullptr;
    answers_ = std::move(other.answers_);
  }
  return *this;
}

char* NetlinkSocket::answers() {
  if (!answers_) answers_.reset(new char[kAnswerRoom]);  // uninitialized
  return answers_.get();
}

NetlinkSocket::~NetlinkSocket() {
  if (socket_) mnl_socket_close(socket_);
}

Status NetlinkSocket::exchange(nlmsghdr* request, std::uint32_t seq, Callback callback, void* data,
                               bool acrossCommits) {
  const std::uint32_t portid = mnl_socket_get_portid(socket_);
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0)
    return Error{std::string("netlink send: ") + std::strerror(errno), "broken"};
  // A dump's message is at most 32 KiB (the kernel's bound on what it
  // fills for one read).
  char* buf = answers();
  while (true) {
    ssize_t n = mnl_socket_recvfrom(socket_, buf, kAnswerRoom);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{std::string("netlink receive: ") + std::strerror(errno), "broken"};
    }
    if (acrossCommits) {
      int left = static_cast<int>(n);
      for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left);
           nlh = static_cast<nlmsghdr*>(mnl_nlmsg_next(nlh, &left)))
        nlh->nlmsg_flags &= static_cast<std::uint16_t>(~NLM_F_DUMP_INTR);
    }
    int rc = mnl_cb_run(buf, static_cast<size_t>(n), seq, portid, callback, data);
    if (rc == MNL_CB_STOP) return {};
    if (rc < 0) {
      // EINTR: the ruleset changed during the dump (libmnl's word for
      // NLM_F_DUMP_INTR); the rest of that dump may still come.
      std::string_view cause = errno == ENOENT ? "missing" : errno == EINTR ? "interrupted" : "broken";
      return Error{std::string("netlink: ") + std::strerror(errno), cause};
    }
  }
}

Status NetlinkSocket::sendBatch(const char* bytes, size_t size) {
  const int fd = mnl_socket_get_fd(socket_);
  // The whole batch goes in one message of the socket: its send buffer
  // must hold it.
  if (size + 4096 > static_cast<size_t>(INT32_MAX / 2))
    return Error{"netlink: a batch of " + std::to_string(size) + " bytes is past what a socket sends"};
  int wanted = static_cast<int>(size) + 4096;
  int current = 0;
  socklen_t length = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current < wanted)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted);
  if (mnl_socket_sendto(socket_, bytes, size) < 0)
    return Error{std::string("netlink send: ") + std::strerror(errno), "broken"};
  // The kernel handles a batch within the send: its answers (errors only,
  // as no message asks for an acknowledgement) are all queued by now. Any
  // error means the kernel threw the whole batch away.
  int firstError = 0;
  char* buf = answers();
  while (true) {
    ssize_t n = recv(fd, buf, kAnswerRoom, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      // ENOBUFS: more errors than the receive buffer holds (the batch was
      // refused: only errors are answered); the rest are read and dropped.
      if (errno == ENOBUFS) {
        if (firstError == 0) firstError = ENOBUFS;
        continue;
      }
      return Error{std::string("netlink receive: ") + std::strerror(errno), "broken"};
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type != NLMSG_ERROR) continue;
      auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (err->error < 0 && (firstError == 0 || firstError == ENOBUFS)) firstError = -err->error;
    }
  }
  if (firstError == 0) return {};
  std::string_view cause = firstError == ENOENT ? "missing" : firstError == ERESTART ? "changed" : "";
  return Error{std::string("netlink: ") + std::strerror(firstError), cause};
}

NetlinkBatch::NetlinkBatch(std::uint32_t seq, std::uint32_t generation) : seq_(seq) {
  put([&](char* at) {
    nlmsghdr* nlh = nftnl_batch_begin(at, seq_);
    if (generation != 0) mnl_attr_put_u32(nlh, NFNL_BATCH_GENID, htonl(generation));
    return nlh;
  }, kFramingBytes);
  messages_ = 0;
}

void NetlinkBatch::setGeneration(std::uint32_t generation) {
  auto* begin = reinterpret_cast<nlmsghdr*>(data_);
  auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(begin));
  for (auto* attr = static_cast<nlattr*>(mnl_nlmsg_get_payload_offset(begin, sizeof(nfgenmsg)));
       mnl_attr_ok(attr, static_cast<int>(end - reinterpret_cast<const char*>(attr))); attr = mnl_attr_next(attr))
    if (mnl_attr_get_type(attr) == NFNL_BATCH_GENID)
      *static_cast<std::uint32_t*>(mnl_attr_get_payload(attr)) = htonl(generation);
}

NetlinkBatch::~NetlinkBatch() {
  if (mapped_) munmap(data_, capacity_);
}

char* NetlinkBatch::room(size_t bytes) {
  if (size_ + bytes <= capacity_) return data_ + size_;
  if (size_ + bytes <= kSmall) {
    // Not zeroed: every message is written whole before it is counted.
    small_.reset(new char[kSmall]);
    data_ = small_.get();
    capacity_ = kSmall;
    return data_ + size_;
  }
  size_t grown = std::max<size_t>(capacity_ * 2, 4 * kSmall);
  while (grown < size_ + bytes) grown *= 2;
  void* moved = mapped_ ? mremap(data_, capacity_, grown, MREMAP_MAYMOVE)
                        : mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (moved == MAP_FAILED) throw std::bad_alloc();
  if (!mapped_) std::memcpy(moved, data_, size_);
  mapped_ = true;
  small_.reset();
  data_ = static_cast<char*>(moved);
  capacity_ = grown;
  return data_ + size_;
}

void NetlinkBatch::clear(char* at, size_t most) {
  // A mapping's pages come cleared, and no byte of the batch is written
  // twice.
  if (!mapped_) std::memset(at, 0, std::min(most, kMessageRoom));
}

void NetlinkBatch::commit(const nlmsghdr* nlh) {
  size_ += NLMSG_ALIGN(nlh->nlmsg_len);
  ++messages_;
}

void NetlinkBatch::forEachMessage(const std::function<void(nlmsghdr*)>& each) {
  for (size_t at = 0; at < size_;) {
    auto* nlh = reinterpret_cast<nlmsghdr*>(data_ + at);
    each(nlh);
    at += NLMSG_ALIGN(nlh->nlmsg_len);
  }
}

void NetlinkBatch::end() {
  put([&](char* at) { return nftnl_batch_end(at, seq_); }, kFramingBytes);
  --messages_;
}
