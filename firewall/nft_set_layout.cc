/*
 * Turns addresses into set names and a list of set names into the whole table, with no state of
 * its own. The table is built twice over: as command text by tableCommands and as transaction
 * entries by putTable, and the two must stay alike, rule for rule. ready() checks a table against
 * rulesWanted and chainsWithRules, so a rule added to one builder has to be added to the other and
 * counted there too. The family and prefix length are read back from a set's name wherever they
 * are needed, so the form of the names carries meaning.
 */
#include "firewall/nft_set_layout.h"

#include <algorithm>
#include <iterator>

#include <linux/netfilter.h>

namespace {

// Before iptables' filter chains (priority 0), so that no ACCEPT there
// lets a blocked source through.
constexpr const char* kPriority = "filter - 10";

std::string shardName(bool v6, int shard) { return std::string(v6 ? "v6s" : "v4s") + std::to_string(shard); }

// A leading zero is refused, so "v4s07" does not pass for "v4s7". The limit on digits keeps the
// std::stoi calls that follow within range.
bool isNumber(std::string_view digits, size_t maxDigits) {
  return !digits.empty() && digits.size() <= maxDigits && digits.find_first_not_of("0123456789") == std::string::npos &&
         (digits.size() == 1 || digits[0] != '0');
}

// "ip saddr" or "ip6 saddr", masked for a range set.
std::string match(const std::string& set) {
  std::string field = isV6Set(set) ? "ip6 saddr" : "ip saddr";
  int prefix = prefixOf(set);
  if (prefix < 0) return field;
  Address mask;
  mask.v6 = isV6Set(set);
  // Sets the leading bits one by one: a prefix of 20 gives 255.255.240.0.
  for (int bit = 0; bit < prefix; ++bit) mask.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  mask.prefix = mask.bits();
  return field + " and " + mask.text();
}

// The rule that sends a family's sources to their shard's chain.
std::string shardJump(bool v6) {
  Address bits;
  bits.v6 = v6;
  bits.prefix = bits.bits();
  bits.bytes[bits.bits() / 8 - 1] = kShards - 1;
  std::string rule = std::string(v6 ? "ip6 saddr" : "ip saddr") + " and " + bits.text() + " vmap { ";
  for (int shard = 0; shard < kShards; ++shard) {
    bits.bytes[bits.bits() / 8 - 1] = static_cast<std::uint8_t>(shard);
    rule += (shard ? ", " : "") + bits.text() + " : jump " + shardName(v6, shard);
  }
  return rule + " }";
}

}  // namespace

bool isV6Set(const std::string& set) { return set.rfind("v6", 0) == 0; }

// "v6_48" gives 48 and "v4s7" gives -1. std::stoi throws when no digits follow the underscore, so
// a name must have a form isOurSet accepts.
int prefixOf(const std::string& set) {
  size_t underscore = set.find('_');
  return underscore == std::string::npos ? -1 : std::stoi(set.substr(underscore + 1));
}

std::string setNameFor(const Address& address) {
  if (address.isRange()) return std::string(address.v6 ? "v6_" : "v4_") + std::to_string(address.prefix);
  return shardName(address.v6, address.bytes[address.bits() / 8 - 1] & (kShards - 1));
}

std::optional<Address> fromSetElement(const std::string& set, std::string_view key) {
  Address address;
  address.v6 = isV6Set(set);
  // A key of the other family's length is refused before the copy: 4 bytes for IPv4, 16 for IPv6.
  if (key.size() != static_cast<size_t>(address.bits() / 8)) return std::nullopt;
  std::copy(key.begin(), key.end(), address.bytes.begin());
  int prefix = prefixOf(set);
  address.prefix = prefix < 0 ? address.bits() : prefix;
  return address;
}

std::set<std::string> shardSets() {
  std::set<std::string> sets;
  for (bool v6 : {false, true})
    for (int shard = 0; shard < kShards; ++shard) sets.insert(shardName(v6, shard));
  return sets;
}

bool isUnshardedSet(const std::string& set) { return set == "v4" || set == "v6"; }

bool isOurSet(const std::string& set) {
  if (isUnshardedSet(set)) return true;
  // The length check comes first, so that set[2] exists and at least one character follows it.
  if (set.size() < 4 || (set.rfind("v4", 0) != 0 && set.rfind("v6", 0) != 0)) return false;
  std::string_view rest = std::string_view(set).substr(3);
  if (set[2] == 's') return isNumber(rest, 2) && std::stoi(std::string(rest)) < kShards;
  if (set[2] != '_' || !isNumber(rest, 3)) return false;
  // A full-length prefix is a single address and belongs in a shard, so v4_31 is accepted and
  // v4_32 is not.
  return std::stoi(std::string(rest)) < (isV6Set(set) ? 128 : 32);
}

std::string tableCommands(const std::set<std::string>& sets, const std::string& verdict) {
  const std::string t = kNftTable;
  std::string c = "add table " + t + "\n";
  for (const std::string& set : sets)
    c += "add set " + t + " " + set + " { type " + (isV6Set(set) ? "ipv6_addr" : "ipv4_addr") +
         "; flags timeout; }\n";
  // Sets come before the rules that name them, and shard chains before the base chains that jump
  // to them. Each shard's rule refers to its set, so the sets given must include all of
  // shardSets().
  for (const std::string& shard : shardSets())
    c += "add chain " + t + " " + shard + "\nflush chain " + t + " " + shard + "\nadd rule " + t + " " + shard +
         " " + match(shard) + " @" + shard + " counter " + verdict + "\n";
  for (const char* hook : kNftHooks) {
    c += "add chain " + t + " " + hook + " { type filter hook " + hook + " priority " + kPriority +
         "; policy accept; }\n";
    // Adding a chain that exists keeps its rules, and adding a rule appends; without the flush a
    // second run would double them.
    c += "flush chain " + t + " " + hook + "\n";
    for (bool v6 : {false, true}) c += "add rule " + t + " " + hook + " " + shardJump(v6) + "\n";
    // A source not found in its shard returns from the jump and goes on to these range rules.
    for (const std::string& set : sets)
      if (prefixOf(set) >= 0)
        c += "add rule " + t + " " + hook + " " + match(set) + " @" + set + " counter " + verdict + "\n";
  }
  return c;
}

namespace {

// nftables' types of the keys (ipv4_addr, ipv6_addr).
constexpr std::uint32_t kIpv4Type = 7, kIpv6Type = 8;
// Where the source address is in the network header.
constexpr std::uint32_t kIpv4Source = 12, kIpv6Source = 8;
// The codes of ICMP's and ICMPv6's port unreachable, which "reject" sends.
constexpr std::uint8_t kIpv4PortUnreachable = 3, kIpv6PortUnreachable = 4;
// The name "filter" stands for priority 0 here, so this must change together with kPriority.
constexpr std::int32_t kPriorityValue = -10;  // kPriority's

std::string bytesOf(const Address& address) {
  return std::string(reinterpret_cast<const char*>(address.bytes.data()), static_cast<size_t>(address.bits() / 8));
}

// The source of a family's packets, masked for a range set, looked up in
// the set, counted, given the verdict.
NftTransaction::Rule lookupRule(const std::string& set, const std::string& verdict) {
  NftTransaction::Rule rule;
  const bool v6 = isV6Set(set);
  rule.nfproto = v6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
  rule.offset = v6 ? kIpv6Source : kIpv4Source;
  rule.length = v6 ? 16 : 4;
  int prefix = prefixOf(set);
  // A shard's lookup leaves the mask unset and compares the whole source address.
  if (prefix >= 0) {
    Address mask;
    mask.v6 = v6;
    for (int bit = 0; bit < prefix; ++bit) mask.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    rule.mask = bytesOf(mask);
  }
  rule.set = set;
  rule.counter = true;
  rule.verdict = verdict == "drop" ? NftTransaction::Rule::drop : NftTransaction::Rule::reject;
  rule.rejectCode = v6 ? kIpv6PortUnreachable : kIpv4PortUnreachable;
  return rule;
}

// shardJump's rule.
NftTransaction::Rule jumpRule(bool v6) {
  NftTransaction::Rule rule;
  rule.nfproto = v6 ? NFPROTO_IPV6 : NFPROTO_IPV4;
  rule.offset = v6 ? kIpv6Source : kIpv4Source;
  rule.length = v6 ? 16 : 4;
  rule.keyType = v6 ? kIpv6Type : kIpv4Type;
  Address bits;
  bits.v6 = v6;
  bits.bytes[bits.bits() / 8 - 1] = kShards - 1;
  rule.mask = bytesOf(bits);
  for (int shard = 0; shard < kShards; ++shard) {
    bits.bytes[bits.bits() / 8 - 1] = static_cast<std::uint8_t>(shard);
    rule.jumps.emplace_back(bytesOf(bits), shardName(v6, shard));
  }
  return rule;
}

}  // namespace

void putTable(NftTransaction& t, const std::set<std::string>& sets, const std::string& verdict) {
  t.addTable();
  for (const std::string& set : sets) t.addSet(set, isV6Set(set) ? kIpv6Type : kIpv4Type, isV6Set(set) ? 16 : 4);
  for (const std::string& shard : shardSets()) {
    t.addChain(shard);
    t.flushChain(shard);
    t.addRule(shard, lookupRule(shard, verdict));
  }
  // Paired by index with kNftHooks: input first, then forward.
  const std::uint32_t hookNumbers[] = {NF_INET_LOCAL_IN, NF_INET_FORWARD};
  for (size_t h = 0; h < std::size(kNftHooks); ++h) {
    const std::string hook = kNftHooks[h];
    t.addChain(hook, NftTransaction::Hook{"filter", hookNumbers[h], kPriorityValue});
    t.flushChain(hook);
    for (bool v6 : {false, true}) t.addRule(hook, jumpRule(v6));
    for (const std::string& set : sets)
      if (prefixOf(set) >= 0) t.addRule(hook, lookupRule(set, verdict));
  }
}

// Two jumps, one per family, and one rule per range set: with v4_24 and v6_48 in use, a base chain
// holds 4. Any other chain counts as a shard's, with its single lookup.
size_t rulesWanted(const std::string& chain, const std::set<std::string>& sets) {
  if (chain != kNftHooks[0] && chain != kNftHooks[1]) return 1;
  return 2 + static_cast<size_t>(std::count_if(sets.begin(), sets.end(),
                                               [](const std::string& set) { return prefixOf(set) >= 0; }));
}

// Shard chains bear the names of their sets, so shardSets() serves for both.
std::set<std::string> chainsWithRules() {
  std::set<std::string> chains = shardSets();
  chains.insert(kNftHooks[0]);
  chains.insert(kNftHooks[1]);
  return chains;
}
