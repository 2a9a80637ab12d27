/*
 * Follows the kernel's nftables notifications on a multicast socket and answers whether a range of
 * generations touched one table. start() subscribes; touched() calls readSome() until the
 * generation asked about has been told. readSome() marks pending_ while a commit's messages name
 * the table, then files the generation that closes the commit in touching_. Reading happens only
 * inside touched(), so between calls notifications wait in the socket's buffer. Once lost_ is set,
 * touched() fails until start() is called again.
 */
#include "host/nft_commits.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

namespace {

// Generations wrap: a is at or after b.
bool atOrAfter(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) >= 0; }

// The first attribute of every nftables object's message is the name of
// its table (NFTA_TABLE_NAME, NFTA_CHAIN_TABLE, NFTA_SET_TABLE,
// NFTA_SET_ELEM_LIST_TABLE, NFTA_RULE_TABLE, NFTA_OBJ_TABLE,
// NFTA_FLOWTABLE_TABLE are all 1).
constexpr std::uint16_t kTableAttribute = 1;

// The message's attribute of this type, when it is there and of that
// kind.
const nlattr* attributeOf(const nlmsghdr* nlh, std::uint16_t type, mnl_attr_data_type kind) {
  struct Wanted {
    std::uint16_t type;
    mnl_attr_data_type kind;
    const nlattr* found = nullptr;
  } wanted{type, kind};
  mnl_attr_parse(
      nlh, sizeof(nfgenmsg),
      [](const nlattr* attr, void* data) -> int {
        auto* w = static_cast<Wanted*>(data);
        // Validated before it is recorded: an attribute of the right number but the wrong length
        // or ending leaves found null, so the callers' getters read only well-formed values.
        if (mnl_attr_get_type(attr) == w->type && mnl_attr_validate(attr, w->kind) >= 0) w->found = attr;
        return MNL_CB_OK;
      },
      &wanted);
  return wanted.found;
}

std::string tableOf(const nlmsghdr* nlh) {
  const nlattr* attr = attributeOf(nlh, kTableAttribute, MNL_TYPE_NUL_STRING);
  return attr ? mnl_attr_get_str(attr) : "";
}

std::optional<std::uint32_t> generationOf(const nlmsghdr* nlh) {
  const nlattr* attr = attributeOf(nlh, NFTA_GEN_ID, MNL_TYPE_U32);
  if (!attr) return std::nullopt;
  return ntohl(mnl_attr_get_u32(attr));
}

}  // namespace

NetlinkNftCommits::~NetlinkNftCommits() { stop(); }

void NetlinkNftCommits::stop() {
  if (socket_) mnl_socket_close(socket_);
  socket_ = nullptr;
  touching_.clear();
  pending_ = false;
  newest_.reset();
  lost_ = false;
}

Status NetlinkNftCommits::start(const std::string& table) {
  // Generations and a half-told commit from an earlier watch must not mix with the new table's.
  stop();
  table_ = table;
  mnl_socket* nl = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!nl) return Error{std::string("netlink: ") + std::strerror(errno)};
  int group = NFNLGRP_NFTABLES;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0 ||
      mnl_socket_setsockopt(nl, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) < 0) {
    // The error text is made before the close, which may change errno.
    Error failed{std::string("netlink: ") + std::strerror(errno)};
    mnl_socket_close(nl);
    return failed;
  }
  int size = 8 << 20;
  // The forced size passes the system's limit but needs CAP_NET_ADMIN; without it the plain option
  // gives what the limit allows.
  if (setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  socket_ = nl;
  if (!buf_) buf_.reset(new char[kRoom]);
  return {};
}

Status NetlinkNftCommits::readSome(std::chrono::steady_clock::time_point deadline) {
  const int fd = mnl_socket_get_fd(socket_);
  for (;;) {
    ssize_t n = recv(fd, buf_.get(), kRoom, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      // Returned as success: touched() sees lost_, ends its loop and reports the loss itself.
      lost_ = true;
      return {};
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Error{"netlink: no notification of the ruleset's commit in time", "late"};
      pollfd p{fd, POLLIN, 0};
      // The cast above rounds down, so 1.6 ms left becomes 1 and waits 2, not waking just short of
      // the deadline. The cap only splits a long wait into turns of this loop.
      poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count() + 1, 1000)));
      continue;
    }
    if (n < 0) return Error{std::string("netlink: ") + std::strerror(errno)};
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buf_.get()); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      if (NFNL_SUBSYS_ID(nlh->nlmsg_type) != NFNL_SUBSYS_NFTABLES) continue;
      if (NFNL_MSG_TYPE(nlh->nlmsg_type) == NFT_MSG_NEWGEN) {
        auto id = generationOf(nlh);
        if (!id) {
          lost_ = true;
          continue;
        }
        if (pending_) {
          // A full list counts as a loss; dropping a generation instead could turn a later answer
          // into a wrong "not touched".
          if (touching_.size() == kKeptCommits)
            lost_ = true;
          else
            touching_.push_back(*id);
        }
        pending_ = false;
        // Moved on by commits to other tables too, or touched() would wait in vain for a
        // generation that left this table alone.
        newest_ = *id;
        continue;
      }
      // A message that names no table may be of any.
      std::string table = tableOf(nlh);
      if (table.empty() || table == table_) pending_ = true;
    }
    return {};
  }
}

Result<bool> NetlinkNftCommits::touched(std::uint32_t after, std::uint32_t upto, std::chrono::milliseconds limit) {
  if (!socket_) return Error{"netlink: not listening to the ruleset's commits"};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (upto != after && !(newest_ && atOrAfter(*newest_, upto)) && !lost_)
    if (auto read = readSome(deadline); !read) return read.error();
  if (lost_) return Error{"netlink: notifications of the ruleset's commits were lost", "lost"};
  // The range leaves out after and takes in upto: with 10 and 12, generations 11 and 12 count. It
  // holds over a wrap: with after 0xffffffff and upto 1, generation 0 counts.
  return std::any_of(touching_.begin(), touching_.end(), [&](std::uint32_t generation) {
    return !atOrAfter(after, generation) && atOrAfter(upto, generation);
  });
}
