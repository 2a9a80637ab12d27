#include "endpoints/address.h"

#include <chrono>
#include <functional>

#include "app/options.h"
#include "endpoints/ipv4_check.h"
#include "firewall/chain_setup.h"
#include "firewall/preamble.h"
#include "util/keyed_lock.h"
#include "util/log.h"

namespace {

struct AddressEndpoint {
  const char* processing;  // first log text
  const char* failure;     // log text and error answer of a failed operation
  const char* success;     // success answer
  Status (RuleManager::*operation)(const std::string&, const std::string&, const RuleWords&);
};

const AddressEndpoint kAdd{"processing addIPAddress", "error adding address", "added",
                           &RuleManager::appendUnique};
const AddressEndpoint kRemove{"processing removeIPAddress", "error removing address", "removed",
                              &RuleManager::deleteIfExists};

// Operations on one address run one at a time, so a check and the append
// or delete after it cannot interleave with another request's for the same
// address; requests for other addresses never wait for them. A request
// waits for the one before it at most as long as that one's two tool runs
// may take.
constexpr std::chrono::milliseconds kSameAddressWait = 2 * kToolRunTimeout;
KeyedLock gAddressLocks;

void serveAddressEndpoint(const AddressEndpoint& endpoint, HttpResponse& response,
                          const HttpRequest& request) {
  response.setHeader("Content-Type", "application/json");
  const std::string text = request.var("ipaddress");
  const std::string shown = logger::shown(text);
  logger::joined({endpoint.processing, shown});

  auto address = parseIPv4Decimal(text);
  if (!address) {
    logger::joined({shown, "is not a valid ipv4 address"});
    answerError(response, 400, "only valid ipv4 address supported");
    return;
  }
  logger::joined({shown, "is a valid ip address"});

  auto firewall = runEndpointPreamble(response, ChainAccess::address);
  if (!firewall) return;

  // The firewall gets the address as it reads it back: 010.0.0.1 would be
  // octal to the tool, so it is written as 10.0.0.1.
  const std::string canonical = canonicalIPv4(*address);
  const RuleWords rule{"-s", canonical, "-d", "0/0", "-j", targetChain};
  auto hold = gAddressLocks.acquire(canonical, kSameAddressWait);
  if (!hold) {
    logger::joined({endpoint.failure, "another request for " + canonical + " still under way after " +
                                          std::to_string(kSameAddressWait.count() / 1000) + "s"});
    answerError(response, 400, endpoint.failure);
    return;
  }
  auto done = std::invoke(endpoint.operation, firewall->rules, kFilterTable, kManagedChain, rule);
  if (!done) {
    logger::joined({endpoint.failure, done.error().text});
    answerRuleFailure(response, done.error(), 400, endpoint.failure);
    return;
  }
  answerSuccess(response, endpoint.success);
}

}  // namespace

void addIPAddress(HttpResponse& response, const HttpRequest& request) {
  serveAddressEndpoint(kAdd, response, request);
}

void removeIPAddress(HttpResponse& response, const HttpRequest& request) {
  serveAddressEndpoint(kRemove, response, request);
}
