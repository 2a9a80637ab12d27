#include "endpoints/address.h"

#include <array>
#include <functional>
#include <mutex>

#include "app/options.h"
#include "endpoints/ipv4_check.h"
#include "firewall/chain_setup.h"
#include "firewall/preamble.h"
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

// Operations on one address run one at a time, so a check and the append or
// delete after it cannot interleave with another request's for the same
// address. Addresses share a lock only when they hash alike.
std::mutex& addressLock(const std::array<std::uint8_t, 4>& address) {
  static std::array<std::mutex, 64> stripes;
  std::uint32_t key = (std::uint32_t{address[0]} << 24) | (std::uint32_t{address[1]} << 16) |
                      (std::uint32_t{address[2]} << 8) | address[3];
  return stripes[(key * 2654435761u) >> 26];
}

void serveAddressEndpoint(const AddressEndpoint& endpoint, HttpResponse& response,
                          const HttpRequest& request) {
  response.setHeader("Content-Type", "application/json");
  const std::string text = request.var("ipaddress");
  const std::string shown = logger::printable(text);
  logger::joined({endpoint.processing, shown});

  auto address = parseIPv4Decimal(text);
  if (!address) {
    logger::joined({shown, "is not a valid ipv4 address"});
    answerError(response, 400, "only valid ipv4 address supported");
    return;
  }
  logger::joined({shown, "is a valid ip address"});

  auto firewall = runEndpointPreamble(response, ChainAccess::shared);
  if (!firewall) return;

  // The firewall gets the address as it reads it back: 010.0.0.1 would be
  // octal to the tool, so it is written as 10.0.0.1.
  const RuleWords rule{"-s", canonicalIPv4(*address), "-d", "0/0", "-j", targetChain};
  std::lock_guard<std::mutex> hold(addressLock(*address));
  auto done = std::invoke(endpoint.operation, firewall->rules, kFilterTable, kManagedChain, rule);
  if (!done) {
    logger::joined({endpoint.failure, done.error().text});
    answerError(response, 400, endpoint.failure);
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
