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

bool isMissing(const Error& error) { return error.text.find("No such file or directory") != std::string::npos; }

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

// How an address is written as an element: the network address alone.
std::string element(const Address& address) {
  Address network = address;
  network.prefix = network.bits();
  return network.text();
}

std::string elementWithTimeout(const BulkEntry& entry) {
  std::string text = element(entry.address);
  if (entry.timeout) text += " timeout " + std::to_string(entry.timeout->count()) + "s";
  return text;
}

std::string elements(const std::string& verb, const std::string& set, const std::string& list) {
  return verb + " element " + kNftTable + " " + set + " { " + list + " }\n";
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

NftSetFirewall::NftSetFirewall(Nft& nft, NftReader& reader, std::string verdict)
    : nft_(nft),
      reader_(reader),
      verdict_(std::move(verdict)),
      changes_(kChangesTogether, [this](const std::vector<const Change*>& batch) { return runTogether(batch); }) {}

std::vector<Status> NftSetFirewall::runTogether(const std::vector<const Change*>& batch) {
  if (batch.size() == 1) return {run(batch[0]->sets, batch[0]->commands)};
  std::set<std::string> sets;
  std::string commands;
  for (const Change* c : batch) {
    sets.insert(c->sets.begin(), c->sets.end());
    commands += c->commands;
  }
  if (auto all = run(sets, commands); all) return std::vector<Status>(batch.size());
  // One of them is refused: each alone, so that each gets its own answer.
  std::vector<Status> each;
  for (const Change* c : batch) each.push_back(run(c->sets, c->commands));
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
  sets_ = std::set<std::string>(names->begin(), names->end());
  loaded_ = true;
  return {};
}

Status NftSetFirewall::ready(const std::set<std::string>& wanted) {
  std::lock_guard<std::mutex> hold(lock_);
  if (auto loaded = loadLocked(); !loaded) return loaded;
  std::set<std::string> sets = sets_;
  sets.insert({"v4", "v6"});
  sets.insert(wanted.begin(), wanted.end());
  bool complete = sets == sets_;
  if (complete) {
    // Every request looks: a base chain or rule taken away comes back now.
    auto rules = reader_.ruleCounts(NFPROTO_INET, kTableName);
    if (!rules) return setupFailure(rules.error());
    for (const char* hook : kHooks) {
      auto it = rules->find(hook);
      complete = complete && it != rules->end() && it->second == sets.size();
    }
  }
  if (complete) return {};
  if (sets_.empty()) logger::joined({std::string("nftables doesn't contain ") + kNftTable + ". Creating now..."});
  auto made = nft_.run(tableCommands(sets));
  if (!made) return setupFailure(made.error());
  sets_ = std::move(sets);
  return {};
}

Status NftSetFirewall::run(const std::set<std::string>& sets, const std::string& commands) {
  if (auto r = ready(sets); !r) return r;
  auto done = nft_.run(commands);
  if (done) return {};
  if (!isMissing(done.error())) return done.error();
  // Taken away since the check: read again, make again, once.
  {
    std::lock_guard<std::mutex> hold(lock_);
    loaded_ = false;
  }
  if (auto r = ready(sets); !r) return r;
  auto again = nft_.run(commands);
  if (!again) return again.error();
  return {};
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

Status NftSetFirewall::add(const Address& address, std::optional<std::chrono::seconds> timeout) {
  const std::string set = setNameFor(address);
  const std::string plain = element(address);
  // In, out, and in again with its timeout (or none): adding what is
  // blocked already sets its timeout anew.
  return change({{set}, elements("add", set, plain) + elements("delete", set, plain) +
                            elements("add", set, elementWithTimeout({address, timeout}))});
}

Status NftSetFirewall::remove(const Address& address) {
  if (auto free = notInsideBlockedRange(*this, address); !free) return free;
  const std::string set = setNameFor(address);
  const std::string plain = element(address);
  // Added first, so that removing what is not there succeeds too.
  return change({{set}, elements("add", set, plain) + elements("delete", set, plain)});
}

Status NftSetFirewall::addMany(const std::vector<BulkEntry>& entries) {
  Status done = addInBatches(entries);
  if (entries.size() > 1) nft_.release();
  return done;
}

Status NftSetFirewall::addInBatches(const std::vector<BulkEntry>& entries) {
  // By set, in transactions of at most kBulkTransactionElements. Each
  // adds its elements with their timeouts when none of them is there;
  // else makes sure every element is there, takes them out and puts them
  // back with their new timeouts (or none), so that adding what is blocked
  // sets its timeout anew. An address given twice counts once, with its
  // last timeout.
  std::map<std::string, std::vector<const BulkEntry*>> bySet;
  for (const BulkEntry& entry : entries) bySet[setNameFor(entry.address)].push_back(&entry);
  std::set<std::string> sets;
  for (const auto& [set, list] : bySet) sets.insert(set);
  for (const auto& [set, list] : bySet) {
    for (size_t start = 0; start < list.size(); start += kBulkTransactionElements) {
      size_t end = std::min(list.size(), start + kBulkTransactionElements);
      std::unordered_map<std::string, const BulkEntry*> last;
      std::vector<std::string> order;
      for (size_t i = start; i < end; ++i) {
        auto [it, fresh] = last.try_emplace(element(list[i]->address), list[i]);
        if (fresh)
          order.push_back(it->first);
        else
          it->second = list[i];
      }
      std::string plain, timed;
      for (const std::string& e : order) {
        if (!plain.empty()) {
          plain += ", ";
          timed += ", ";
        }
        plain += e;
        timed += elementWithTimeout(*last[e]);
      }
      // Most often none of them is there yet (a first load): one statement
      // that fails, changing nothing, when one is.
      auto created = run(sets, elements("create", set, timed));
      if (created) continue;
      if (created.error().text.find("File exists") == std::string::npos) return created;
      auto done = run(sets, elements("add", set, plain) + elements("delete", set, plain) + elements("add", set, timed));
      if (!done) return done;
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
  Status done = removeInBatches(entries);
  if (entries.size() > 1) nft_.release();
  return done;
}

Status NftSetFirewall::removeInBatches(const std::vector<BulkEntry>& entries) {
  std::map<std::string, std::vector<std::string>> bySet;
  std::set<std::string> sets;
  for (const BulkEntry& entry : entries) {
    const std::string set = setNameFor(entry.address);
    sets.insert(set);
    bySet[set].push_back(element(entry.address));
  }
  for (auto& [set, list] : bySet) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (size_t start = 0; start < list.size(); start += kBulkTransactionElements) {
      std::string joined;
      for (size_t i = start; i < std::min(list.size(), start + kBulkTransactionElements); ++i)
        joined += (joined.empty() ? "" : ", ") + list[i];
      // Added first, so that removing what is not there succeeds too.
      auto done = run(sets, elements("add", set, joined) + elements("delete", set, joined));
      if (!done) return done;
    }
  }
  return {};
}

Status NftSetFirewall::flush() {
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
