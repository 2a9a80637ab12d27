#include "firewall/managed_chain_firewall.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "firewall/chain_setup.h"
#include "firewall/preamble.h"
#include "util/keyed_lock.h"

namespace {

// Operations on one address run one at a time, so a check and the append
// or delete after it cannot interleave with another request's for the same
// address; requests for other addresses never wait for them. A request
// waits for the one before it at most as long as that one's two tool runs
// may take.
constexpr std::chrono::milliseconds kSameAddressWait = 2 * kToolRunTimeout;
KeyedLock gAddressLocks;

using RuleOperation = Status (RuleManager::*)(const std::string&, const std::string&, const RuleWords&);

Status changeRule(RuleOperation operation, const Address& address, const std::string& target) {
  auto firewall = runEndpointPreamble(ChainAccess::address);
  if (!firewall) return firewall.error();
  // The firewall gets the address as it reads it back: 010.0.0.1 would be
  // octal to the tool, so it is written as 10.0.0.1.
  const std::string canonical = address.text();
  const RuleWords rule{"-s", canonical, "-d", "0/0", "-j", target};
  auto hold = gAddressLocks.acquire(canonical, kSameAddressWait);
  if (!hold)
    return Error{"another request for " + canonical + " still under way after " +
                 std::to_string(kSameAddressWait.count() / 1000) + "s"};
  return std::invoke(operation, firewall->rules, kFilterTable, kManagedChain, rule);
}

}  // namespace

Status ManagedChainFirewall::add(const Address& address, std::optional<std::chrono::seconds>) {
  return changeRule(&RuleManager::appendUnique, address, target_);
}

Status ManagedChainFirewall::remove(const Address& address) {
  return changeRule(&RuleManager::deleteIfExists, address, target_);
}

std::string ManagedChainFirewall::flushed() const { return kManagedChain + " chain"; }

Status ManagedChainFirewall::flush() {
  auto firewall = runEndpointPreamble(ChainAccess::flush);
  if (!firewall) return firewall.error();
  return firewall->rules.createOrFlushChain(kFilterTable, kManagedChain);
}

namespace {

// An address rule as the chain's listing shows it: the source and what
// follows ("-A ZOVAZODUROV -s 192.0.2.1/32 -j REJECT": "192.0.2.1/32" and
// " -j REJECT").
struct ListedRule {
  std::string_view source, rest;
};
std::optional<ListedRule> listedRule(std::string_view line) {
  static const std::string kHead = "-A " + kManagedChain + " -s ";
  if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
  line.remove_prefix(kHead.size());
  size_t blank = std::min(line.find(' '), line.size());
  return ListedRule{line.substr(0, blank), line.substr(blank)};
}

// The address of a listed source ("192.0.2.1/32" or "192.0.2.1").
Result<Address> listedAddress(std::string_view source) {
  size_t slash = std::min(source.find('/'), source.size());
  std::string_view prefix = slash < source.size() ? source.substr(slash + 1) : "32";
  return parseRange(source.substr(0, slash), prefix);
}

// The canonical texts of the addresses the chain has a rule for with this
// target, from one listing of the chain.
Result<std::set<std::string>> rulesInChain(RuleManager& rules, const std::string& target) {
  std::set<std::string> present;
  const std::string tail = " -j " + target;
  auto listed = rules.listChain(kFilterTable, kManagedChain, [&](std::string_view line) {
    auto rule = listedRule(line);
    // The listed form of REJECT carries its default answer.
    if (!rule || (rule->rest != tail && rule->rest != tail + " --reject-with icmp-port-unreachable")) return true;
    if (auto address = listedAddress(rule->source)) present.insert(address->text());
    return true;
  });
  if (!listed) return listed.error();
  return present;
}

Status changeMany(const std::vector<BulkEntry>& entries, const std::string& target, bool add) {
  auto firewall = runEndpointPreamble(ChainAccess::address);
  if (!firewall) return firewall.error();
  auto present = rulesInChain(firewall->rules, target);
  if (!present) return present.error();
  std::string restore = "*filter\n";
  size_t changes = 0;
  for (const BulkEntry& entry : entries) {
    const std::string canonical = entry.address.text();
    // Each address once, and only what is not so already.
    bool there = present->count(canonical) > 0;
    if (there == add) continue;
    if (add)
      present->insert(canonical);
    else
      present->erase(canonical);
    restore += std::string(add ? "-A " : "-D ") + kManagedChain + " -s " + canonical + " -d 0/0 -j " + target + "\n";
    ++changes;
  }
  if (changes == 0) return {};
  return firewall->rules.restore(restore + "COMMIT\n");
}

}  // namespace

Status ManagedChainFirewall::addMany(const std::vector<BulkEntry>& entries) {
  return changeMany(entries, target_, true);
}

Status ManagedChainFirewall::removeMany(const std::vector<BulkEntry>& entries) {
  return changeMany(entries, target_, false);
}

Status ManagedChainFirewall::list(const BlockedHandler& each) {
  auto rules = RuleManager::create();
  if (!rules) return rules.error();
  auto listed = rules->listChain(kFilterTable, kManagedChain, [&](std::string_view line) {
    auto rule = listedRule(line);
    if (!rule) return true;
    auto address = listedAddress(rule->source);
    return !address || each(BlockedEntry{*address, std::nullopt});
  });
  // A chain that is not there holds nothing.
  if (!listed && listed.error().text.find("No chain/target/match by that name") == std::string::npos)
    return listed.error();
  return {};
}
