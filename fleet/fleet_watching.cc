// The watch: each change etcd tells of applied in order, and a watch
// through a relay checked against the members.
#include <map>
#include <set>
#include <unordered_map>

#include "fleet/fleet_pauses.h"
#include "fleet/fleet_sync.h"
#include "util/log.h"
#include "util/text.h"

namespace {

// How often a watch that says nothing is checked against the members: a
// relay (an etcd gRPC proxy) that stays while etcd behind it is made anew,
// or restored to an older revision, tells its hosts nothing; nor does one
// whose own member is frozen or gone while the others go on; nor a member
// watched directly that is frozen (its connection stays open and quiet)
// or cut off from the others. The check's reads go to the members as any
// call: one that does not answer is passed over for the next.
constexpr std::chrono::seconds kWatchCheck{10};
// A write through this host waits for the watch to bring its change: a
// watch that has said nothing at all for this long while one committed
// this long ago waits (etcd tells a watch of a change within
// milliseconds) is passed over on the members, or checked at once for
// that change through a relay, so that the write is held here before its
// answer is due, not only at the next check. Once per this long, at most.
constexpr std::chrono::seconds kSilentWhileAWriteWaits{2};
// A check's read costs the member more the more keys the prefix holds (it
// looks through them all): the next check waits at least this many times
// as long as the last two answered reads took (the shorter: one that
// waited on a member that does not answer first is no measure), so that a
// whole fleet's checks cost the members little.
constexpr int kWatchCheckShare = 100;
// A relay (-fleet-watch) whose watch has failed this long, with no message
// from it meanwhile (down, a wrong port, never answering), is passed over:
// the watch goes on the members themselves. It is tried again this often.
constexpr std::chrono::seconds kRelayFallback{15};
constexpr std::chrono::seconds kRelayTryAgain{30};

}  // namespace

FleetSync::Watched FleetSync::watchFrom(std::int64_t from) {
  Watched out;
  // While the relay fails the watch is on the members themselves, and
  // tries the relay again every while: ended, and begun through the relay
  // from where it stopped (nothing is missed; what changes while the
  // relay does not answer arrives late by at most the call's time).
  if (onMembers_ && std::chrono::steady_clock::now() - onMembersSince_ >= kRelayTryAgain) {
    onMembers_ = false;
    tryingRelay_ = true;
  }
  EtcdWatch& watch = onMembers_ ? static_cast<EtcdWatch&>(etcd_) : watch_;
  const bool throughRelay = &watch != static_cast<EtcdWatch*>(&etcd_);
  const auto began = std::chrono::steady_clock::now();
  WatchChecks checks{&watch, began, 0, began, began};
  out.ended = watch.watch(
      blocked_, from,
      [&](const std::vector<EtcdEvent>& events, const EtcdClient::Header& header) {
        checks.heard = std::chrono::steady_clock::now();
        if (out.begun == std::chrono::steady_clock::time_point{}) out.begun = checks.heard;
        out.readAgain = notFollowingOn(header);
        out.readAgainKind = out.readAgain;
        if (!out.readAgain.empty()) return false;
        if (throughRelay) {
          relayFailingSince_ = {};
          if (tryingRelay_) {
            tryingRelay_ = false;
            logger::joined({"fleet: the watch through", watch_.endpointInUse(), "works again; watching through it"});
          }
        }
        setConnected(true, "");
        backoff_ = fleet_pauses::kFirstBackoff;
        if (toldReadAgain_ != kBehind || !events.empty()) toldReadAgain_.clear();
        {
          // Told of before it is applied: the lag is what is still to do.
          std::lock_guard<std::mutex> hold(lock_);
          state_.seenRevision = std::max(state_.seenRevision, header.revision);
          if (throughRelay) state_.watchOnMembers = false;
        }
        if (!applyInOrder(events)) {
          out.localFailed = true;
          return false;
        }
        checks.heard = std::chrono::steady_clock::now();  // silence counts from here
        applied_.notify_all();
        return !stopping_;
      },
      [&] {
        if (stopping_ || historyDoubted_) return true;
        if (!throughRelay && relayed() && std::chrono::steady_clock::now() - onMembersSince_ >= kRelayTryAgain)
          return true;
        return checkWatch(checks, out);
      });
  return out;
}

bool FleetSync::relayFailed(const std::string& why) {
  if (onMembers_) return false;  // the members' own watch failed
  const auto now = std::chrono::steady_clock::now();
  if (tryingRelay_) {
    // Still failing: back on the members at once, and said nothing more.
    tryingRelay_ = false;
    onMembers_ = true;
    onMembersSince_ = now;
    return true;
  }
  if (relayFailingSince_ == std::chrono::steady_clock::time_point{}) relayFailingSince_ = now;
  if (now - relayFailingSince_ < kRelayFallback) return false;
  logger::joined({"fleet: the watch through", watch_.endpointInUse(), "has failed for",
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - relayFailingSince_).count()) +
                      " s (" + oneLine(why) + "); watching etcd's members themselves until it works again"});
  onMembers_ = true;
  onMembersSince_ = now;
  std::lock_guard<std::mutex> hold(lock_);
  state_.watchOnMembers = true;
  return true;
}

std::int64_t FleetSync::writeWaitsOnSilentWatch(const WatchChecks& checks, std::chrono::steady_clock::time_point now) {
  if (now - checks.heard < kSilentWhileAWriteWaits || now - checks.checked < kSilentWhileAWriteWaits) return 0;
  // A watch just begun may take a while to send what it catches up on
  // (its member reads it first): it is given the time of a check.
  if (now - checks.began < kWatchCheck) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  // The oldest change waited on that is not held yet (revisions grow as
  // writes are made): committed that long ago, and not told of.
  auto oldest = awaited_.upper_bound(state_.appliedRevision);
  if (oldest == awaited_.end() || now - oldest->second < kSilentWhileAWriteWaits) return 0;
  return oldest->first;
}

bool FleetSync::checkWatch(WatchChecks& checks, Watched& out) {
  const auto began = std::chrono::steady_clock::now();
  // A write waiting on a silent watch: its own change is the one to look
  // for, now.
  const std::int64_t awaited = writeWaitsOnSilentWatch(checks, began);
  const bool onMembers = checks.watch == static_cast<const EtcdWatch*>(&etcd_);
  if (awaited == 0 && began - checks.checked < std::max<std::chrono::steady_clock::duration>(kWatchCheck, checkEvery_))
    return false;
  // On the members, a committed change is enough to know: a member that
  // told nothing of it for that long is passed over, with no read (which
  // costs etcd a look through every key). One that is only slow costs a
  // watch begun anew, from what this host holds.
  if (awaited != 0 && onMembers) {
    checks.checked = began;
    out.behind = "the watch through " + checks.watch->endpointInUse() + " has told nothing for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(began - checks.heard).count()) +
                 " s while a write committed at revision " + std::to_string(awaited) + " waits for it";
    return true;
  }
  // What the members are now, by the header of a small read; and whether
  // a key under the prefix changed after what this host holds, no later
  // than the last check saw (a change that old, not a moment ago, is one
  // the watch should have told of). Not the revision alone: keys outside
  // the prefix move it too. A read that fails says nothing (the watch
  // tells of its own faults).
  const std::int64_t applied = state().appliedRevision;
  const std::int64_t upTo = std::max(awaited, checks.checkedAt);
  const bool window = upTo > applied;
  // The members' revision alone is read from a prefix that holds no key
  // (a NUL after the prefix; no key's address starts so): etcd counts
  // every key of a range, and the whole prefix may hold millions.
  auto page = window ? etcd_.changedKeys(blocked_, applied, upTo, 1)
                     : etcd_.range(blocked_ + std::string(1, '\0'), "", 1, 0, true);
  checks.checked = std::chrono::steady_clock::now();
  if (!page) return false;  // a time that measures no member's work
  {
    std::lock_guard<std::mutex> hold(lock_);
    ++state_.watchChecks;
  }
  const auto took = checks.checked - began;
  checkEvery_ = std::max<std::chrono::steady_clock::duration>(kWatchCheck, kWatchCheckShare * std::min(took, lastCheckTook_));
  lastCheckTook_ = took;
  out.readAgain = notFollowingOn(EtcdClient::Header{page->revision, page->clusterId});
  out.readAgainKind = out.readAgain;
  if (!out.readAgain.empty()) return true;
  if (window && !page->kvs.empty()) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      state_.seenRevision = std::max(state_.seenRevision, page->revision);
    }
    const std::string behind = "the watch through " + checks.watch->endpointInUse() +
                               " is behind etcd's members: it has not told of their change at revision " +
                               std::to_string(page->kvs.front().modRevision) + " (they are at " +
                               std::to_string(page->revision) + ", this host holds " + std::to_string(applied) + ")";
    // On the members, the others have what it has not told: the watch
    // goes on from what this host holds, on another member. A relay is
    // left for the members (what it holds may be of another etcd).
    if (onMembers) {
      out.behind = behind;
      return true;
    }
    out.readAgain = behind;
    out.readAgainKind = kBehind;
    return true;
  }
  checks.checkedAt = page->revision;
  return false;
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
      if (decision.quiet) continue;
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

std::string FleetSync::notFollowingOn(const EtcdClient::Header& header) const {
  std::lock_guard<std::mutex> hold(lock_);
  if (header.clusterId != 0 && clusterId_ != 0 && header.clusterId != clusterId_)
    return "etcd is another cluster (ID " + std::to_string(header.clusterId) + ", was " + std::to_string(clusterId_) + ")";
  if (header.revision != 0 && header.revision < state_.appliedRevision)
    return "etcd's revision went back from " + std::to_string(state_.appliedRevision) + " to " +
           std::to_string(header.revision);
  return "";
}

