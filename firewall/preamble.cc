#include "firewall/preamble.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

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

// When an operation last listed the chain's jumps (steady clock), and
// whether one has set the chain up yet.
std::atomic<std::int64_t> gLastLook{0};
std::atomic<bool> gSetUpOnce{false};
std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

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
  gLastLook = now();
  if (!state) return setupFailure(state.error());
  if (!state->ready())
    if (auto ready = setUp(*rules, *state, setUpsBefore); !ready) return ready.error();
  gSetUpOnce = true;

  if (access == ChainAccess::address) return PreparedFirewall{std::move(*rules), std::move(pass)};
  // The flush: what started before it comes first, if it ends in time.
  gAddressWork.waitForEarlier(pass.ticket(), kFlushWaitForRuns);
  return PreparedFirewall{std::move(*rules), std::nullopt};
}

namespace {

std::mutex gWatchLogLock;
std::string gLastWatchFailure;

void noteWatch(const Status& outcome) {
  std::lock_guard<std::mutex> hold(gWatchLogLock);
  const std::string text = outcome ? "" : outcome.error().text;
  if (text == gLastWatchFailure) return;
  gLastWatchFailure = text;
  if (!text.empty()) logger::joined({"failed to keep " + kManagedChain + " first in INPUT and FORWARD:", text});
}

Status lookAtJumps() {
  auto rules = IptablesTool::create();
  if (!rules) return rules.error();
  const std::uint64_t setUpsBefore = gSetUps.load();
  auto state = inspectManagedChain(*rules);
  gLastLook = now();
  if (!state) return state.error();
  if (!state->jumpBelowOthers()) return {};
  auto alone = gSetupLock.acquire("managed chain", kSetupWaitLimit);
  if (!alone) return {};  // a set-up under way puts them first
  if (gSetUps.load() != setUpsBefore) {
    state = inspectManagedChain(*rules);
    if (!state) return state.error();
  }
  // A move that failed last time is not told of again until it works.
  bool failedBefore;
  {
    std::lock_guard<std::mutex> hold(gWatchLogLock);
    failedBefore = !gLastWatchFailure.empty();
  }
  auto moved = moveJumpsFirst(*rules, *state, failedBefore);
  ++gSetUps;
  return moved;
}

}  // namespace

void keepJumpsFirst(std::chrono::milliseconds quiet) {
  if (!gSetUpOnce) return;
  const auto since = std::chrono::steady_clock::duration(now() - gLastLook.load());
  if (since < quiet) return;
  noteWatch(lookAtJumps());
}
