// The full read: every key under the prefix, read from etcd a page at a
// time at one revision, and this host's firewall made to match it.
#include <chrono>
#include <map>
#include <set>

#include "fleet/fleet_pauses.h"
#include "fleet/fleet_sync.h"
#include "util/log.h"
#include "util/text.h"

using fleet_pauses::jittered;
using fleet_pauses::kFirstBackoff;

namespace {

// How many keys a resynchronisation reads at a time.
constexpr std::int64_t kPageKeys = 10'000;
// How often a page of a full read is tried again before the read starts
// over.
constexpr int kPageRetries = 3;
// How far an entry's expiry here may be from etcd's before it is set
// anew: times are told in whole seconds, and a change takes a moment to
// reach the firewall.
constexpr std::chrono::seconds kExpiryTolerance{5};

}  // namespace

Result<std::int64_t> FleetSync::forEachBlocked(const std::function<bool(const BulkEntry&)>& each) const {
  // What this host blocks: an entry it does not apply (it would lock the
  // host out) is not listed.
  const auto guard = guardEntries();
  std::int64_t revision = 0;
  std::string from;
  while (true) {
    auto page = etcd_.range(blocked_, from, kPageKeys, revision);
    if (!page) return page.error();
    if (revision == 0) revision = page->revision;
    for (const EtcdKeyValue& kv : page->kvs) {
      Decision decision = keys_.decide(kv.key, kv.value, guard);
      if (!decision.entry) continue;
      if (!each(*decision.entry)) return revision;
    }
    if (!page->more || page->kvs.empty()) return revision;
    from = page->kvs.back().key + std::string(1, '\0');
  }
}

Result<std::int64_t> FleetSync::resync() {
  historyDoubted_ = false;
  // What etcd holds, as of one revision; what this host skips of it is
  // known afresh.
  const auto guard = guardEntries();
  std::map<std::string, BulkEntry> wanted;
  std::map<std::string, std::string> wantedKeys;  // address text -> key
  // When each entry that ends is to end, as etcd holds it.
  std::map<std::string, std::chrono::steady_clock::time_point> wantedUntil;
  std::map<std::string, std::string> skipping;
  std::int64_t revision = 0;
  std::uint64_t clusterId = 0;
  std::string from;
  while (true) {
    // Each page is tried again alone, with a time of its own each try: a
    // failed page does not cost the pages read before it.
    auto page = etcd_.range(blocked_, from, kPageKeys, revision);
    for (int again = 0; !page && again < kPageRetries && !stopping_; ++again) {
      if (page.error().text.find("compacted") != std::string::npos) break;  // the revision read at is gone
      if (again == 0 && revision != 0)
        logger::joined({"fleet: a page of the full read at revision", std::to_string(revision),
                        "failed (" + oneLine(page.error().text) + "); trying that page again"});
      std::this_thread::sleep_for(jittered(kFirstBackoff * (1 << again)));
      page = etcd_.range(blocked_, from, kPageKeys, revision);
    }
    if (!page) return page.error();
    if (revision == 0) {
      revision = page->revision;
      clusterId = page->clusterId;
    }
    for (const EtcdKeyValue& kv : page->kvs) {
      Decision decision = keys_.decide(kv.key, kv.value, guard);
      if (decision.entry) {
        if (decision.entry->timeout)
          wantedUntil[decision.entry->address.text()] = std::chrono::steady_clock::now() + *decision.entry->timeout;
        wantedKeys[decision.entry->address.text()] = kv.key;
        wanted.emplace(decision.entry->address.text(), *decision.entry);
      } else if (!decision.quiet) {
        skipping[kv.key] = decision.skipped;
      }
    }
    if (stopping_) return Error{"stopping"};  // a partial read must not be made good
    if (!page->more || page->kvs.empty()) break;
    from = page->kvs.back().key + std::string(1, '\0');
  }
  for (auto it = skipped_.begin(); it != skipped_.end();)
    it = skipping.count(it->first) ? std::next(it) : skipped_.erase(it);
  for (const auto& [key, why] : skipping) noteSkipped(key, why);
  {
    std::lock_guard<std::mutex> hold(lock_);
    state_.skipped = skipped_.size();
  }
  // What this host's firewall holds; the difference is made good, and an
  // entry held here with another expiry than etcd's (renewed, made
  // lasting or shorter while this host was away) is put in again.
  std::vector<BulkEntry> extra;
  std::set<std::string> present;
  auto listed = local_.list([&](const BlockedEntry& entry) {
    const std::string text = entry.address.text();
    auto it = wanted.find(text);
    if (it == wanted.end()) {
      extra.push_back(BulkEntry{entry.address, std::nullopt});
      return true;
    }
    auto until = wantedUntil.find(text);
    bool same = !entry.expiresIn && until == wantedUntil.end();
    if (entry.expiresIn && until != wantedUntil.end()) {
      const auto here = std::chrono::steady_clock::now() + *entry.expiresIn;
      same = here < until->second + kExpiryTolerance && until->second < here + kExpiryTolerance;
    }
    if (same) present.insert(text);
    return true;
  });
  if (!listed) return Error{"listing the firewall: " + listed.error().text, kLocalFailure};
  std::vector<BulkEntry> missing;
  std::vector<std::string> missingKeys;
  for (auto& [text, entry] : wanted)
    if (!present.count(text)) {
      missing.push_back(entry);
      missingKeys.push_back(wantedKeys[text]);
    }
  if (!extra.empty())
    if (auto removed = local_.removeManyEvenIfCovered(extra); !removed)
      return Error{"removing: " + removed.error().text, kLocalFailure};
  std::set<size_t> refused;
  if (auto added = addSkippingBad(missing, missingKeys, &refused); !added)
    return Error{"adding: " + added.error().text, kLocalFailure};
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The revision this host holds now: lower than before when etcd went
    // back (restored, or made anew).
    state_.appliedRevision = revision;
    state_.seenRevision = revision;
    clusterId_ = clusterId;
    ++reads_;
  }
  applied_.notify_all();
  logger::joined({"fleet: in step with etcd at revision", std::to_string(revision) + ":",
                  std::to_string(missing.size() - refused.size()), "added,", std::to_string(extra.size()), "removed,",
                  std::to_string(wanted.size() - refused.size()), "blocked,", std::to_string(skipped_.size()),
                  "not applied"});
  return revision;
}

