/*
 * Turns calls that describe tables, sets, chains, rules and elements into nftables netlink
 * messages, gathered in one batch in the order of the calls. Most are written at once: a libnftnl
 * object is filled, serialised at the place the batch hands out, and freed. Elements wait per set
 * in packed byte strings until a message is full or finish() is called. Sets made here get a
 * number, so that later rules and elements can point at them before anything is committed; a set,
 * and a chain that is jumped to, must therefore come first. finish() closes the batch once, then
 * shortens the timeouts inside it on every call.
 */
#include "host/nft_transaction.h"

#include <endian.h>

#include <cstring>
#include <memory>

#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

namespace {

// Elements in one message: their list is one attribute, whose length the
// kernel reads as 16 bits (an IPv6 element with its timeout takes about
// 44 bytes).
constexpr size_t kElementsPerMessage = 512;

// Frees the elements added to the set as well, so an element needs no owner once
// nftnl_set_elem_add has taken it.
struct SetFree {
  void operator()(nftnl_set* s) const { nftnl_set_free(s); }
};
struct ChainFree {
  void operator()(nftnl_chain* c) const { nftnl_chain_free(c); }
};
struct RuleFree {
  void operator()(nftnl_rule* r) const { nftnl_rule_free(r); }
};
using SetPtr = std::unique_ptr<nftnl_set, SetFree>;

// The rule owns the expression; the pointer is only for filling it in. The kernel evaluates
// expressions in the order they were added, so the order of calls is the rule's logic.
nftnl_expr* expression(nftnl_rule* rule, const char* name) {
  nftnl_expr* e = nftnl_expr_alloc(name);
  nftnl_rule_add_expr(rule, e);
  return e;
}

}  // namespace

NftTransaction::NftTransaction(std::uint8_t family, std::string table, std::uint32_t generation)
    : family_(family), table_(std::move(table)), batch_(nextNetlinkSeq(), generation) {}

void NftTransaction::addTable() {
  nftnl_table* t = nftnl_table_alloc();
  nftnl_table_set_str(t, NFTNL_TABLE_NAME, table_.c_str());
  // NLM_F_CREATE without NLM_F_EXCL: a table already there is kept and is no error.
  batch_.put([&](char* at) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWTABLE, family_, NLM_F_CREATE, batch_.seq());
    nftnl_table_nlmsg_build_payload(nlh, t);
    return nlh;
  });
  nftnl_table_free(t);
}

void NftTransaction::addSet(const std::string& name, std::uint32_t keyType, std::uint32_t keyLength) {
  // Ids start at 1 and are shared with the maps of addRule, where 0 stands for no map.
  const std::uint32_t id = nextId_++;
  setIds_[name] = id;
  SetPtr s(nftnl_set_alloc());
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table_.c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name.c_str());
  nftnl_set_set_u32(s.get(), NFTNL_SET_ID, id);
  // Without this flag the kernel refuses elements that carry a timeout.
  nftnl_set_set_u32(s.get(), NFTNL_SET_FLAGS, NFT_SET_TIMEOUT);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_TYPE, keyType);
  nftnl_set_set_u32(s.get(), NFTNL_SET_KEY_LEN, keyLength);
  batch_.put([&](char* at) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWSET, family_, NLM_F_CREATE, batch_.seq());
    nftnl_set_nlmsg_build_payload(nlh, s.get());
    return nlh;
  });
}

// The kernel refuses to delete a set that a rule still uses, so the rules looking it up have to be
// flushed earlier in the batch.
void NftTransaction::deleteSet(const std::string& name) {
  SetPtr s(nftnl_set_alloc());
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table_.c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, name.c_str());
  batch_.put([&](char* at) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_DELSET, family_, 0, batch_.seq());
    nftnl_set_nlmsg_build_payload(nlh, s.get());
    return nlh;
  });
}

void NftTransaction::addChain(const std::string& name, const std::optional<Hook>& hook) {
  std::unique_ptr<nftnl_chain, ChainFree> c(nftnl_chain_alloc());
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_.c_str());
  nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, name.c_str());
  // Without a hook it is a regular chain, which sees packets only through a jump from another one.
  if (hook) {
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, hook->type.c_str());
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, hook->number);
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, hook->priority);
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_ACCEPT);
  }
  batch_.put([&](char* at) {
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWCHAIN, family_, NLM_F_CREATE, batch_.seq());
    nftnl_chain_nlmsg_build_payload(nlh, c.get());
    return nlh;
  });
}

void NftTransaction::flushChain(const std::string& name) {
  std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table_.c_str());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, name.c_str());
  batch_.put([&](char* at) {
    // Names a chain but no rule handle, which makes the kernel delete all the chain's rules and
    // keep the chain itself.
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_DELRULE, family_, 0, batch_.seq());
    nftnl_rule_nlmsg_build_payload(nlh, r.get());
    return nlh;
  });
}

// Puts one message for a set lookup, or three for a map: the map, its elements, then the rule. The
// expressions pass the packet's field along in register 1, and a failed compare or lookup ends the
// rule, so what follows the lookup sees only packets that matched.
void NftTransaction::addRule(const std::string& chain, const Rule& rule) {
  std::uint32_t mapId = 0;
  if (!rule.jumps.empty()) {
    // The map is the rule's own: anonymous, constant, named by the kernel.
    mapId = nextId_++;
    SetPtr map(nftnl_set_alloc());
    nftnl_set_set_str(map.get(), NFTNL_SET_TABLE, table_.c_str());
    nftnl_set_set_str(map.get(), NFTNL_SET_NAME, "__map%d");
    // The name is only a template the kernel fills in, so the rule below finds its map by this id.
    nftnl_set_set_u32(map.get(), NFTNL_SET_ID, mapId);
    nftnl_set_set_u32(map.get(), NFTNL_SET_FLAGS, NFT_SET_ANONYMOUS | NFT_SET_CONSTANT | NFT_SET_MAP);
    nftnl_set_set_u32(map.get(), NFTNL_SET_KEY_TYPE, rule.keyType);
    nftnl_set_set_u32(map.get(), NFTNL_SET_KEY_LEN, rule.length);
    nftnl_set_set_u32(map.get(), NFTNL_SET_DATA_TYPE, NFT_DATA_VERDICT);
    nftnl_set_set_u32(map.get(), NFTNL_SET_DESC_SIZE, static_cast<std::uint32_t>(rule.jumps.size()));
    batch_.put([&](char* at) {
      nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWSET, family_, NLM_F_CREATE, batch_.seq());
      nftnl_set_nlmsg_build_payload(nlh, map.get());
      return nlh;
    });
    for (const auto& [key, target] : rule.jumps) {
      nftnl_set_elem* e = nftnl_set_elem_alloc();
      nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, key.data(), static_cast<std::uint32_t>(key.size()));
      // NFT_JUMP is negative (-3); the cast keeps its bits for the unsigned attribute. The target
      // chain must already exist or have been added earlier in the batch.
      nftnl_set_elem_set_u32(e, NFTNL_SET_ELEM_VERDICT, static_cast<std::uint32_t>(NFT_JUMP));
      nftnl_set_elem_set_str(e, NFTNL_SET_ELEM_CHAIN, target.c_str());
      nftnl_set_elem_add(map.get(), e);
    }
    // Has to go before the rule: once a rule is bound to a constant set, the kernel takes no more
    // elements for it.
    batch_.put([&](char* at) {
      nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWSETELEM, family_, NLM_F_CREATE, batch_.seq());
      nftnl_set_elems_nlmsg_build_payload(nlh, map.get());
      return nlh;
    });
  }
  std::unique_ptr<nftnl_rule, RuleFree> r(nftnl_rule_alloc());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table_.c_str());
  nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, chain.c_str());
  // The family is tested before the header is read, because an offset means different fields in
  // each: the source address starts at byte 12 in IPv4 and at byte 8 in IPv6.
  nftnl_expr* e = expression(r.get(), "meta");
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, NFT_META_NFPROTO);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  e = expression(r.get(), "cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, NFT_CMP_EQ);
  nftnl_expr_set_u8(e, NFTNL_EXPR_CMP_DATA, rule.nfproto);
  e = expression(r.get(), "payload");
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, NFT_PAYLOAD_NETWORK_HEADER);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, rule.offset);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, rule.length);
  // The kernel computes (field & mask) ^ xor, so a xor of zeros leaves the plain masked value:
  // 0x4d under 0xf0 gives 0x40. Keys in the set must be masked alike to be found.
  if (!rule.mask.empty()) {
    const std::string zeros(rule.mask.size(), '\0');
    e = expression(r.get(), "bitwise");
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
    nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, static_cast<std::uint32_t>(rule.mask.size()));
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, rule.mask.data(), static_cast<std::uint32_t>(rule.mask.size()));
    nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zeros.data(), static_cast<std::uint32_t>(zeros.size()));
  }
  e = expression(r.get(), "lookup");
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
  if (mapId != 0) {
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, "__map%d");
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, mapId);
    nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_DREG, NFT_REG_VERDICT);
  } else {
    nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, rule.set.c_str());
    // A set not made in this transaction has no id here and is found by its name alone.
    if (auto id = setIds_.find(rule.set); id != setIds_.end())
      nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, id->second);
  }
  // Placed after the lookup, so that packets not found in the set are not counted.
  if (rule.counter) expression(r.get(), "counter");
  if (rule.verdict == Rule::drop) {
    e = expression(r.get(), "immediate");
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
    nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, NF_DROP);
  } else if (rule.verdict == Rule::reject) {
    e = expression(r.get(), "reject");
    nftnl_expr_set_u32(e, NFTNL_EXPR_REJECT_TYPE, NFT_REJECT_ICMP_UNREACH);
    nftnl_expr_set_u8(e, NFTNL_EXPR_REJECT_CODE, rule.rejectCode);
  }
  batch_.put([&](char* at) {
    // NLM_F_APPEND puts the rule at the chain's end, so rules run in the order they were added;
    // without it each would go to the front.
    nlmsghdr* nlh =
        nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWRULE, family_, NLM_F_CREATE | NLM_F_APPEND, batch_.seq());
    nftnl_rule_nlmsg_build_payload(nlh, r.get());
    return nlh;
  });
}

// Packs the element into the set's pending string; a 4-byte key takes 1 + 4 + 8 = 13 bytes. The
// length is a single byte, so a key can have at most 255.
void NftTransaction::addElement(const std::string& set, std::string_view key, std::uint64_t timeoutMs) {
  auto it = pending_.find(set);
  if (it == pending_.end()) it = pending_.emplace(set, std::string()).first;
  std::string& pending = it->second;
  pending.push_back(static_cast<char>(key.size()));
  pending.append(key);
  // countDown() later takes off all the time since countedFrom_, so the part already past is added
  // first. With countedFrom_ 3000 ms ago, 10000 is stored as 13000; a finish() 2000 ms later takes
  // off 5000 and leaves 8000. 0 stays 0, or an element without a timeout would get one.
  if (timeoutMs != 0)
    timeoutMs += static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - countedFrom_).count());
  pending.append(reinterpret_cast<const char*>(&timeoutMs), sizeof timeoutMs);
  ++elements_;
  if (++pendingCount_[set] == kElementsPerMessage) flushElements(set, pending);
}

void NftTransaction::flushElements(const std::string& set, std::string& pending) {
  // addElement tests for equality with the limit, so the count must restart for the next message
  // to be cut in time.
  pendingCount_[set] = 0;
  // Happens in finish() when the last element added had just filled a message.
  if (pending.empty()) return;
  SetPtr s(nftnl_set_alloc());
  nftnl_set_set_str(s.get(), NFTNL_SET_TABLE, table_.c_str());
  nftnl_set_set_str(s.get(), NFTNL_SET_NAME, set.c_str());
  if (auto id = setIds_.find(set); id != setIds_.end()) nftnl_set_set_u32(s.get(), NFTNL_SET_ID, id->second);
  for (size_t at = 0; at < pending.size();) {
    // Through an unsigned type, as a plain char may be signed and would read a length of 200 as
    // -56.
    const auto length = static_cast<std::uint8_t>(pending[at]);
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, pending.data() + at + 1, length);
    std::uint64_t timeoutMs = 0;
    // Copied out, since the packed records leave the timeout unaligned.
    std::memcpy(&timeoutMs, pending.data() + at + 1 + length, sizeof timeoutMs);
    if (timeoutMs != 0) nftnl_set_elem_set_u64(e, NFTNL_SET_ELEM_TIMEOUT, timeoutMs);
    nftnl_set_elem_add(s.get(), e);
    at += 1 + length + sizeof timeoutMs;
  }
  pending.clear();
  batch_.put([&](char* at) {
    // Without NLM_F_EXCL: an element there already is no error.
    nlmsghdr* nlh = nftnl_nlmsg_build_hdr(at, NFT_MSG_NEWSETELEM, family_, NLM_F_CREATE, batch_.seq());
    nftnl_set_elems_nlmsg_build_payload(nlh, s.get());
    return nlh;
  });
}

const NetlinkBatch& NftTransaction::finish() {
  if (!finished_) {
    // Leftover elements must be put before the batch's end message, and before countDown(), which
    // only reaches timeouts already in messages.
    for (auto& [set, pending] : pending_) flushElements(set, pending);
    pending_.clear();
    batch_.end();
    finished_ = true;
  }
  countDown();
  return batch_;
}

// Every element's timeout in the batch made shorter by the time since
// countedFrom_, which becomes now.
void NftTransaction::countDown() {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                             countedFrom_);
  // Moved on by the whole milliseconds taken off, not set to the present: after 1.7 ms it advances
  // 1 ms, and the other 0.7 counts next time.
  countedFrom_ += elapsed;
  const auto past = static_cast<std::uint64_t>(elapsed.count());
  if (past == 0) return;
  constexpr std::uint16_t kElementsMessage = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM;
  // Each attribute from `first` to `end`.
  auto eachAttribute = [](void* first, const void* end, auto each) {
    // The remaining length is signed because stepping over the last attribute's padding can pass
    // the end.
    for (auto* attr = static_cast<nlattr*>(first);
         mnl_attr_ok(attr, static_cast<int>(static_cast<const char*>(end) - reinterpret_cast<char*>(attr)));
         attr = mnl_attr_next(attr))
      each(attr);
  };
  // An attribute's length includes its own header, so the nest's end is counted from its start,
  // not from its payload.
  auto nested = [&](nlattr* nest, auto each) {
    eachAttribute(mnl_attr_get_payload(nest), reinterpret_cast<char*>(nest) + mnl_attr_get_len(nest), each);
  };
  batch_.forEachMessage([&](nlmsghdr* nlh) {
    // The elements of a rule's map pass this test too, but have no timeout attribute and stay as
    // they are.
    if (nlh->nlmsg_type != kElementsMessage) return;
    eachAttribute(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)), mnl_nlmsg_get_payload_tail(nlh),
                  [&](nlattr* list) {
                    if (mnl_attr_get_type(list) != NFTA_SET_ELEM_LIST_ELEMENTS) return;
                    nested(list, [&](nlattr* element) {
                      nested(element, [&](nlattr* field) {
                        if (mnl_attr_get_type(field) != NFTA_SET_ELEM_TIMEOUT) return;
                        std::uint64_t ms = be64toh(mnl_attr_get_u64(field));
                        // With 3000 ms past, 10000 becomes 7000, while 3005 and 2000 both become
                        // 10. The first comparison keeps the unsigned subtraction from wrapping
                        // around.
                        ms = ms > past && ms - past >= kLeastTimeoutMs ? ms - past : kLeastTimeoutMs;
                        ms = htobe64(ms);
                        // Overwritten in place with the same size, so no length in the message
                        // changes; copied bytewise because attributes are aligned to 4 bytes only.
                        std::memcpy(mnl_attr_get_payload(field), &ms, sizeof ms);
                      });
                    });
                  });
  });
}
