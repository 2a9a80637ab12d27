#include "host/nft_writer.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/set.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include "util/call_timing.h"

namespace {

// Elements in one netlink message: their list is one attribute, whose
// length the kernel reads as 16 bits (an IPv6 element with its timeout
// takes about 44 bytes).
constexpr size_t kElementsPerMessage = 512;
// Room for the largest message while it is built.
constexpr size_t kMessageRoom = 64 * 1024;

struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};

std::uint32_t nextSeq() {
  static std::atomic<std::uint32_t> seq{1};
  return seq++;
}

Result<mnl_socket*> openSocket() {
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
  if (!nl) return Error{std::string("netlink: ") + std::strerror(errno)};
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(nl);
    return Error{std::string("netlink bind: ") + std::strerror(errno)};
  }
  // An error answer carries only its header, not the whole message back:
  // a failed batch of many messages cannot outgrow the receive buffer.
  int on = 1;
  setsockopt(mnl_socket_get_fd(nl), SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  int big = 4 << 20;
  setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  return nl;
}

// The most bytes a message without elements takes (a header, and two
// names of at most NFT_NAME_MAXLEN with their attributes), and what one
// element adds to it beside its key (its nests, the key's and the
// timeout's attributes: 24 bytes and the key).
constexpr size_t kMessageHeadBytes = 64 + 2 * (NFT_NAME_MAXLEN + 8);
constexpr size_t kElementBytes = 64;

// The batch as one buffer of netlink messages. Of the room a message is
// built in, only what it can take is cleared first (libmnl leaves an
// attribute's padding as it finds it): a single add's batch would
// otherwise clear 64 KiB a message.
class Batch {
 public:
  explicit Batch(std::uint32_t seq) : seq_(seq) {
    put([&](char* at) { return nftnl_batch_begin(at, seq_); }, kMessageHeadBytes);
  }
  // most: the bytes the message can take.
  template <class Build>
  void put(Build build, size_t most) {
    if (capacity_ - size_ < kMessageRoom) {
      size_t larger = std::max(2 * capacity_, size_ + kMessageRoom);
      std::unique_ptr<char[]> grown(new char[larger]);  // uninitialized
      if (size_ > 0) std::memcpy(grown.get(), buf_.get(), size_);
      buf_ = std::move(grown);
      capacity_ = larger;
    }
    std::memset(buf_.get() + size_, 0, std::min(most, kMessageRoom));
    nlmsghdr* nlh = build(buf_.get() + size_);
    size_ += NLMSG_ALIGN(nlh->nlmsg_len);
  }
  void end() {
    put([&](char* at) { return nftnl_batch_end(at, seq_); }, kMessageHeadBytes);
  }
  const char* data() const { return buf_.get(); }
  size_t size() const { return size_; }

 private:
  std::uint32_t seq_;
  std::unique_ptr<char[]> buf_;
  size_t size_ = 0, capacity_ = 0;
};

void addMessage(Batch& batch, std::uint8_t family, const std::string& table, std::uint32_t seq,
                const ElementChange* first, const ElementChange* last) {
  std::unique_ptr<nftnl_set, SetFree> s(nftnl_set_alloc());
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table.c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, first->set.c_str());
  size_t most = kMessageHeadBytes;
  for (const ElementChange* c = first; c != last; ++c) {
    most += kElementBytes + c->key.size();
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, c->key.data(), static_cast<std::uint32_t>(c->key.size()));
    if (c->kind == ElementChange::add && c->timeoutMs) nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, *c->timeoutMs);
    nftnl_set_elem_add(s.get(), e);
  }
  const bool add = first->kind == ElementChange::add;
  batch.put([&](char* at) {
    // Without NLM_F_EXCL: adding what is there is no error.
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, add ? NFT_MSG_NEWSETELEM : NFT_MSG_DELSETELEM, family,
                                          add ? NLM_F_CREATE : 0, seq);
    nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
    return nlh;
  }, most);
}

Error kernelError(int error) {
  return Error{std::string("netlink: ") + std::strerror(error), error == ENOENT ? "missing" : ""};
}

}  // namespace

NetlinkNftWriter::~NetlinkNftWriter() {
  if (socket_) mnl_socket_close(socket_);
}

Status NetlinkNftWriter::apply(std::uint8_t family, const std::string& table,
                               const std::vector<ElementChange>& changes) {
  if (changes.empty()) return {};
  const std::uint32_t seq = nextSeq();
  Batch batch(seq);
  for (size_t start = 0; start < changes.size();) {
    size_t end = start + 1;
    while (end < changes.size() && end - start < kElementsPerMessage && changes[end].kind == changes[start].kind &&
           changes[end].set == changes[start].set)
      ++end;
    addMessage(batch, family, table, seq, &changes[start], &changes[start] + (end - start));
    start = end;
  }
  batch.end();

  std::lock_guard<std::mutex> hold(lock_);
  CallTimer timed("netlink");
  if (!socket_) {
    auto nl = openSocket();
    if (!nl) return nl.error();
    socket_ = *nl;
  }
  const int fd = mnl_socket_get_fd(socket_);
  // The whole batch goes in one message of the socket: its send buffer
  // must hold it.
  int size = static_cast<int>(batch.size()) + 4096;
  int current = 0;
  socklen_t length = sizeof current;
  if (getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &current, &length) == 0 && current < size)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  if (mnl_socket_sendto(socket_, batch.data(), batch.size()) < 0) {
    Error failed{std::string("netlink send: ") + std::strerror(errno)};
    mnl_socket_close(socket_);
    socket_ = nullptr;
    return failed;
  }
  // The kernel handles a batch within the send: its answers (errors only,
  // as no message asks for an acknowledgement) are all queued by now.
  int firstError = 0;
  if (!answers_) answers_.reset(new char[kAnswerRoom]);  // uninitialized
  char* buf = answers_.get();
  while (true) {
    ssize_t n = recv(fd, buf, kAnswerRoom, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Error failed{std::string("netlink receive: ") + std::strerror(errno)};
      mnl_socket_close(socket_);
      socket_ = nullptr;
      return failed;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<nlmsghdr*>(buf); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (nlh->nlmsg_type != NLMSG_ERROR) continue;
      auto* err = static_cast<nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
      if (err->error < 0 && firstError == 0) firstError = -err->error;
    }
  }
  if (firstError != 0) return kernelError(firstError);
  return {};
}
