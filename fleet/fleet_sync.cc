#include "fleet/fleet_sync.h"

#include <random>
#include <set>
#include <unordered_map>

#include "util/duration.h"
#include "util/log.h"

namespace {

// How many keys a resynchronisation reads at a time.
constexpr std::int64_t kPageKeys = 10'000;
// Failures kept for the answers that wait on them.
constexpr size_t kKeptFailures = 1024;
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLastBackoff{5'000};
// How often a page of a full read is tried again before the read starts
// over.
constexpr int kPageRetries = 3;
// How often a watch through a relay (an etcd gRPC proxy) that says nothing
// is checked against the members: a proxy that stays while etcd behind it
// is made anew, or restored to an older revision, tells its hosts nothing;
// nor does one whose own member is frozen or gone while the others go on.
constexpr std::chrono::seconds kRelayCheck{10};
// A check's read costs the member more the more keys the prefix holds (it
// looks through them all): the next check waits at least this many times
// as long as the last two answered reads took (the shorter: one that
// waited on a member that does not answer first is no measure), so that a
// whole fleet's checks cost the members little.
constexpr int kRelayCheckShare = 100;

// The pause with up to half of it more or less, at random: hosts that
// failed together do not all try again together.
std::chrono::milliseconds jittered(std::chrono::milliseconds pause) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto half = pause.count() / 2;
  if (half == 0) return pause;
  return std::chrono::milliseconds(pause.count() - half + static_cast<std::int64_t>(random() % (2 * half + 1)));
}

// The cause of a resynchronisation that failed on this host's firewall, not
// on etcd.
constexpr std::string_view kLocalFailure = "this host's firewall";

// An error's words on one log line.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
  return text;
}

// How many skipped keys the log names one by one; after that, a count.
constexpr size_t kSkippedNamed = 10'000;

}  // namespace

FleetSync::FleetSync(EtcdClient& etcd, Firewall& local, std::string prefix, EtcdWatch* watch)
    : etcd_(etcd), watch_(watch ? *watch : etcd), local_(local), keys_(std::move(prefix) + "blocked/"), blocked_(keys_.prefix()) {}

FleetSync::~FleetSync() { stop(); }

void FleetSync::start() { thread_ = std::thread([this] { run(); }); }

void FleetSync::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

FleetState FleetSync::state() const {
  std::lock_guard<std::mutex> hold(lock_);
  return state_;
}

void FleetSync::setConnected(bool connected, const std::string& why) {
  std::lock_guard<std::mutex> hold(lock_);
  // Once per outage, not once per retry; the first one too, before etcd
  // has ever answered.
  if (connected == state_.connected && (connected || outageTold_)) return;
  state_.connected = connected;
  outageTold_ = !connected;
  if (connected)
    logger::joined({"fleet: etcd reachable; firewall in step from revision", std::to_string(state_.appliedRevision)});
  else
    logger::joined({"fleet: etcd unreachable (" + why + "); the firewall stays as it is until it is back"});
}

FleetSync::Mark FleetSync::mark() const {
  std::lock_guard<std::mutex> hold(lock_);
  return Mark{state_.appliedRevision, reads_};
}

Status FleetSync::waitApplied(std::int64_t revision, std::chrono::milliseconds limit, const Mark& before,
                              std::int64_t earliest) {
  std::unique_lock<std::mutex> hold(lock_);
  // A write begun after the host held revision A is given a later one
  // (etcd's reads and writes are linearizable), or A itself when it
  // changed nothing (a delete of a key that is not there). An earlier one
  // is of another history than the host's (etcd wiped and made anew, its
  // revisions counting from 1 again): the write holds here only once the
  // host has read everything again.
  const bool otherHistory = earliest < before.applied && reads_ == before.reads;
  if (otherHistory && !historyDoubted_.exchange(true))
    logger::joined({"fleet: a write was given revision", std::to_string(earliest) + ", before revision",
                    std::to_string(before.applied), "this host holds; reading everything again"});
  // etcd has told of this revision: what the host has not applied of it
  // is lag.
  if (!otherHistory) state_.seenRevision = std::max(state_.seenRevision, revision);
  if (!applied_.wait_for(hold, limit, [&] {
        return (!otherHistory || reads_ != before.reads) && state_.appliedRevision >= revision;
      }))
    return Error{"fleet: this host's firewall did not reach revision " + std::to_string(revision) + " within " +
                     std::to_string(limit.count() / 1000) + "s",
                 kFleetNotHeldHere};
  if (auto failed = failures_.find(revision); failed != failures_.end()) return Error{failed->second, kFleetNotHeldHere};
  return {};
}

std::vector<Allowlist::Entry> FleetSync::guardEntries() const {
  return guard_ ? guard_->entries() : std::vector<Allowlist::Entry>{};
}


void FleetSync::noteSkipped(const std::string& key, const std::string& why) {
  auto [at, fresh] = skipped_.try_emplace(key, why);
  if (!fresh && at->second == why) return;
  at->second = why;
  if (skipped_.size() <= kSkippedNamed)
    logger::joined({"fleet: not applying", logger::shown(key) + ":", oneLine(why)});
  else if (skipped_.size() == kSkippedNamed + 1)
    logger::joined({"fleet: more than", std::to_string(kSkippedNamed), "keys not applied; no longer named one by one"});
  std::lock_guard<std::mutex> hold(lock_);
  state_.skipped = skipped_.size();
}

void FleetSync::forgetSkipped(const std::string& key) {
  if (skipped_.erase(key) == 0) return;
  std::lock_guard<std::mutex> hold(lock_);
  state_.skipped = skipped_.size();
}

size_t FleetSync::addRange(const std::vector<BulkEntry>& entries, size_t from, size_t to,
                           std::map<size_t, std::string>& failed) {
  std::vector<BulkEntry> part(entries.begin() + static_cast<std::ptrdiff_t>(from),
                              entries.begin() + static_cast<std::ptrdiff_t>(to));
  auto added = local_.addMany(part);
  if (added) return to - from;
  if (to - from == 1) {
    failed[from] = added.error().text;
    return 0;
  }
  size_t middle = from + (to - from) / 2;
  return addRange(entries, from, middle, failed) + addRange(entries, middle, to, failed);
}

// A back end refuses a whole transaction for one element it cannot take:
// halving finds the few that it refuses in a few dozen tries, and the rest
// goes in. When it takes none of several, the fault is the back end's, not
// the entries'.
Status FleetSync::addSkippingBad(const std::vector<BulkEntry>& entries, const std::vector<std::string>& keys,
                                 std::set<size_t>* refused) {
  if (entries.empty()) return {};
  if (auto added = local_.addMany(entries); added) return {};
  std::map<size_t, std::string> failed;
  size_t added = entries.size() == 1 ? 0 : addRange(entries, 0, entries.size(), failed);
  if (entries.size() == 1) {
    auto again = local_.addMany(entries);
    if (again) return {};
    failed[0] = again.error().text;
  }
  if (added == 0 && entries.size() > 1) return Error{failed.begin()->second, kLocalFailure};
  for (const auto& [index, why] : failed) {
    noteSkipped(keys[index], "the firewall refused it: " + why);
    if (refused) refused->insert(index);
  }
  return {};
}

void FleetSync::recordApplied(std::int64_t revision, const std::string& failure) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!failure.empty()) {
    failures_[revision] = failure;
    while (failures_.size() > kKeptFailures) failures_.erase(failures_.begin());
  }
  state_.appliedRevision = std::max(state_.appliedRevision, revision);
}

bool FleetSync::applyInOrder(const std::vector<EtcdEvent>& events) {
  // What the events leave, key by key, goes to the back end as two bulk
  // changes, whatever their mix: a flush of a million keys is one batch of
  // a million deletes, and a feed posted again one batch of puts. Only the
  // last event of a key counts; keys are independent entries. An entry
  // the back end refuses is left out (logged, counted) and the rest goes
  // in; a batch it refuses as a whole stops the watch, to read everything
  // again.
  const auto guard = guardEntries();
  std::unordered_map<std::string_view, size_t> lastOf;
  lastOf.reserve(events.size());
  for (size_t i = 0; i < events.size(); ++i) lastOf[events[i].key] = i;
  std::vector<BulkEntry> puts, deletes;
  std::vector<std::string> putKeys;
  std::vector<size_t> eventOfPut;
  std::map<size_t, std::string> failure;  // by event
  for (size_t i = 0; i < events.size(); ++i) {
    const EtcdEvent& event = events[i];
    if (lastOf[event.key] != i) continue;
    Decision decision = event.deleted ? keys_.decide(event.key, "", {}) : keys_.decide(event.key, event.value, guard);
    if (!decision.entry) {
      if (decision.expired) continue;
      // A key that is not an entry changes nothing, put or deleted.
      if (event.deleted) {
        forgetSkipped(event.key);
      } else {
        noteSkipped(event.key, decision.skipped);
        failure[i] = "fleet: not applied here: " + decision.skipped;
      }
      continue;
    }
    forgetSkipped(event.key);
    if (event.deleted) {
      decision.entry->timeout.reset();
      deletes.push_back(*decision.entry);
      continue;
    }
    puts.push_back(*decision.entry);
    putKeys.push_back(event.key);
    eventOfPut.push_back(i);
  }
  if (!deletes.empty())
    if (auto removed = local_.removeManyEvenIfCovered(deletes); !removed) {
      logger::joined({"fleet: removing", std::to_string(deletes.size()), "entries failed:", oneLine(removed.error().text)});
      lastLocalFailure_ = removed.error().text;
      return false;
    }
  std::set<size_t> refused;
  if (auto added = addSkippingBad(puts, putKeys, &refused); !added) {
    logger::joined({"fleet: adding", std::to_string(puts.size()), "entries failed:", oneLine(added.error().text)});
    lastLocalFailure_ = added.error().text;
    return false;
  }
  for (size_t index : refused) failure[eventOfPut[index]] = "fleet: this host's firewall refused it";
  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& [i, why] : failure) failures_[events[i].modRevision] = why;
  while (failures_.size() > kKeptFailures) failures_.erase(failures_.begin());
  for (const EtcdEvent& event : events) state_.appliedRevision = std::max(state_.appliedRevision, event.modRevision);
  return true;
}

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
        wantedKeys[decision.entry->address.text()] = kv.key;
        wanted.emplace(decision.entry->address.text(), *decision.entry);
      } else if (!decision.expired) {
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
  // What this host's firewall holds; the difference is made good.
  std::vector<BulkEntry> extra;
  std::set<std::string> present;
  auto listed = local_.list([&](const BlockedEntry& entry) {
    const std::string text = entry.address.text();
    present.insert(text);
    if (!wanted.count(text)) extra.push_back(BulkEntry{entry.address, std::nullopt});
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

std::string FleetSync::notFollowingOn(const EtcdClient::Header& header) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (header.clusterId != 0 && clusterId_ != 0 && header.clusterId != clusterId_)
    return "etcd is another cluster (ID " + std::to_string(header.clusterId) + ", was " + std::to_string(clusterId_) + ")";
  if (header.revision != 0 && header.revision < state_.appliedRevision)
    return "etcd's revision went back from " + std::to_string(state_.appliedRevision) + " to " +
           std::to_string(header.revision);
  return "";
}

void FleetSync::run() {
  auto backoff = kFirstBackoff;
  bool inStep = false;
  std::string localTold;
  auto backOff = [&] {
    const auto wait = jittered(backoff);
    for (auto waited = std::chrono::milliseconds(0); waited < wait && !stopping_ && !historyDoubted_;
         waited += kFirstBackoff)
      std::this_thread::sleep_for(std::min(kFirstBackoff, wait - waited));
    backoff = std::min(backoff * 2, kLastBackoff);
  };
  auto pause = [&](const Error& error) {
    if (error.cause == kLocalFailure) {
      // etcd answers; this host's firewall does not take what it holds.
      if (error.text != localTold)
        logger::joined({"fleet: this host's firewall cannot get in step with etcd (" + oneLine(error.text) +
                        "); retrying"});
      localTold = error.text;
    } else {
      setConnected(false, error.text);
    }
    backOff();
  };
  std::string toldReadAgain;  // the last reason to read again that was logged
  // A relay found behind the members is said once, until a watch through
  // it brings changes again: its messages without changes (the one that
  // says a watch is made) show nothing of the watch it has on a member.
  const std::string kBehind = "behind";
  std::chrono::steady_clock::duration checkEvery = kRelayCheck, lastCheckTook{};
  while (!stopping_) {
    if (!inStep) {
      auto revision = resync();
      if (!revision) {
        pause(revision.error());
        continue;
      }
      inStep = true;
      localTold.clear();
      setConnected(true, "");
      if (toldReadAgain.empty()) backoff = kFirstBackoff;
    }
    std::int64_t from = state().appliedRevision + 1;
    std::string readAgain;  // why the watch stopped to read everything again
    std::string readAgainKind;  // what is said once: readAgain, but for a relay behind
    bool localFailed = false;
    const bool relayed = &watch_ != static_cast<EtcdWatch*>(&etcd_);
    auto checked = std::chrono::steady_clock::now();
    std::int64_t checkedAt = 0;  // the members' revision at the last check of this watch
    auto ended = watch_.watch(
        blocked_, from,
        [&](const std::vector<EtcdEvent>& events, const EtcdClient::Header& header) {
          readAgain = notFollowingOn(header);
          readAgainKind = readAgain;
          if (!readAgain.empty()) return false;
          setConnected(true, "");
          backoff = kFirstBackoff;
          if (toldReadAgain != kBehind || !events.empty()) toldReadAgain.clear();
          {
            // Told of before it is applied: the lag is what is still to do.
            std::lock_guard<std::mutex> hold(lock_);
            state_.seenRevision = std::max(state_.seenRevision, header.revision);
          }
          if (!applyInOrder(events)) {
            localFailed = true;
            return false;
          }
          applied_.notify_all();
          return !stopping_;
        },
        [&] {
          if (stopping_ || historyDoubted_) return true;
          if (!relayed || std::chrono::steady_clock::now() - checked < checkEvery) return false;
          const auto began = std::chrono::steady_clock::now();
          // What the members are now, by the header of a small read; and
          // whether a key under the prefix changed after what this host
          // holds, no later than the last check saw (a change that old,
          // not a moment ago, is one the watch should have told of). Not
          // the revision alone: keys outside the prefix move it too. A
          // read that fails says nothing (the watch tells of its own
          // faults).
          const std::int64_t applied = state().appliedRevision;
          const bool window = checkedAt > applied;
          auto page = window ? etcd_.changedKeys(blocked_, applied, checkedAt, 1) : etcd_.range(blocked_, "", 1, 0, true);
          checked = std::chrono::steady_clock::now();
          if (!page) return false;  // a time that measures no member's work
          const auto took = checked - began;
          checkEvery = std::max<std::chrono::steady_clock::duration>(kRelayCheck,
                                                                     kRelayCheckShare * std::min(took, lastCheckTook));
          lastCheckTook = took;
          readAgain = notFollowingOn(EtcdClient::Header{page->revision, page->clusterId});
          readAgainKind = readAgain;
          if (!readAgain.empty()) return true;
          if (window && !page->kvs.empty()) {
            {
              std::lock_guard<std::mutex> hold(lock_);
              state_.seenRevision = std::max(state_.seenRevision, page->revision);
            }
            readAgain = "the watch through " + watch_.endpointInUse() + " is behind etcd's members: it has not told of" +
                        " their change at revision " + std::to_string(page->kvs.front().modRevision) + " (they are at " +
                        std::to_string(page->revision) + ", this host holds " + std::to_string(applied) + ")";
            readAgainKind = kBehind;
            return true;
          }
          checkedAt = page->revision;
          return false;
        });
    if (stopping_) break;
    if (historyDoubted_) {
      inStep = false;
      continue;
    }
    if (localFailed) {
      inStep = false;
      pause(Error{lastLocalFailure_, kLocalFailure});
      continue;
    }
    if (!readAgain.empty()) {
      inStep = false;
      // The same reason again at once (a watch through a relay in front
      // of another cluster than the members): said once, and read again
      // only after a backoff, as for an outage.
      if (readAgainKind == toldReadAgain) {
        backOff();
        continue;
      }
      logger::joined({"fleet:", readAgain + "; reading everything again"});
      toldReadAgain = readAgainKind;
      continue;
    }
    if (!ended) {
      pause(ended.error());
      continue;
    }
    if (ended->compacted) {
      // etcd keeps the revision it compacted at and those after it: a watch
      // from one of them told it is compacted was told so by a relay (etcd's
      // gRPC proxy answers so a watch that joins one of its own that a
      // compaction ended). Nothing is gone: watched again.
      if (ended->compactRevision > 0 && from >= ended->compactRevision) {
        backOff();
        continue;
      }
      logger::joined({"fleet: revision", std::to_string(from), "was compacted away; reading everything again"});
      inStep = false;
    }
  }
}
