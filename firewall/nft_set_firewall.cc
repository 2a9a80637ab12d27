#include "firewall/nft_set_firewall.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include <linux/netfilter.h>

#include "firewall/nft_set_listing.h"
#include "firewall/nft_set_migration.h"
#include "util/log.h"

namespace {

constexpr const char* kTableName = kNftTableName;

Address masked(Address address, int prefix) {
  for (int bit = prefix; bit < address.bits(); ++bit)
    address.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80 >> (bit % 8)));
  address.prefix = prefix;
  return address;
}

// The bytes of an address as a set element's key: the network address.
std::string key(const Address& address) {
  return std::string(reinterpret_cast<const char*>(address.bytes.data()), static_cast<size_t>(address.bits() / 8));
}

Error setupFailure(const Error& error) {
  logger::joined({"failed to initialize nftables:", error.text});
  return Error{"error initializing nftables", kLoggedByBackEnd};
}

}  // namespace

NftSetFirewall::NftSetFirewall(Nft& nft, NftReader& reader, NftWriter& writer, NftMonitor& monitor,
                               std::string verdict, NftCommits* commits, CommitWatchMaker watchCommits)
    : nft_(nft),
      reader_(reader),
      writer_(writer),
      monitor_(monitor),
      commits_(commits),
      watchCommits_(std::move(watchCommits)),
      verdict_(std::move(verdict)),
      changes_(kChangesTogether, [this](const std::vector<const Change*>& batch) { return runTogether(batch); },
               kFollowOnTransactions) {}

std::vector<Status> NftSetFirewall::runTogether(const std::vector<const Change*>& batch) {
  if (batch.size() == 1) return {apply(batch)};
  if (auto all = apply(batch); all) return std::vector<Status>(batch.size());
  // One of them is refused: each alone, so that each gets its own answer.
  std::vector<Status> each;
  for (const Change* c : batch) each.push_back(apply({c}));
  return each;
}

std::string NftSetFirewall::flushed() const { return std::string(kNftTable) + " sets"; }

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

Status NftSetFirewall::ready(const std::set<std::string>& wanted) {
  std::lock_guard<std::mutex> hold(lock_);
  if (auto loaded = loadLocked(); !loaded) return loaded;
  // Nothing to add, and no table: nothing to make either.
  if (wanted.empty() && sets_.empty()) return {};
  // The usual case, without a copy of anything: whole when last looked,
  // every set wanted there, and no word of a change since.
  if (whole_ && std::all_of(wanted.begin(), wanted.end(), [&](const std::string& s) { return sets_.count(s) > 0; }) &&
      !monitor_.changed())
    return {};
  whole_ = false;
  if (std::any_of(sets_.begin(), sets_.end(), isUnshardedSet))
    if (auto moved = migrateLocked(); !moved) return moved;
  std::set<std::string> sets = sets_;
  const std::set<std::string> shards = shardSets();
  sets.insert(shards.begin(), shards.end());
  sets.insert(wanted.begin(), wanted.end());
  bool complete = sets == sets_;
  if (complete) {
    // A base chain or rule taken away comes back now.
    auto rules = reader_.ruleCounts(NFPROTO_INET, kTableName);
    if (!rules) return setupFailure(rules.error());
    for (const std::string& chain : chainsWithRules()) {
      auto it = rules->find(chain);
      complete = complete && it != rules->end() && it->second == rulesWanted(chain, sets);
    }
  }
  if (!complete) {
    if (sets_.empty()) logger::joined({std::string("nftables doesn't contain ") + kNftTable + ". Creating now..."});
    auto made = nft_.run(tableCommands(sets, verdict_));
    if (!made) return setupFailure(made.error());
    sets_ = std::move(sets);
  }
  whole_ = true;
  if (!probed_) probeTimeoutUpdates();
  return {};
}

// The table of the layout before shards made into the sharded one, in one
// transaction (firewall/nft_set_migration.h): no source is let through
// meanwhile, and a failure leaves the table as it was.
Status NftSetFirewall::migrateLocked() {
  // A move the kernel refused is not tried again (reading a large set
  // takes long, and every request waits meanwhile) until the ruleset has
  // changed; and, when commits are told, only once one touched the table
  // (an operator's chain that uses an old set taken away): on a host
  // whose other tables change all the time, not on every request.
  auto generation = reader_.generation();
  if (refused_ && generation) {
    if (*generation == refused_->first) return setupFailure(refused_->second);
    if (refusalWatched_) {
      auto touched = commits_->touched(refused_->first, *generation, kCommitNotificationWait);
      if (touched && !*touched) {
        refused_->first = *generation;
        return setupFailure(refused_->second);
      }
    }
  }
  std::uint32_t readAt = generation ? *generation : 0;
  auto moved = migrateToShards(reader_, writer_, sets_, verdict_, commits_, &readAt);
  if (!moved) {
    logger::joined({std::string(kNftTable) + ": addresses not moved to " + std::to_string(kShards) +
                    " sets a family, the table is as it was:", moved.error().text});
    // Still listening from the generation its last reading began at. A
    // refusal of the kernel's own (an operator's chain that uses an old
    // set) waits for a commit that touched the table; one for commits
    // elsewhere, or a failure of the socket, is tried again as soon as
    // the ruleset moves on.
    refusalWatched_ = commits_ != nullptr && moved.error().cause.empty();
    if (generation) refused_.emplace(commits_ ? readAt : *generation, moved.error());
    return setupFailure(moved.error());
  }
  refused_.reset();
  refusalWatched_ = false;
  logger::joined({std::string(kNftTable) + ": " + std::to_string(*moved) + " addresses moved to " +
                  std::to_string(kShards) + " sets a family"});
  loaded_ = false;
  return loadLocked();
}

Status NftSetFirewall::prepare() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (auto loaded = loadLocked(); !loaded) return loaded;
    if (!std::any_of(sets_.begin(), sets_.end(), isUnshardedSet)) return {};
  }
  return ready({});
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
    if (auto there = ready(wanted); !there) return there;
    // A removal from a set that is not there has nothing to do.
    std::vector<ElementChange> ops;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (const Change* c : changes)
        if (!c->removal || sets_.count(c->set)) appendOps(*c, ops);
    }
    if (ops.empty()) return {};
    auto done = writer_.apply(NFPROTO_INET, kTableName, ops);
    if (done || done.error().cause != "missing" || attempt == 2) return done;
    // Taken away since the check: read again, make again, once.
    std::lock_guard<std::mutex> hold(lock_);
    loaded_ = false;
    whole_ = false;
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
    if (prefix < 0 || isV6Set(set) != address.v6 || prefix >= address.prefix) continue;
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

// Every set's items, in transactions of at most kBulkTransactionElements
// items in all.
Status NftSetFirewall::applyInTransactions(const std::map<std::string, std::vector<Item>>& bySet, bool removal) {
  std::vector<Change> transaction;
  size_t items = 0;
  auto commit = [&]() -> Status {
    std::vector<const Change*> changes;
    for (const Change& c : transaction) changes.push_back(&c);
    Status done = changes.empty() ? Status{} : apply(changes);
    transaction.clear();
    items = 0;
    return done;
  };
  for (const auto& [set, list] : bySet) {
    for (size_t start = 0; start < list.size();) {
      size_t take = std::min(list.size() - start, kBulkTransactionElements - items);
      transaction.push_back(Change{set, removal, {list.begin() + static_cast<std::ptrdiff_t>(start),
                                                  list.begin() + static_cast<std::ptrdiff_t>(start + take)}});
      start += take;
      items += take;
      if (items == kBulkTransactionElements)
        if (auto done = commit(); !done) return done;
    }
  }
  return commit();
}

Status NftSetFirewall::addMany(const std::vector<BulkEntry>& entries) {
  auto pass = bulkPass();
  if (!pass) return pass.error();
  // An address given twice counts once, with its last timeout.
  std::unordered_map<std::string, size_t> last;
  for (size_t i = 0; i < entries.size(); ++i) last[key(entries[i].address) + setNameFor(entries[i].address)] = i;
  std::map<std::string, std::vector<Item>> bySet;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string set = setNameFor(entries[i].address);
    std::string k = key(entries[i].address);
    auto it = last.find(k + set);
    if (it == last.end()) continue;  // given before, taken already
    bySet[set].push_back({std::move(k), timeoutMs(entries[it->second].timeout)});
    last.erase(it);
  }
  return applyInTransactions(bySet, false);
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
  std::map<std::string, std::vector<std::string>> keys;
  for (const BulkEntry& entry : entries) keys[setNameFor(entry.address)].push_back(key(entry.address));
  std::map<std::string, std::vector<Item>> bySet;
  for (auto& [set, list] : keys) {
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    for (std::string& k : list) bySet[set].push_back({std::move(k), std::nullopt});
  }
  return applyInTransactions(bySet, true);
}

Status NftSetFirewall::flush() {
  // A bulk change under way ends first: the outcome is that of one order.
  std::unique_lock<std::shared_timed_mutex> alone(bulk_, std::defer_lock);
  if (!alone.try_lock_for(kFlushWaitForBulk))
    return Error{"a bulk change still under way after " + std::to_string(kFlushWaitForBulk.count()) + "s"};
  // The table made anew in one transaction: every set empty (range sets
  // come back when next needed), and no packet sees it half made.
  std::lock_guard<std::mutex> hold(lock_);
  const std::set<std::string> sets = shardSets();
  auto done = nft_.run("add table " + std::string(kNftTable) + "\ndelete table " + std::string(kNftTable) +
                       "\n" + tableCommands(sets, verdict_));
  if (!done) return done.error();
  sets_ = sets;
  loaded_ = true;
  whole_ = true;
  return {};
}

Status NftSetFirewall::list(const BlockedHandler& each) {
  if (!listings_.try_acquire_for(kListingWait))
    return Error{std::string(kListingsBusy) + " (" + std::to_string(kListingsAtOnce) + ")", kListingsBusy};
  struct Turn {
    std::counting_semaphore<kListingsAtOnce>& turns;
    ~Turn() { turns.release(); }
  } turn{listings_};
  auto names = reader_.sets(NFPROTO_INET, kTableName);
  if (!names) return names.error();
  std::unique_ptr<NftCommits> watch = watchCommits_ ? watchCommits_() : nullptr;
  return listSets(reader_, *names, each, watch.get());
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
    auto& family = counts.dropped[isV6Set(counter.set) ? 1 : 0];
    family.packets += counter.packets;
    family.bytes += counter.bytes;
  }
  return counts;
}
