#include "host/nft_writer.h"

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
// The most bytes a message without elements takes (a header, and two
// names of at most NFT_NAME_MAXLEN with their attributes), and what one
// element adds to it beside its key (its nests, the key's and the
// timeout's attributes: 24 bytes and the key).
constexpr size_t kMessageHeadBytes = 64 + 2 * (NFT_NAME_MAXLEN + 8);
constexpr size_t kElementBytes = 64;
struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};

void addMessage(NetlinkBatch& batch, std::uint8_t family, const std::string& table, std::uint32_t seq,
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

}  // namespace

Status NetlinkNftWriter::apply(std::uint8_t family, const std::string& table,
                               const std::vector<ElementChange>& changes) {
  if (changes.empty()) return {};
  const std::uint32_t seq = nextNetlinkSeq();
  NetlinkBatch batch(seq);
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
    auto nl = NetlinkSocket::open();
    if (!nl) return nl.error();
    socket_ = std::move(*nl);
  }
  auto done = socket_->sendBatch(batch.data(), batch.size());
  if (!done && done.error().cause == "broken") socket_.reset();
  return done;
}

Status NetlinkNftWriter::commit(NftTransaction& transaction) {
  const NetlinkBatch& batch = transaction.finish();
  CallTimer timed("netlink");
  // A socket of its own: its send buffer is made to hold the whole batch.
  auto nl = NetlinkSocket::open();
  if (!nl) return nl.error();
  return nl->sendBatch(batch.data(), batch.size());
}
