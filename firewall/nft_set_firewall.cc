#include "firewall/nft_set_firewall.h"

#include <algorithm>
#include <map>
#include <unordered_map>

#include <linux/netfilter.h>

#include "util/log.h"

namespace {

constexpr const char* kTableName = "zaruvudu";
// Before iptables' filter chains (priority 0), so that no ACCEPT there
// lets a blocked source through.
constexpr const char* kPriority = "filter - 10";
constexpr const char* kHooks[] = {"input", "forward"};

bool isV6(const std::string& set) { return set.rfind("v6", 0) == 0; }

// The prefix length of a range set ("v4_24"), or -1 for a set of single addresses.
int prefixOf(const std::string& set) {
  size_t underscore = set.find('_');
  return underscore == std::string::npos ? -1 : std::stoi(set.substr(underscore + 1));
}

Address masked(Address address, int prefix) {
  for (int bit = prefix; bit < address.bits(); ++bit)
    address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  address.prefix = prefix;
  return address;
}

// "ip saddr" or "ip6 saddr", masked for a range set.
std::string match(const std::string& set) {
  std::string field = isV6(set) ? "ip6 saddr" : "ip saddr";
  int prefix = prefixOf(set);
  if (prefix < 0) return field;
  Address mask;
  mask.v6 = isV6(set);
  for (int bit = 0; bit < prefix; ++bit) mask.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  mask.prefix = mask.bits();
  return field + " and " + mask.text();
}

// The bytes of an address as a set element's key: the network address.
std::string key(const Address& address) {
  return std::string(reinterpret_cast<const char*>(address.bytes.data()), static_cast<size_t>(address.bits() / 8));
}

// The sets this back end makes: "v4", "v6", and "v4_24" and the like.
bool isOurSet(const std::string& set) {
  if (set == "v4" || set == "v6") return true;
  if (set.size() < 4 || (set.rfind("v4_", 0) != 0 && set.rfind("v6_", 0) != 0)) return false;
  std::string digits = set.substr(3);
  if (digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0'))
    return false;
  int prefix = std::stoi(digits);
  return prefix < (isV6(set) ? 128 : 32);
}

Error setupFailure(const Error& error) {
  logger::joined({"failed to initialize nftables:", error.text});
  return Error{"error initializing nftables", kLoggedByBackEnd};
}

}  // namespace

std::string setNameFor(const Address& address) {
  std::string name = address.v6 ? "v6" : "v4";
  if (address.isRange()) name += "_" + std::to_string(address.prefix);
  return name;
}

std::optional<Address> fromSetElement(const std::string& set, std::string_view key) {
  Address address;
  address.v6 = isV6(set);
  if (key.size() != static_cast<size_t>(address.bits() / 8)) return std::nullopt;
  std::copy(key.begin(), key.end(), address.bytes.begin());
  int prefix = prefixOf(set);
  address.prefix = prefix < 0 ? address.bits() : prefix;
  return address;
}

NftSetFirewall::NftSetFirewall(Nft& nft, NftReader& reader, NftWriter& writer, NftMonitor& monitor,
                               std::string verdict)
    : nft_(nft),
      reader_(reader),
      writer_(writer),
      monitor_(monitor),
      verdict_(std::move(verdict)),
      changes_(kChangesTogether, [this](const std::vector<const Change*>& batch) { return runTogether(batch); }) {}

std::vector<Status> NftSetFirewall::runTogether(const std::vector<const Change*>& batch) {
  if (batch.size() == 1) return {apply(batch)};
  if (auto all = apply(batch); all) return std::vector<Status>(batch.size());
  // One of them is refused: each alone, so that each gets its own answer.
  std::vector<Status> each;
  for (const Change* c : batch) each.push_back(apply({c}));
  return each;
}

std::string NftSetFirewall::flushed() const { return std::string(kNftTable) + " sets"; }

// The table, its sets and base chains, and the chains' rules written anew
// as a whole: no packet sees them half made, and the sets keep their
// elements.
std::string NftSetFirewall::tableCommands(const std::set<std::string>& sets) const {
  const std::string t = kNftTable;
  std::string c = "add table " + t + "\n";
  for (const std::string& set : sets)
    c += "add set " + t + " " + set + " { type " + (isV6(set) ? "ipv6_addr" : "ipv4_addr") +
         "; flags timeout; }\n";
  for (const char* hook : kHooks) {
    c += "add chain " + t + " " + hook + " { type filter hook " + hook + " priority " + kPriority +
         "; policy accept; }\n";
    c += "flush chain " + t + " " + hook + "\n";
    for (const std::string& set : sets)
      c += "add rule " + t + " " + hook + " " + match(set) + " @" + set + " counter " + verdict_ + "\n";
  }
  return c;
}

Status NftSetFirewall::loadLocked() {
  if (loaded_) return {};
  auto names = reader_.sets(NFPROTO_INET, kTableName);
  if (!names) return setupFailure(names.error());
  sets_.clear();
  for (const std::string& name : *names)
    if (isOurSet(name)) sets_.insert(name);
  loaded_ = true;
  return {};
}

Result<std::set<std::string>> NftSetFirewall::ready(const std::set<std::string>& wanted) {
  std::lock_guard<std::mutex> hold(lock_);
  if (auto loaded = loadLocked(); !loaded) return loaded.error();
  // Nothing to add, and no table: nothing to make either.
  if (wanted.empty() && sets_.empty()) return sets_;
  std::set<std::string> sets = sets_;
  sets.insert({"v4", "v6"});
  sets.insert(wanted.begin(), wanted.end());
  bool complete = sets == sets_;
  if (complete && monitor_.changed()) {
    // A base chain or rule taken away comes back with the next request.
    auto rules = reader_.ruleCounts(NFPROTO_INET, kTableName);
    if (!rules) return setupFailure(rules.error());
    for (const char* hook : kHooks) {
      auto it = rules->find(hook);
      complete = complete && it != rules->end() && it->second == sets.size();
    }
  }
  if (!complete) {
    if (sets_.empty()) logger::joined({std::string("nftables doesn't contain ") + kNftTable + ". Creating now..."});
    auto made = nft_.run(tableCommands(sets));
    if (!made) return setupFailure(made.error());
    sets_ = std::move(sets);
  }
  if (!probed_) probeTimeoutUpdates();
  return sets_;
}

// Whether a second add of an element sets its timeout anew (or takes it
// away) in the kernel: newer kernels do, older ones keep the first. Tried
// once, on a set of its own made for the purpose and taken away after.
void NftSetFirewall::probeTimeoutUpdates() {
  probed_ = true;
  const std::string set = std::string(kNftTable) + " " + kProbeSet;
  if (!nft_.run("add set " + set + " { type ipv4_addr; flags timeout; }\nflush set " + set + "\n")) return;
  const std::string key("\xc0\x00\x02\x00", 4);  // 192.0.2.0
  auto expiresAfter = [&](std::optional<std::uint64_t> timeoutMs) -> std::optional<std::uint64_t> {
    if (!writer_.apply(NFPROTO_INET, kTableName, {{ElementChange::add, kProbeSet, key, timeoutMs}})) return std::nullopt;
    std::optional<std::uint64_t> expires;
    if (!reader_.elements(NFPROTO_INET, kTableName, kProbeSet, [&](std::string_view, std::uint64_t ms) {
          expires = ms;
          return true;
        }))
      return std::nullopt;
    return expires;
  };
  auto first = expiresAfter(100'000);
  auto longer = expiresAfter(200'000);
  auto none = expiresAfter(std::nullopt);
  auto again = expiresAfter(300'000);
  inPlace_ = first && *first > 0 && *first <= 100'000 && longer && *longer > 150'000 && none && *none == 0 &&
             again && *again > 250'000;
  (void)nft_.run("delete set " + set + "\n");
}

Status NftSetFirewall::apply(const std::vector<const Change*>& changes) {
  std::set<std::string> wanted;
  for (const Change* c : changes)
    if (!c->removal) wanted.insert(c->set);
  for (int attempt = 1;; ++attempt) {
    auto there = ready(wanted);
    if (!there) return there.error();
    // A removal from a set that is not there has nothing to do.
    std::vector<ElementChange> ops;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const Change* c : changes)
        if (!c->removal || there->count(c->set)) appendOps(*c, ops);
    }
    if (ops.empty()) return {};
    auto done = writer_.apply(NFPROTO_INET, kTableName, ops);
    if (done || done.error().cause != "missing" || attempt == 2) return done;
    // Taken away since the check: read again, make again, once.
    std::lock_guard<std::mutex> hold(lock_);
    loaded_ = false;
  }
}

Result<std::optional<Address>> NftSetFirewall::coveringRange(const Address& address) {
  std::set<std::string> sets;
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto loaded = loadLocked(); !loaded) return loaded.error();
    sets = sets_;
  }
  for (const std::string& set : sets) {
    int prefix = prefixOf(set);
    if (prefix < 0 || isV6(set) != address.v6 || prefix >= address.prefix) continue;
    Address network = masked(address, prefix);
    auto found = reader_.contains(NFPROTO_INET, kTableName, set,
                                  std::string_view(reinterpret_cast<const char*>(network.bytes.data()),
                                                   static_cast<size_t>(address.bits() / 8)));
    if (!found) return found.error();
    if (*found) return std::optional<Address>(network);
  }
  return std::optional<Address>();
}

void NftSetFirewall::appendOps(const Change& change, std::vector<ElementChange>& ops) {
  const std::string& set = change.set;
  if (change.removal) {
    // Added first, so that removing what is not there succeeds too.
    for (const Item& i : change.items) ops.push_back({ElementChange::add, set, i.key, std::nullopt});
    for (const Item& i : change.items) ops.push_back({ElementChange::remove, set, i.key, std::nullopt});
  } else if (inPlace_) {
    // One add each: the kernel sets the timeout of what is there anew.
    for (const Item& i : change.items) ops.push_back({ElementChange::add, set, i.key, i.timeoutMs});
  } else {
    // In, out, and in again with its timeout (or none): adding what is
    // blocked already sets its timeout anew.
    for (const Item& i : change.items) ops.push_back({ElementChange::add, set, i.key, std::nullopt});
    for (const Item& i : change.items) ops.push_back({ElementChange::remove, set, i.key, std::nullopt});
    for (const Item& i : change.items) ops.push_back({ElementChange::add, set, i.key, i.timeoutMs});
  }
}

namespace {
std::optional<std::uint64_t> timeoutMs(const std::optional<std::chrono::seconds>& timeout) {
  if (!timeout) return std::nullopt;
  return static_cast<std::uint64_t>(timeout->count()) * 1000;
}
}  // namespace

Status NftSetFirewall::add(const Address& address, std::optional<std::chrono::seconds> timeout) {
  const std::string set = setNameFor(address);
  return changes_.submit(Change{set, false, {{key(address), timeoutMs(timeout)}}});
}

Status NftSetFirewall::remove(const Address& address) {
  if (auto free = notInsideBlockedRange(*this, address); !free) return free;
  const std::string set = setNameFor(address);
  return changes_.submit(Change{set, true, {{key(address), std::nullopt}}});
}

Result<std::shared_lock<std::shared_timed_mutex>> NftSetFirewall::bulkPass() {
  std::shared_lock<std::shared_timed_mutex> pass(bulk_, std::defer_lock);
  if (!pass.try_lock_for(kBulkWaitForFlush)) return Error{"a flush still under way after " +
                                                          std::to_string(kBulkWaitForFlush.count()) + "s"};
  return pass;
}

Status NftSetFirewall::addMany(const std::vector<BulkEntry>& entries) {
  auto pass = bulkPass();
  if (!pass) return pass.error();
  // By set, in transactions of at most kBulkTransactionElements. An
  // address given twice counts once, with its last timeout.
  std::map<std::string, std::vector<const BulkEntry*>> bySet;
  for (const BulkEntry& entry : entries) bySet[setNameFor(entry.address)].push_back(&entry);
  for (const auto& [set, list] : bySet) {
    for (size_t start = 0; start < list.size(); start += kBulkTransactionElements) {
      size_t end = std::min(list.size(), start + kBulkTransactionElements);
      std::unordered_map<std::string, const BulkEntry*> last;
      std::vector<std::string> order;
      for (size_t i = start; i < end; ++i) {
        auto [it, fresh] = last.try_emplace(key(list[i]->address), list[i]);
        if (fresh)
          order.push_back(it->first);
        else
          it->second = list[i];
      }
      Change c{set, false, {}};
      for (const std::string& k : order) c.items.push_back({k, timeoutMs(last[k]->timeout)});
      if (auto done = apply({&c}); !done) return done;
    }
  }
  return {};
}

Status NftSetFirewall::removeMany(const std::vector<BulkEntry>& entries) {
  // "removed" must mean no longer refused: a range that still covers an
  // address refuses the removal.
  for (const BulkEntry& entry : entries)
    if (auto free = notInsideBlockedRange(*this, entry.address); !free) return free;
  return removeManyEvenIfCovered(entries);
}

Status NftSetFirewall::removeManyEvenIfCovered(const std::vector<BulkEntry>& entries) {
  auto pass = bulkPass();
  if (!pass) return pass.error();
  std::map<std::string, std::vector<std::string>> bySet;
  for (const BulkEntry& entry : entries) bySet[setNameFor(entry.address)].push_back(key(entry.address));
  for (auto& [set, list] : bySet) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (size_t start = 0; start < list.size(); start += kBulkTransactionElements) {
      Change c{set, true, {}};
      for (size_t i = start; i < std::min(list.size(), start + kBulkTransactionElements); ++i)
        c.items.push_back({list[i], std::nullopt});
      if (auto done = apply({&c}); !done) return done;
    }
  }
  return {};
}

Status NftSetFirewall::flush() {
  // A bulk change under way ends first: the outcome is that of one order.
  std::unique_lock<std::shared_timed_mutex> alone(bulk_, std::defer_lock);
  if (!alone.try_lock_for(kFlushWaitForBulk))
    return Error{"a bulk change still under way after " + std::to_string(kFlushWaitForBulk.count()) + "s"};
  // The table made anew in one transaction: every set empty (range sets
  // come back when next needed), and no packet sees it half made.
  std::lock_guard<std::mutex> hold(lock_);
  const std::set<std::string> sets{"v4", "v6"};
  auto done = nft_.run("add table " + std::string(kNftTable) + "\ndelete table " + std::string(kNftTable) +
                       "\n" + tableCommands(sets));
  if (!done) return done.error();
  sets_ = sets;
  loaded_ = true;
  return {};
}

Status NftSetFirewall::list(const BlockedHandler& each) {
  auto names = reader_.sets(NFPROTO_INET, kTableName);
  if (!names) return names.error();
  for (const std::string& set : *names) {
    if (!isOurSet(set)) continue;
    bool stopped = false;
    auto listed = reader_.elements(NFPROTO_INET, kTableName, set, [&](std::string_view key, std::uint64_t expiresMs) {
      auto address = fromSetElement(set, key);
      if (!address) return true;
      std::optional<std::chrono::seconds> left;
      if (expiresMs > 0) left = std::chrono::seconds((expiresMs + 999) / 1000);
      stopped = !each(BlockedEntry{*address, left});
      return !stopped;
    });
    if (!listed && listed.error().cause != "missing") return listed.error();
    if (stopped) break;
  }
  return {};
}

// The element count is not to be had cheaply (the kernel tells it only by
// a dump of every element); the rules' counters are one short dump.
Result<FirewallCounts> NftSetFirewall::counts() {
  auto counters = reader_.ruleCounters(NFPROTO_INET, kTableName);
  if (!counters) return counters.error();
  FirewallCounts counts;
  counts.dropped = {{"ipv4", 0, 0}, {"ipv6", 0, 0}};
  for (const auto& counter : *counters) {
    if (counter.set.empty()) continue;
    auto& family = counts.dropped[isV6(counter.set) ? 1 : 0];
    family.packets += counter.packets;
    family.bytes += counter.bytes;
  }
  return counts;
}
