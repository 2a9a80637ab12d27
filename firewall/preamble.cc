#include "firewall/preamble.h"

#include <atomic>
#include <cstdint>

#include "firewall/chain_setup.h"
#include "util/keyed_lock.h"
#include "util/log.h"

namespace {

// One key: the set-up runs alone, and a waiter gives up at a bound.
KeyedLock gSetupLock;
WorkGate gAddressWork;

void answerSetupFailure(HttpResponse& response, const Error& error) {
  logger::joined({"failed to initialize IPTables:", error.text});
  answerRuleFailure(response, error, 500, "error initializing iptables");
}

// Counts the set-ups done, so that a request that gets the set-up lock
// knows whether its listing is still the latest word.
std::atomic<std::uint64_t> gSetUps{0};

// Runs the chain set-up, one request at a time; on failure the request is
// answered and false returned.
bool setUpOrAnswer(RuleManager& rules, const ChainState& listed, std::uint64_t setUpsBefore,
                   HttpResponse& response) {
  auto alone = gSetupLock.acquire("managed chain", kSetupWaitLimit);
  if (!alone) {
    answerSetupFailure(response, Error{"chain set-up by another request still under way after " +
                                       std::to_string(kSetupWaitLimit.count()) + "s"});
    return false;
  }
  // Another request may have set the chain up since our listing: look again.
  auto ready = gSetUps.load() == setUpsBefore ? completeManagedChain(rules, listed)
                                              : initializeIPTables(rules);
  ++gSetUps;
  if (!ready) answerSetupFailure(response, ready.error());
  return ready.ok();
}

}  // namespace

void answerRuleFailure(HttpResponse& response, const Error& error, int status, const char* text) {
  if (error.cause == kXtablesLockBusy)
    answerError(response, 503, kXtablesLockBusy);
  else
    answerError(response, status, text);
}

std::optional<PreparedFirewall> runEndpointPreamble(HttpResponse& response, ChainAccess access) {
  auto rules = RuleManager::create();
  if (!rules) {
    logger::plain({rules.error().text});
    answerError(response, 500, "error with iptables");
    return std::nullopt;
  }

  WorkGate::Pass pass(gAddressWork);
  const std::uint64_t setUpsBefore = gSetUps.load();
  auto state = inspectManagedChain(*rules);
  if (!state) {
    answerSetupFailure(response, state.error());
    return std::nullopt;
  }
  if (!state->ready() && !setUpOrAnswer(*rules, *state, setUpsBefore, response)) return std::nullopt;

  if (access == ChainAccess::address) return PreparedFirewall{std::move(*rules), std::move(pass)};
  // The flush: what started before it comes first, if it ends in time.
  gAddressWork.waitForEarlier(pass.ticket(), kFlushWaitForRuns);
  return PreparedFirewall{std::move(*rules), std::nullopt};
}
