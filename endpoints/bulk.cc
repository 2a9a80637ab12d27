#include "endpoints/bulk.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include <malloc.h>

#include "access/allowlist.h"
#include "address/address_text.h"
#include "endpoints/answers.h"
#include "endpoints/query.h"
#include "firewall/firewall.h"
#include "util/duration.h"
#include "util/log.h"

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

// The next word of a line from `at` on (runs of characters other than
// blanks and tabs), "" at its end; `at` moves past it.
std::string_view nextWord(std::string_view line, size_t& at) {
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  size_t start = at;
  while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
  return line.substr(start, at - start);
}

bool isComment(std::string_view word) { return !word.empty() && word[0] == '#'; }

// One line's entry (its first word, then what follows it), or why it is
// refused. A line holds at most an entry, a timeout (adds only) and a
// comment: the words after those are never looked at, so a line of many
// words costs no more than its bytes.
Result<BulkEntry> parseLine(std::string_view text, std::string_view rest, bool add, bool sets) {
  size_t at = 0;
  std::string_view timeout = nextWord(rest, at);
  if (isComment(timeout)) timeout = {};
  if (!timeout.empty() && !add) return Error{"more than an address"};
  if (!timeout.empty()) {
    std::string_view after = nextWord(rest, at);
    if (!after.empty() && !isComment(after)) return Error{"more than an address and a timeout"};
  }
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
  BulkEntry entry{unmapped(*address), std::nullopt};
  if (!timeout.empty()) {
    if (!sets) return Error{"timeouts need -backend nftables"};
    entry.timeout = parseDuration(timeout);
    if (!entry.timeout) return Error{"invalid timeout"};
  }
  return entry;
}

// Each address or range once, where it first stands, with the timeout of
// its last line (as the same lines sent one by one would leave it): the
// back end and the log see every change once, however often a body
// repeats it. One sort of small keys: a million entries in a few tens of
// milliseconds.
void keepEachOnce(std::vector<BulkEntry>& entries) {
  struct Keyed {
    std::uint32_t kind;  // family and prefix length
    std::uint64_t high, low;
    std::uint32_t index;
    auto tied() const { return std::tie(kind, high, low, index); }
  };
  std::vector<Keyed> keyed(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Address& a = entries[i].address;
    Keyed& k = keyed[i];
    k.kind = static_cast<std::uint32_t>(a.v6) << 8 | static_cast<std::uint32_t>(a.prefix);
    k.high = k.low = 0;
    for (int b = 0; b < 8; ++b) {
      k.high = k.high << 8 | a.bytes[b];
      k.low = k.low << 8 | a.bytes[b + 8];
    }
    k.index = static_cast<std::uint32_t>(i);
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) { return a.tied() < b.tied(); });
  std::vector<bool> kept(entries.size());
  for (size_t first = 0; first < keyed.size();) {
    size_t end = first + 1;
    while (end < keyed.size() && keyed[end].kind == keyed[first].kind && keyed[end].high == keyed[first].high &&
           keyed[end].low == keyed[first].low)
      ++end;
    kept[keyed[first].index] = true;
    entries[keyed[first].index].timeout = entries[keyed[end - 1].index].timeout;
    first = end;
  }
  size_t out = 0;
  for (size_t i = 0; i < entries.size(); ++i)
    if (kept[i]) entries[out++] = entries[i];
  entries.resize(out);
}

void serveBulk(const BulkEndpoint& endpoint, HttpResponse& response, std::string body, const std::string& peer,
               const std::string& query) {
  response.setHeader("Content-Type", "application/json");
  // Timeouts are in the body: the query takes nothing.
  if (!queryTaken(query, {}, endpoint.processing, response)) return;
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
    size_t at = 0;
    std::string_view first = nextWord(line, at);
    if (first.empty() || isComment(first)) continue;
    auto entry = parseLine(first, line.substr(at), endpoint.add, sets);
    if (entry && guard) {
      if (auto risk = guard->risk(entry->address))
        entry = Error{std::string(lockOutAnswer(risk->callersOwn, risk->controlPlane)) + " (" + risk->shown + ")"};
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
  keepEachOnce(entries);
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
  // One line per address or range changed.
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
  serveBulk(endpoint, response, std::move(request.body), request.peer, request.query);
  ::malloc_trim(0);
}

}  // namespace

void addIPAddresses(HttpResponse& response, HttpRequest& request) {
  serveAndGiveBack(kAddMany, response, request);
}

void removeIPAddresses(HttpResponse& response, HttpRequest& request) {
  serveAndGiveBack(kRemoveMany, response, request);
}
