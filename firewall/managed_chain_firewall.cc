#include "firewall/managed_chain_firewall.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "firewall/chain_setup.h"
#include "firewall/preamble.h"
#include "host/iptables_tool.h"
#include "util/key_set_lock.h"

// The tool's errors reach endpoints as they are: its cause for a held
// xtables lock is the seam's cause for a busy firewall.
static_assert(kXtablesLockBusy == kFirewallBusy);

namespace {

// Operations on one address run one at a time, so a check and the append
// or delete after it cannot interleave with another request's for the same
// address; requests for other addresses never wait for them. A bulk change
// holds every address of its body for its listing of the chain and the
// restore run that follows, so no other request changes one of them in
// between; bulk changes run one at a time. A request waits for the one
// before it at most as long as that one's two tool runs may take; a bulk
// change waits for the one before it (a listing and a restore, twice for
// a removal, up to kAddTries times for an add a flush overtook) and for
// the single requests under way.
constexpr int kAddTries = 3;
constexpr std::chrono::milliseconds kSameAddressWait = 2 * kToolRunTimeout;
constexpr std::chrono::milliseconds kBulkWait = 2 * kAddTries * kToolRunTimeout + kSameAddressWait;
KeySetLock<std::uint32_t> gAddressLocks;

// The lock's key for an IPv4 address.
std::uint32_t keyOf(const Address& address) {
  return std::uint32_t{address.bytes[0]} << 24 | std::uint32_t{address.bytes[1]} << 16 |
         std::uint32_t{address.bytes[2]} << 8 | address.bytes[3];
}

std::string seconds(std::chrono::milliseconds wait) { return std::to_string(wait.count() / 1000) + "s"; }

// An address rule as the chain's listing shows it: the source and what
// follows ("-A ZOVAZODUROV -s 192.0.2.1/32 -j REJECT": "192.0.2.1/32" and
// " -j REJECT").
struct ListedRule {
  std::string_view source, rest;
};
std::optional<ListedRule> listedRule(std::string_view line) {
  static const std::string kHead = "-A " + kManagedChain + " -s ";
  if (line.substr(0, kHead.size()) != kHead) return std::nullopt;
  line.remove_prefix(kHead.size());
  size_t blank = std::min(line.find(' '), line.size());
  return ListedRule{line.substr(0, blank), line.substr(blank)};
}

// The address of a listed source ("192.0.2.1/32" or "192.0.2.1").
Result<Address> listedAddress(std::string_view source) {
  size_t slash = std::min(source.find('/'), source.size());
  std::string_view prefix = slash < source.size() ? source.substr(slash + 1) : "32";
  return parseRange(source.substr(0, slash), prefix);
}


// The rules the chain's listing shows for the address, with any target,
// as words after "-A CHAIN".
Result<std::vector<RuleWords>> rulesFor(IptablesTool& rules, const std::string& canonical) {
  std::vector<RuleWords> found;
  auto listed = rules.listChain(kFilterTable, kManagedChain, [&](std::string_view line) {
    auto rule = listedRule(line);
    if (!rule) return true;
    auto address = listedAddress(rule->source);
    if (!address || address->isRange() || address->text() != canonical) return true;
    RuleWords words{"-s", std::string(rule->source)};
    for (size_t start = 0; start < rule->rest.size();) {
      size_t blank = std::min(rule->rest.find(' ', start), rule->rest.size());
      if (blank > start) words.emplace_back(rule->rest.substr(start, blank - start));
      start = blank + 1;
    }
    found.push_back(std::move(words));
    return true;
  });
  if (!listed) return listed.error();
  return found;
}

// Deletes a rule; one that another program took out first (a flush, an
// operator) is gone as asked.
Status deleteIfThere(IptablesTool& rules, const RuleWords& rule) {
  auto deleted = rules.deleteRule(kFilterTable, kManagedChain, rule);
  if (deleted) return deleted;
  auto present = rules.exists(kFilterTable, kManagedChain, rule);
  if (present && !*present) return {};
  return deleted;
}

// Takes out the address's rule; when there is none with this target, the
// ones a run with another target added (found by one listing).
Status removeEveryRule(IptablesTool& rules, const RuleWords& rule, const std::string& canonical) {
  auto present = rules.exists(kFilterTable, kManagedChain, rule);
  if (!present) return present.error();
  if (*present) return deleteIfThere(rules, rule);
  auto others = rulesFor(rules, canonical);
  if (!others) return others.error();
  for (const RuleWords& other : *others)
    if (auto deleted = deleteIfThere(rules, other); !deleted) return deleted;
  return {};
}

Status changeRule(bool add, const Address& address, const std::string& target) {
  auto firewall = runEndpointPreamble(ChainAccess::address);
  if (!firewall) return firewall.error();
  // The firewall gets the address as it reads it back: 010.0.0.1 would be
  // octal to the tool, so it is written as 10.0.0.1.
  const std::string canonical = address.text();
  const RuleWords rule{"-s", canonical, "-d", "0/0", "-j", target};
  auto hold = gAddressLocks.acquire(keyOf(address), kSameAddressWait);
  if (!hold) return Error{"another request for " + canonical + " still under way after " + seconds(kSameAddressWait)};
  if (add) return firewall->rules.appendUnique(kFilterTable, kManagedChain, rule);
  return removeEveryRule(firewall->rules, rule, canonical);
}

}  // namespace

Status ManagedChainFirewall::add(const Address& address, std::optional<std::chrono::seconds>) {
  return changeRule(true, address, target_);
}

Status ManagedChainFirewall::remove(const Address& address) {
  return changeRule(false, address, target_);
}

std::string ManagedChainFirewall::flushed() const { return kManagedChain + " chain"; }

namespace {

// The flushes begun and ended, so that a bulk change can tell whether one
// ran between its listing of the chain and its restore (a flush waits for
// earlier work only so long).
std::atomic<std::uint64_t> gFlushesBegun{0};
std::atomic<std::uint64_t> gFlushesEnded{0};

}  // namespace

Status ManagedChainFirewall::flush() {
  auto firewall = runEndpointPreamble(ChainAccess::flush);
  if (!firewall) return firewall.error();
  ++gFlushesBegun;
  auto flushed = firewall->rules.createOrFlushChain(kFilterTable, kManagedChain);
  ++gFlushesEnded;
  return flushed;
}

namespace {

// What one listing of the chain says of its address rules.
struct ChainRules {
  // The canonical texts of the addresses with a rule of this target.
  std::set<std::string> withTarget;
  // For a removal: every single address's rules, any target, as listed
  // after "-A CHAIN ".
  std::map<std::string, std::vector<std::string>> every;
};

Result<ChainRules> rulesInChain(IptablesTool& rules, const std::string& target, bool everyTarget) {
  ChainRules found;
  const std::string tail = " -j " + target;
  const std::string head = "-A " + kManagedChain + " ";
  auto listed = rules.listChain(kFilterTable, kManagedChain, [&](std::string_view line) {
    auto rule = listedRule(line);
    if (!rule) return true;
    auto address = listedAddress(rule->source);
    if (!address) return true;
    if (everyTarget && !address->isRange()) found.every[address->text()].emplace_back(line.substr(head.size()));
    // The listed form of REJECT carries its default answer.
    if (rule->rest == tail || rule->rest == tail + " --reject-with icmp-port-unreachable")
      found.withTarget.insert(address->text());
    return true;
  });
  if (!listed) return listed.error();
  return found;
}

// The restore input that makes the chain hold the entries (add) or none
// of them (remove), given what one listing shows; "" when nothing is to
// change.
Result<std::string> plannedChange(IptablesTool& rules, const std::vector<BulkEntry>& entries,
                                  const std::string& target, bool add) {
  auto chain = rulesInChain(rules, target, !add);
  if (!chain) return chain.error();
  std::string restore;
  for (const BulkEntry& entry : entries) {
    const std::string canonical = entry.address.text();
    // Each address once, and only what is not so already.
    if (add) {
      if (!chain->withTarget.insert(canonical).second) continue;
      restore += "-A " + kManagedChain + " -s " + canonical + " -d 0/0 -j " + target + "\n";
      continue;
    }
    // A removal takes out the address's rules of every target.
    auto rulesOfAddress = chain->every.find(canonical);
    if (rulesOfAddress == chain->every.end()) continue;
    for (const std::string& listed : rulesOfAddress->second) restore += "-D " + kManagedChain + " " + listed + "\n";
    chain->every.erase(rulesOfAddress);
  }
  if (restore.empty()) return restore;
  return "*filter\n" + restore + "COMMIT\n";
}

// A bulk add leaves out what its listing shows there already; a flush that
// ran between the listing and the restore took those out, and the add
// would answer for addresses left unblocked. So such an add lists again
// and adds what is missing, as if the flush had come first; a few times
// at most (kAddTries), then it fails.

Status addMissing(IptablesTool& rules, const std::vector<BulkEntry>& entries, const std::string& target) {
  for (int tries = 0; tries < kAddTries; ++tries) {
    const std::uint64_t endedBefore = gFlushesEnded.load();
    auto planned = plannedChange(rules, entries, target, true);
    if (!planned) return planned.error();
    if (!planned->empty())
      if (auto done = rules.restore(*planned); !done) return done;
    // Every flush begun by now had ended before the listing: none came between.
    if (gFlushesBegun.load() == endedBefore) return {};
  }
  return Error{"the chain was flushed during the change, " + std::to_string(kAddTries) + " times"};
}

Status changeMany(const std::vector<BulkEntry>& entries, const std::string& target, bool add) {
  auto firewall = runEndpointPreamble(ChainAccess::address);
  if (!firewall) return firewall.error();
  std::vector<std::uint32_t> keys;
  keys.reserve(entries.size());
  for (const BulkEntry& entry : entries) keys.push_back(keyOf(entry.address));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  auto hold = gAddressLocks.acquireAll(keys, kBulkWait);
  if (!hold) return Error{"other requests for these addresses still under way after " + seconds(kBulkWait)};
  if (add) return addMissing(firewall->rules, entries, target);
  auto planned = plannedChange(firewall->rules, entries, target, add);
  if (!planned) return planned.error();
  if (planned->empty()) return {};
  auto done = firewall->rules.restore(*planned);
  if (done) return done;
  // A restore run changes all or nothing, and fails whole when one of its
  // rules is gone: another program (a flush, an operator) may have taken
  // it out since the listing. Gone is what a removal wants: list again
  // and take out what is still there, once.
  auto again = plannedChange(firewall->rules, entries, target, add);
  if (!again) return again.error();
  if (again->empty()) return {};
  if (*again == *planned) return done;  // nothing else took a rule out: the failure stands
  return firewall->rules.restore(*again);
}

}  // namespace

Status ManagedChainFirewall::addMany(const std::vector<BulkEntry>& entries) {
  return changeMany(entries, target_, true);
}

Status ManagedChainFirewall::removeMany(const std::vector<BulkEntry>& entries) {
  return changeMany(entries, target_, false);
}

namespace {

// The managed chain's listing; a chain that is not there holds nothing.
// The tool's words for a missing chain differ from one build to another
// (iptables-nft 1.8.9 calls it "incompatible", as it does a chain it cannot
// read), so unless they are the usual ones, the table's own list of chains
// decides.
Status listManagedChain(IptablesTool& rules, const LineHandler& onLine) {
  auto listed = rules.listChain(kFilterTable, kManagedChain, onLine);
  if (listed || listed.error().text.find("No chain/target/match by that name") != std::string::npos) return {};
  auto state = inspectManagedChain(rules);
  if (state && !contains(state->chains, kManagedChain)) return {};
  return listed;
}

}  // namespace

Status ManagedChainFirewall::list(const BlockedHandler& each) {
  auto rules = IptablesTool::create();
  if (!rules) return rules.error();
  return listManagedChain(*rules, [&](std::string_view line) {
    auto rule = listedRule(line);
    if (!rule) return true;
    auto address = listedAddress(rule->source);
    return !address || each(BlockedEntry{*address, std::nullopt});
  });
}

// One listing of the chain: its address rules.
Result<FirewallCounts> ManagedChainFirewall::counts() {
  auto rules = IptablesTool::create();
  if (!rules) return rules.error();
  FirewallCounts counts;
  size_t blocked = 0;
  auto listed = listManagedChain(*rules, [&](std::string_view line) {
    if (listedRule(line)) ++blocked;
    return true;
  });
  if (!listed) return listed.error();
  counts.blocked = blocked;
  return counts;
}
