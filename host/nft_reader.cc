/*
 * Reads set names, rule counts and counters, set elements and the ruleset's generation from the
 * kernel over netlink. A request is built in a local buffer under a fresh sequence number, and a
 * callback gathers the answers into state passed by pointer. Short queries go through query() and
 * one kept socket, while each element dump opens its own. Dumps interrupted by a commit are asked
 * again, up to kDumpAttempts in all, but an element dump only while it has handed nothing over. A
 * "missing" answer becomes an empty result or false, except in element dumps and generation(),
 * which pass the error on.
 */
#include "host/nft_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include <arpa/inet.h>

#include <libmnl/libmnl.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/gen.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include "util/call_timing.h"

namespace {

struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
using SetPtr = std::unique_ptr<nftnl_set, SetFree>;

// A dump that the kernel marks as interrupted by a change is asked again.
constexpr int kDumpAttempts = 16;

// mnl_cb_run refuses an answer whose sequence number is not the request's, so each request on the
// shared socket needs its own.
std::uint32_t nextSeq() { return nextNetlinkSeq(); }

SetPtr namedSet(const std::string& table, const std::string& set) {
  SetPtr s(nftnl_set_alloc());
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table.c_str());
  // With no name the attribute is left out, and the request then covers every set of the table.
  if (!set.empty()) nftnl_set_set_str(s.get(), NFTNL_SET_NAME, set.c_str());
  return s;
}

}  // namespace

// Short queries share one socket: closing a netlink socket waits for an RCU
// grace period (5 to 20 ms here), which a socket per query would pay each time.
Status NetlinkNftReader::query(nlmsghdr* request, std::uint32_t seq, NetlinkSocket::Callback callback,
                               void* data) {
  // Held through the whole exchange, callbacks included: a callback that called query() again
  // would deadlock.
  std::lock_guard<std::mutex> hold(lock_);
  CallTimer timed("netlink");
  if (!socket_) {
    auto nl = NetlinkSocket::open();
    if (!nl) return nl.error();
    socket_ = std::move(*nl);
  }
  // "missing" is the kernel's complete answer to the request, so the socket stays usable after it.
  // Any other failure drops the socket, and the next query opens a new one.
  auto done = socket_->exchange(request, seq, callback, data);
  // What is left of the answer would confuse the next query.
  if (!done && done.error().cause != "missing") socket_.reset();
  return done;
}

// Each attempt fills a vector of its own, so names from an interrupted dump do not reach the
// result. The last attempt's error is returned as it is.
Result<std::vector<std::string>> NetlinkNftReader::sets(std::uint8_t family, const std::string& table) {
  for (int attempt = 1;; ++attempt) {
    auto names = setsOnce(family, table);
    if (names || names.error().cause != "interrupted" || attempt == kDumpAttempts) return names;
  }
}

Result<std::vector<std::string>> NetlinkNftReader::setsOnce(std::uint8_t family, const std::string& table) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t seq = nextSeq();
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSET, family, NLM_F_DUMP | NLM_F_ACK, seq);
  nftnl_set_nlmsg_build_payload(nlh, namedSet(table, "").get());
  std::vector<std::string> names;
  // Without captures the lambda converts to the plain function pointer libmnl calls; the vector
  // comes in through data.
  auto onSet = [](const nlmsghdr* answer, void* data) -> int {
    SetPtr s(nftnl_set_alloc());
    if (nftnl_set_nlmsg_parse(answer, s.get()) < 0) return MNL_CB_ERROR;
    static_cast<std::vector<std::string>*>(data)->emplace_back(nftnl_set_get_str(s.get(), NFTNL_SET_NAME));
    return MNL_CB_OK;
  };
  auto done = query(nlh, seq, onSet, &names);
  if (!done) {
    // A table that does not exist has no sets: an empty list, not a failure.
    if (done.error().cause == "missing") return std::vector<std::string>{};
    return done.error();
  }
  return names;
}

namespace {

// A request for every rule of the table.
nlmsghdr* ruleDump(std::vector<char>& buf, std::uint8_t family, const std::string& table, std::uint32_t seq) {
  // The returned header points into buf, which must stay alive and unresized until the request is
  // sent.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETRULE, family, NLM_F_DUMP | NLM_F_ACK, seq);
  nftnl_rule* r = nftnl_rule_alloc();
  nftnl_rule_set_str(r, NFTNL_RULE_TABLE, table.c_str());
  nftnl_rule_nlmsg_build_payload(nlh, r);
  // The payload already holds the table's name, so the rule can go before the request is sent.
  nftnl_rule_free(r);
  return nlh;
}

}  // namespace

Result<std::map<std::string, size_t>> NetlinkNftReader::ruleCounts(std::uint8_t family, const std::string& table) {
  for (int attempt = 1;; ++attempt) {
    auto counts = ruleCountsOnce(family, table);
    if (counts || counts.error().cause != "interrupted" || attempt == kDumpAttempts) return counts;
  }
}

Result<std::map<std::string, size_t>> NetlinkNftReader::ruleCountsOnce(std::uint8_t family,
                                                                        const std::string& table) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t seq = nextSeq();
  nlmsghdr* nlh = ruleDump(buf, family, table, seq);
  std::map<std::string, size_t> counts;
  auto onRule = [](const nlmsghdr* answer, void* data) -> int {
    nftnl_rule* rule = nftnl_rule_alloc();
    if (nftnl_rule_nlmsg_parse(answer, rule) < 0) {
      nftnl_rule_free(rule);
      return MNL_CB_ERROR;
    }
    // The first rule of a chain creates its entry at 0 and makes it 1. A chain without rules gets
    // no entry, so callers must read absence as zero.
    ++(*static_cast<std::map<std::string, size_t>*>(data))[nftnl_rule_get_str(rule, NFTNL_RULE_CHAIN)];
    nftnl_rule_free(rule);
    return MNL_CB_OK;
  };
  auto done = query(nlh, seq, onRule, &counts);
  if (!done) {
    if (done.error().cause == "missing") return std::map<std::string, size_t>{};
    return done.error();
  }
  return counts;
}

Result<std::vector<NftReader::RuleCounter>> NetlinkNftReader::ruleCounters(std::uint8_t family,
                                                                          const std::string& table) {
  std::vector<RuleCounter> counters;
  for (int attempt = 1;; ++attempt) {
    // The vector outlives an attempt: without this, rules read before an interruption would be
    // listed twice.
    counters.clear();
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    std::uint32_t seq = nextSeq();
    nlmsghdr* nlh = ruleDump(buf, family, table, seq);
    auto onRule = [](const nlmsghdr* answer, void* data) -> int {
      nftnl_rule* rule = nftnl_rule_alloc();
      if (nftnl_rule_nlmsg_parse(answer, rule) < 0) {
        nftnl_rule_free(rule);
        return MNL_CB_ERROR;
      }
      RuleCounter counter;
      counter.chain = nftnl_rule_get_str(rule, NFTNL_RULE_CHAIN);
      // Only rules with a counter expression are reported. The lookup may stand before or after
      // the counter, so the whole rule is walked before deciding.
      bool counted = false;
      nftnl_expr_iter* it = nftnl_expr_iter_create(rule);
      for (nftnl_expr* e = nftnl_expr_iter_next(it); e != nullptr; e = nftnl_expr_iter_next(it)) {
        std::string_view name = nftnl_expr_get_str(e, NFTNL_EXPR_NAME);
        // A rule with several lookups keeps the last one's set, and likewise the last counter's
        // figures.
        if (name == "lookup" && nftnl_expr_is_set(e, NFTNL_EXPR_LOOKUP_SET)) {
          counter.set = nftnl_expr_get_str(e, NFTNL_EXPR_LOOKUP_SET);
        } else if (name == "counter") {
          counter.packets = nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_PACKETS);
          counter.bytes = nftnl_expr_get_u64(e, NFTNL_EXPR_CTR_BYTES);
          counted = true;
        }
      }
      nftnl_expr_iter_destroy(it);
      nftnl_rule_free(rule);
      if (counted) static_cast<std::vector<RuleCounter>*>(data)->push_back(std::move(counter));
      return MNL_CB_OK;
    };
    auto done = query(nlh, seq, onRule, &counters);
    if (done) return counters;
    if (done.error().cause == "missing") return std::vector<RuleCounter>{};
    if (done.error().cause != "interrupted" || attempt == kDumpAttempts) return done.error();
  }
}

Status NetlinkNftReader::elements(std::uint8_t family, const std::string& table, const std::string& set,
                                  const ElementHandler& onElement) {
  // A commit during this dump ends it as "interrupted" once elements were handed over, and the
  // caller must then discard what it got.
  return dumpElements(family, table, set, onElement, false);
}

Status NetlinkNftReader::elementsAcrossCommits(std::uint8_t family, const std::string& table, const std::string& set,
                                               const ElementHandler& onElement) {
  // Here the handler may be given elements of more than one generation, and success does not say
  // that the ruleset stood still.
  return dumpElements(family, table, set, onElement, true);
}

Status NetlinkNftReader::dumpElements(std::uint8_t family, const std::string& table, const std::string& set,
                                      const ElementHandler& onElement, bool acrossCommits) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t seq = nextSeq();
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSETELEM, family, NLM_F_DUMP | NLM_F_ACK, seq);
  nftnl_set_elems_nlmsg_build_payload(nlh, namedSet(table, set).get());
  // State shared by the callback and the retry loop below; it lives across attempts, so what
  // belongs to one attempt must be reset by hand.
  struct Dump {
    const ElementHandler& onElement;
    size_t delivered = 0;
    size_t messages = 0;
    // The generation's low 16 bits, kept in network order as res_id brings them: messages are
    // compared raw, and only the check after the dump converts them.
    std::uint16_t generation = 0;
    bool acrossCommits = false;
    bool stopped = false;
  } dump{onElement};
  dump.acrossCommits = acrossCommits;
  auto onMessage = [](const nlmsghdr* answer, void* data) -> int {
    auto* d = static_cast<Dump*>(data);
    // Every message carries the ruleset's generation: a commit between
    // two messages is an interruption, whether the kernel marks it or not.
    const auto* header = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(answer));
    if (d->messages++ == 0)
      d->generation = header->res_id;
    else if (header->res_id != d->generation && !d->acrossCommits) {
      // exchange() picks the error's cause from errno, so this makes it report "interrupted", the
      // cause the retry looks for.
      errno = EINTR;
      return MNL_CB_ERROR;
    }
    SetPtr s(nftnl_set_alloc());
    if (nftnl_set_elems_nlmsg_parse(answer, s.get()) < 0) return MNL_CB_ERROR;
    nftnl_set_elems_iter* it = nftnl_set_elems_iter_create(s.get());
    for (nftnl_set_elem* e = nftnl_set_elems_iter_next(it); e; e = nftnl_set_elems_iter_next(it)) {
      std::uint32_t length = 0;
      const void* key = nftnl_set_elem_get(e, NFTNL_SET_ELEM_KEY, &length);
      // An element due to expire is no element without a timeout.
      std::uint64_t expires = nftnl_set_elem_is_set(e, NFTNL_SET_ELEM_EXPIRATION)
                                  ? std::max<std::uint64_t>(nftnl_set_elem_get_u64(e, NFTNL_SET_ELEM_EXPIRATION), 1)
                                  : 0;
      // Counted before the handler runs: once it has seen even one element, the dump may not be
      // started over.
      ++d->delivered;
      // The key is a view into the parsed set, which is freed when this callback returns: a
      // handler must copy what it keeps.
      if (!d->onElement(std::string_view(static_cast<const char*>(key), length), expires)) {
        d->stopped = true;
        break;
      }
    }
    nftnl_set_elems_iter_destroy(it);
    // MNL_CB_STOP makes exchange() return success with the rest of the dump unread; that rest goes
    // away with this attempt's socket.
    return d->stopped ? MNL_CB_STOP : MNL_CB_OK;
  };
  for (int attempt = 1;; ++attempt) {
    // A socket of its own: a long dump holds up no other query.
    auto nl = NetlinkSocket::open();
    if (!nl) return nl.error();
    auto done = nl->exchange(nlh, seq, onMessage, &dump, acrossCommits);
    // A commit while the last message was filled is marked by no later
    // message: the generation after the dump tells of it.
    if (done && dump.messages > 0 && !acrossCommits) {
      // This goes through query() and takes lock_, which the dump itself does not hold. A dump
      // without messages brought no generation to compare, so it is not checked.
      auto after = generation();
      if (!after) return after.error();
      // Only the low half can be compared: generation 0x00012345 must match a converted res_id of
      // 0x2345.
      if ((*after & 0xffff) != ntohs(dump.generation))
        done = Error{"netlink: the ruleset changed during the dump", "interrupted"};
    }
    if (done || done.error().cause != "interrupted" || attempt == kDumpAttempts) return done;
    // A change during the dump may have moved elements past the kernel's
    // place in it (each message walks the set again, skipping as many as
    // it has given): what was handed over cannot be completed without a
    // gap or a repeat. Asked again only when nothing was.
    if (dump.delivered > 0) return done;
    // The next attempt's first message must set the generation anew; measured against the old one,
    // every retry would look interrupted. delivered is still 0 here.
    dump.messages = 0;
    seq = nextSeq();
    nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSETELEM, family, NLM_F_DUMP | NLM_F_ACK, seq);
    nftnl_set_elems_nlmsg_build_payload(nlh, namedSet(table, set).get());
  }
}

Result<bool> NetlinkNftReader::contains(std::uint8_t family, const std::string& table, const std::string& set,
                                        std::string_view key) {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t seq = nextSeq();
  // No dump flag: the kernel looks up the one key given. The acknowledgement is what ends
  // exchange(), which would otherwise go on waiting after the element's answer.
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETSETELEM, family, NLM_F_ACK, seq);
  SetPtr s = namedSet(table, set);
  nftnl_set_elem* e = nftnl_set_elem_alloc();
  nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key.data(), static_cast<std::uint32_t>(key.size()));
  // The set owns the element from here on and frees it with itself.
  nftnl_set_elem_add(s.get(), e);
  nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
  bool found = false;
  // The message is not parsed: the kernel sends an element back only when the key is there.
  auto onElement = [](const nlmsghdr*, void* data) -> int {
    *static_cast<bool*>(data) = true;
    return MNL_CB_OK;
  };
  auto done = query(nlh, seq, onElement, &found);
  if (!done) {
    // An absent key, set or table all come back as ENOENT, so false does not tell them apart.
    if (done.error().cause == "missing") return false;
    return done.error();
  }
  return found;
}

Result<std::uint32_t> NetlinkNftReader::generation() {
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  std::uint32_t seq = nextSeq();
  nlmsghdr* nlh = nftnl_nlmsg_build_hdr(buf.data(), NFT_MSG_GETGEN, AF_UNSPEC, NLM_F_ACK, seq);
  // found tells an acknowledgement that came without a generation message from a generation that
  // was read, whatever its value.
  struct Answer {
    std::uint32_t id = 0;
    bool found = false;
  } answer;
  auto onGeneration = [](const nlmsghdr* message, void* data) -> int {
    nftnl_gen* gen = nftnl_gen_alloc();
    if (nftnl_gen_nlmsg_parse(message, gen) < 0) {
      nftnl_gen_free(gen);
      return MNL_CB_ERROR;
    }
    auto* a = static_cast<Answer*>(data);
    a->id = nftnl_gen_get_u32(gen, NFTNL_GEN_ID);
    a->found = true;
    nftnl_gen_free(gen);
    return MNL_CB_OK;
  };
  // "missing" gets no special treatment here: without a generation there is no sensible empty
  // answer.
  auto done = query(nlh, seq, onGeneration, &answer);
  if (!done) return done.error();
  if (!answer.found) return Error{"netlink: no generation in the kernel's answer"};
  return answer.id;
}
