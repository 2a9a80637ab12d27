/*
 * Blocks or unblocks one address per request. Both handlers run the same sequence with a different
 * constant record: check the query, parse the address, ask the lock-out guard and read the timeout
 * for a block, then change the firewall and answer. A step that refuses writes the response
 * itself, so its caller only has to return. The firewall's back end decides how much is accepted:
 * without sets of addresses, a request is limited to IPv4 and to blocks without a timeout.
 */
#include "endpoints/address.h"

#include "access/allowlist.h"
#include "address/address_text.h"
#include "endpoints/answers.h"
#include "endpoints/query.h"
#include "firewall/firewall.h"
#include "util/duration.h"
#include "util/log.h"

namespace {

struct AddressEndpoint {
  const char* processing;  // first log text
  const char* failure;     // log text and error answer of a failed operation
  const char* success;     // success answer
  bool add;  // an add takes ?timeout=
};

const AddressEndpoint kAdd{"processing addIPAddress", "error adding address", "added", true};
const AddressEndpoint kRemove{"processing removeIPAddress", "error removing address", "removed", false};

// The address of the request, or nullopt when it has been answered.
std::optional<Address> checkedAddress(const HttpRequest& request, const std::string& text,
                                      const std::string& shown, HttpResponse& response) {
  if (!firewall().takesSetsOfAddresses()) {
    auto address = parseAddress(text);
    if (!address || address->v6) {
      logger::joined({shown, "is not a valid ipv4 address"});
      answerError(response, 400, "only valid ipv4 address supported");
      return std::nullopt;
    }
    return address;
  }
  const std::string prefix = request.var("prefix");
  // Starts as an error so that text which parseAddress does not accept falls through to the
  // refusal below without a branch of its own.
  Result<Address> address = Error{"not an address"};
  if (!prefix.empty())
    address = parseRange(request.var("ipaddress"), prefix);
  else if (auto single = parseAddress(text))
    address = *single;
  if (!address) {
    // The match is on the error's exact words: rewording that error would turn the specific answer
    // into the general one.
    bool hostBits = address.error().text == "host bits set";
    logger::joined({shown, hostBits ? "is a range with host bits set" : "is not a valid ip address"});
    answerError(response, 400,
                hostBits ? "range has host bits set" : "only valid ipv4 or ipv6 address or range supported");
    return std::nullopt;
  }
  return unmapped(*address);
}

void serveAddressEndpoint(const AddressEndpoint& endpoint, HttpResponse& response,
                          const HttpRequest& request) {
  response.setHeader("Content-Type", "application/json");
  std::string text = request.var("ipaddress");
  if (!request.var("prefix").empty()) text += "/" + request.var("prefix");
  const std::string shown = logger::shown(text);
  logger::lead({endpoint.processing, shown});
  // A braced list cannot be an operand of ?:, so the choice is between two whole calls.
  if (!(endpoint.add ? queryTaken(request.query, {"timeout"}, endpoint.processing, response)
                     : queryTaken(request.query, {}, endpoint.processing, response)))
    return;

  auto address = checkedAddress(request, text, shown, response);
  if (!address) return;
  logger::joined({shown, "is a valid ip address"});
  if (endpoint.add) {
    // Runs before the timeout is read, so a request with both faults gets the lock-out answer. The
    // caller's own address wins over etcd, and etcd over the allowlist, in the log as in
    // lockOutAnswer.
    if (auto risk = LockOutGuard(request.peer).risk(*address)) {
      logger::joined({shown,
                      risk->callersOwn      ? "holds the caller's own address"
                      : risk->controlPlane ? "holds the fleet's etcd"
                                           : "is on the allowlist",
                      "(" + risk->shown + "); not blocking it"});
      answerError(response, 400, lockOutAnswer(risk->callersOwn, risk->controlPlane));
      return;
    }
  }

  std::optional<std::chrono::seconds> timeout;
  if (auto given = queryValue(request.query, "timeout"); given && endpoint.add) {
    // queryTaken lets every query pass with such a back end, so without this refusal ?timeout=
    // would be dropped and the block would have no end.
    if (!firewall().takesSetsOfAddresses()) {
      answerError(response, 400, "timeouts need -backend nftables");
      return;
    }
    timeout = parseDuration(*given);
    if (!timeout) {
      answerError(response, 400, "invalid timeout");
      return;
    }
  }

  // An empty `timeout` means that the request named none; one that failed to parse has already
  // been answered.
  auto done = endpoint.add ? firewall().add(*address, timeout) : firewall().remove(*address);
  if (!done) {
    if (!loggedByBackEnd(done.error())) logger::joined({endpoint.failure, done.error().text});
    answerFirewallFailure(response, done.error(), endpoint.failure);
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
