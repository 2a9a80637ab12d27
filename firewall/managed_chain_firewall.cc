#include "firewall/managed_chain_firewall.h"

#include <functional>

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
