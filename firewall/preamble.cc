#include "firewall/preamble.h"

#include "firewall/chain_setup.h"
#include "util/log.h"

namespace {

ChainLock gChainLock;

void answerSetupFailure(HttpResponse& response, const Error& error) {
  logger::joined({"failed to initialize IPTables:", error.text});
  answerError(response, 500, "error initializing iptables");
}

// Runs the chain set-up (the caller holds the chain alone); on failure the
// request is answered and false returned.
bool setUpOrAnswer(RuleManager& rules, HttpResponse& response) {
  auto ready = initializeIPTables(rules);
  if (!ready) answerSetupFailure(response, ready.error());
  return ready.ok();
}

}  // namespace

ChainLock::ChainLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

ChainLock::~ChainLock() { pthread_rwlock_destroy(&lock_); }

std::optional<PreparedFirewall> runEndpointPreamble(HttpResponse& response, ChainAccess access) {
  auto rules = RuleManager::create();
  if (!rules) {
    logger::plain({rules.error().text});
    answerError(response, 500, "error with iptables");
    return std::nullopt;
  }

  if (access == ChainAccess::exclusive) {
    std::unique_lock<ChainLock> hold(gChainLock);
    if (!setUpOrAnswer(*rules, response)) return std::nullopt;
    return PreparedFirewall{std::move(*rules), {}, std::move(hold)};
  }

  std::shared_lock<ChainLock> hold(gChainLock);
  auto state = inspectManagedChain(*rules);
  if (!state) {
    answerSetupFailure(response, state.error());
    return std::nullopt;
  }
  if (!state->ready()) {
    // Set-up work runs alone, and looks again: another request may have
    // done it in the meantime.
    hold.unlock();
    {
      std::unique_lock<ChainLock> alone(gChainLock);
      if (!setUpOrAnswer(*rules, response)) return std::nullopt;
    }
    hold.lock();
  }
  return PreparedFirewall{std::move(*rules), std::move(hold), {}};
}
