#include "endpoints/bulk.h"

#include <string_view>
#include <malloc.h>
#include <vector>

#include "access/allowlist.h"
#include "address/address_text.h"
#include "endpoints/answers.h"
#include "firewall/firewall.h"
#include "util/duration.h"
#include "util/log.h"
#include "util/text.h"

namespace {

struct BulkEndpoint {
  const char* processing;
  const char* failure;
  const char* success;
  const char* done;  // per entry in the log
  bool add;
};

const BulkEndpoint kAddMany{"processing addIPAddresses", "error adding addresses", "added", "added", true};
const BulkEndpoint kRemoveMany{"processing removeIPAddresses", "error removing addresses", "removed", "removed",
                               false};

// One line's entry, or why it is refused.
Result<BulkEntry> parseLine(std::string_view line, bool add, bool sets) {
  std::vector<std::string_view> parts = blankSeparated(line);
  if (parts.size() > (add ? 2u : 1u)) return Error{add ? "more than an address and a timeout" : "more than an address"};
  std::string_view text = parts[0];
  Result<Address> address = Error{"not a valid address"};
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    if (!sets) return Error{"only valid ipv4 address supported"};
    address = parseRange(text.substr(0, slash), text.substr(slash + 1));
    if (!address && address.error().text != "host bits set") return Error{"not a valid range"};
  } else if (auto single = parseAddress(text)) {
    address = *single;
  }
  if (!address) return Error{address.error().text == "host bits set" ? "range has host bits set" : "not a valid address"};
  if (!sets && address->v6) return Error{"only valid ipv4 address supported"};
  BulkEntry entry{*address, std::nullopt};
  if (parts.size() == 2) {
    if (!sets) return Error{"timeouts need -backend nftables"};
    entry.timeout = parseDuration(parts[1]);
    if (!entry.timeout) return Error{"invalid timeout"};
  }
  return entry;
}

void serveBulk(const BulkEndpoint& endpoint, HttpResponse& response, std::string body, const std::string& peer) {
  response.setHeader("Content-Type", "application/json");
  const bool sets = firewall().takesSetsOfAddresses();
  std::vector<BulkEntry> entries;
  std::optional<LockOutGuard> guard;
  if (endpoint.add) guard.emplace(peer);
  size_t number = 0;
  for (size_t start = 0; start < body.size();) {
    size_t end = body.find('\n', start);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto words = blankSeparated(line);
    if (words.empty() || words[0][0] == '#') continue;
    auto entry = parseLine(line, endpoint.add, sets);
    if (entry && guard) {
      if (auto risk = guard->risk(entry->address))
        entry = Error{std::string(risk->callersOwn ? kCallersOwn : kAllowlisted) + " (" + risk->shown + ")"};
    }
    if (!entry) {
      const std::string why = "line " + std::to_string(number) + ": " + entry.error().text;
      logger::joined({endpoint.processing, "refused:", why + ":", logger::shown(line)});
      answerError(response, 400, why);
      return;
    }
    entries.push_back(std::move(*entry));
  }
  logger::joined({endpoint.processing, std::to_string(entries.size()), "entries"});
  if (entries.empty()) {
    answerSuccess(response, endpoint.success);
    return;
  }
  auto done = endpoint.add ? firewall().addMany(entries) : firewall().removeMany(entries);
  if (!done) {
    if (!loggedByBackEnd(done.error())) logger::joined({endpoint.failure, done.error().text});
    answerFirewallFailure(response, done.error(), endpoint.failure);
    return;
  }
  // One line per change, as for single requests.
  std::vector<std::string> lines;
  lines.reserve(entries.size());
  for (const BulkEntry& entry : entries) lines.push_back(std::string(endpoint.done) + " " + entry.address.text());
  logger::many(lines);
  answerSuccess(response, endpoint.success);
}

// The body, its entries and the log lines are gone once serveBulk returns.
// A feed of a million lines leaves tens of MiB of freed small blocks
// behind (libnftables' among them): the pages go back to the system.
void serveAndGiveBack(const BulkEndpoint& endpoint, HttpResponse& response, HttpRequest& request) {
  serveBulk(endpoint, response, std::move(request.body), request.peer);
  ::malloc_trim(0);
}

}  // namespace

void addIPAddresses(HttpResponse& response, HttpRequest& request) {
  serveAndGiveBack(kAddMany, response, request);
}

void removeIPAddresses(HttpResponse& response, HttpRequest& request) {
  serveAndGiveBack(kRemoveMany, response, request);
}
