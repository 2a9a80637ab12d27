#include "fleet/fleet_sync.h"

#include <set>

#include "fleet/fleet_pauses.h"
#include "util/log.h"
#include "util/text.h"

using fleet_pauses::jittered;
using fleet_pauses::kFirstBackoff;
using fleet_pauses::kLastBackoff;

namespace {

// How many skipped keys the log names one by one; after that, a count.
constexpr size_t kSkippedNamed = 10'000;
// A watch on the members that fails after it has worked this long is
// begun again at once, on the next member; one that fails sooner, after a
// pause.
constexpr std::chrono::seconds kWorkedLongEnough{1};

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
                              std::int64_t earliest, bool changed) {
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
  // The watch is looked at sooner while a write waits on it.
  const auto waiting = awaited_.emplace(otherHistory || !changed ? 0 : revision, std::chrono::steady_clock::now());
  const bool held = applied_.wait_for(hold, limit, [&] {
    return (!otherHistory || reads_ != before.reads) && state_.appliedRevision >= revision;
  });
  awaited_.erase(waiting);
  if (!held)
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

void FleetSync::run() {
  backoff_ = kFirstBackoff;
  bool inStep = false;
  std::string localTold;
  auto backOff = [&] {
    const auto wait = jittered(backoff_);
    for (auto waited = std::chrono::milliseconds(0); waited < wait && !stopping_ && !historyDoubted_;
         waited += kFirstBackoff)
      std::this_thread::sleep_for(std::min(kFirstBackoff, wait - waited));
    backoff_ = std::min(backoff_ * 2, kLastBackoff);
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
      if (toldReadAgain_.empty()) backoff_ = kFirstBackoff;
    }
    std::int64_t from = state().appliedRevision + 1;
    Watched watched = watchFrom(from);
    if (stopping_) break;
    if (historyDoubted_) {
      inStep = false;
      continue;
    }
    if (watched.localFailed) {
      inStep = false;
      pause(Error{lastLocalFailure_, kLocalFailure});
      continue;
    }
    if (!watched.behind.empty()) {
      logger::joined({"fleet:", watched.behind + "; watching on another member from revision",
                      std::to_string(state().appliedRevision + 1)});
      etcd_.passOverWatched();
      continue;
    }
    if (!watched.readAgain.empty()) {
      inStep = false;
      // The same reason again at once (a watch through a relay in front
      // of another cluster than the members): said once, and read again
      // only after a backoff, as for an outage.
      if (watched.readAgainKind == toldReadAgain_) {
        backOff();
        continue;
      }
      logger::joined({"fleet:", watched.readAgain + "; reading everything again"});
      toldReadAgain_ = watched.readAgainKind;
      continue;
    }
    auto& ended = watched.ended;
    if (!ended) {
      if (relayed() && relayFailed(ended.error().text)) continue;
      // A watch on the members that worked a while and then failed (its
      // member ended, or cut off) goes on the next member at once, unsaid:
      // etcd is unreachable only once that fails too.
      const auto begun = watched.begun;
      if (!relayed() && begun != std::chrono::steady_clock::time_point{} &&
          std::chrono::steady_clock::now() - begun >= kWorkedLongEnough)
        continue;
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
