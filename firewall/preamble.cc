#include "firewall/preamble.h"

#include <atomic>
#include <cstdint>

#include "firewall/chain_setup.h"
#include "firewall/firewall.h"
#include "util/keyed_lock.h"
#include "util/log.h"

namespace {

// One key: the set-up runs alone, and a waiter gives up at a bound.
KeyedLock gSetupLock;
WorkGate gAddressWork;

Error setupFailure(const Error& error) {
  logger::joined({"failed to initialize IPTables:", error.text});
  return Error{std::string(error.cause == kFirewallBusy ? kFirewallBusy
                                                             : "error initializing iptables"),
               kLoggedByBackEnd};
}

// Counts the set-ups done, so that a request that gets the set-up lock
// knows whether its listing is still the latest word.
std::atomic<std::uint64_t> gSetUps{0};

// Runs the chain set-up, one request at a time.
Status setUp(IptablesTool& rules, const ChainState& listed, std::uint64_t setUpsBefore) {
  auto alone = gSetupLock.acquire("managed chain", kSetupWaitLimit);
  if (!alone)
    return setupFailure(Error{"chain set-up by another request still under way after " +
                              std::to_string(kSetupWaitLimit.count()) + "s"});
  // Another request may have set the chain up since our listing: look again.
  auto ready = gSetUps.load() == setUpsBefore ? completeManagedChain(rules, listed)
                                              : initializeIPTables(rules);
  ++gSetUps;
  if (!ready) return setupFailure(ready.error());
  return {};
}

}  // namespace

Result<PreparedFirewall> runEndpointPreamble(ChainAccess access) {
  auto rules = IptablesTool::create();
  if (!rules) {
    logger::plain({rules.error().text});
    return Error{"error with iptables", kLoggedByBackEnd};
  }

  WorkGate::Pass pass(gAddressWork);
  const std::uint64_t setUpsBefore = gSetUps.load();
  auto state = inspectManagedChain(*rules);
  if (!state) return setupFailure(state.error());
  if (!state->ready())
    if (auto ready = setUp(*rules, *state, setUpsBefore); !ready) return ready.error();

  if (access == ChainAccess::address) return PreparedFirewall{std::move(*rules), std::move(pass)};
  // The flush: what started before it comes first, if it ends in time.
  gAddressWork.waitForEarlier(pass.ticket(), kFlushWaitForRuns);
  return PreparedFirewall{std::move(*rules), std::nullopt};
}
