#include "firewall/managed_chain_firewall.h"

#include <functional>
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

// The canonical texts of the addresses the chain has a rule for with this
// target, from one listing of the chain.
Result<std::set<std::string>> rulesInChain(RuleManager& rules, const std::string& target) {
  std::set<std::string> present;
  const std::string tail = " -j " + target;
  auto listed = rules.listChain(kFilterTable, kManagedChain, [&](std::string_view line) {
    // "-A ZOVAZODUROV -s 192.0.2.1/32 -j REJECT"
    static constexpr std::string_view kHead = "-A ZOVAZODUROV -s ";
    if (line.substr(0, kHead.size()) != kHead) return true;
    std::string_view rest = line.substr(kHead.size());
    size_t blank = rest.find(' ');
    std::string_view source = rest.substr(0, blank);
    std::string_view after = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
    // The listed form of REJECT carries its default answer.
    if (after != tail && after != tail + " --reject-with icmp-port-unreachable") return true;
    if (source.size() > 3 && source.substr(source.size() - 3) == "/32") source.remove_suffix(3);
    present.emplace(source);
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
  bool chainMissing = false;
  auto listed = rules->listChain(kFilterTable, kManagedChain, [&](std::string_view line) {
    static constexpr std::string_view kHead = "-A ZOVAZODUROV -s ";
    if (line.substr(0, kHead.size()) != kHead) return true;
    std::string_view source = line.substr(kHead.size());
    source = source.substr(0, source.find(' '));
    std::string_view prefix;
    if (size_t slash = source.find('/'); slash != std::string_view::npos) {
      prefix = source.substr(slash + 1);
      source = source.substr(0, slash);
    }
    auto address = prefix.empty() || prefix == "32" ? parseRange(source, "32") : parseRange(source, prefix);
    if (!address) return true;  // not one of ours
    return each(BlockedEntry{*address, std::nullopt});
  });
  if (!listed) {
    // A chain that is not there holds nothing.
    chainMissing = listed.error().text.find("No chain/target/match by that name") != std::string::npos;
    if (!chainMissing) return listed.error();
  }
  return {};
}
