#include "fleet/fleet_sync.h"

#include <ctime>
#include <set>

#include <nlohmann/json.hpp>

#include "util/log.h"

using json = nlohmann::json;

namespace {

// How many keys a resynchronisation reads at a time.
constexpr std::int64_t kPageKeys = 10'000;
// Failures kept for the answers that wait on them.
constexpr size_t kKeptFailures = 1024;
constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kLastBackoff{5'000};
// The cause of a resynchronisation that failed on this host's firewall, not
// on etcd.
constexpr std::string_view kLocalFailure = "this host's firewall";

// An error's words on one log line.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (size_t at; (at = text.find('\n')) != std::string::npos;) text.replace(at, 1, "; ");
  return text;
}

// Seconds left of a value's expiry, nullopt for none; 0 when it is past.
std::optional<std::chrono::seconds> timeLeft(const std::string& value) {
  auto j = json::parse(value, nullptr, false);
  if (!j.is_object() || !j.contains("expires") || !j["expires"].is_number_integer()) return std::nullopt;
  std::int64_t left = j["expires"].get<std::int64_t>() - static_cast<std::int64_t>(std::time(nullptr));
  return std::chrono::seconds(left > 0 ? left : 0);
}

Result<Address> parseKeyAddress(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (auto single = parseAddress(text)) return *single;
    return Error{"not an address"};
  }
  return parseRange(text.substr(0, slash), text.substr(slash + 1));
}

}  // namespace

FleetSync::FleetSync(EtcdClient& etcd, Firewall& local, std::string prefix)
    : etcd_(etcd), local_(local), blocked_(std::move(prefix) + "blocked/") {}

FleetSync::~FleetSync() { stop(); }

void FleetSync::start() { thread_ = std::thread([this] { run(); }); }

void FleetSync::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::string FleetSync::keyOf(const Address& address) const { return blocked_ + address.text(); }

std::optional<Address> FleetSync::addressOf(const std::string& key) const {
  if (key.rfind(blocked_, 0) != 0) return std::nullopt;
  auto address = parseKeyAddress(std::string_view(key).substr(blocked_.size()));
  if (!address) return std::nullopt;
  return *address;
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

Status FleetSync::waitApplied(std::int64_t revision, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(lock_);
  if (!applied_.wait_for(hold, limit, [&] { return state_.appliedRevision >= revision; }))
    return Error{"fleet: this host's firewall did not reach revision " + std::to_string(revision) + " within " +
                     std::to_string(limit.count() / 1000) + "s",
                 kFleetUnavailable};
  if (auto failed = failures_.find(revision); failed != failures_.end()) return Error{failed->second};
  return {};
}

Status FleetSync::applyEvent(const EtcdEvent& event) {
  auto address = addressOf(event.key);
  if (!address) return {};  // not a key of ours
  if (event.deleted) return local_.removeManyEvenIfCovered({BulkEntry{*address, std::nullopt}});
  auto left = timeLeft(event.value);
  if (left && left->count() == 0) return {};  // expired already; its delete follows
  return local_.add(*address, left);
}

void FleetSync::recordApplied(const EtcdEvent& event, const Status& done) {
  std::lock_guard<std::mutex> hold(lock_);
  if (!done) {
    logger::joined({"fleet: applying revision", std::to_string(event.modRevision), "failed:", oneLine(done.error().text)});
    failures_[event.modRevision] = done.error().text;
    while (failures_.size() > kKeptFailures) failures_.erase(failures_.begin());
  }
  state_.appliedRevision = std::max(state_.appliedRevision, event.modRevision);
}

void FleetSync::applyInOrder(const std::vector<EtcdEvent>& events) {
  // Runs of puts and of deletes go to the back end as bulk changes (a
  // flush of a million keys is one batch of a million deletes); the runs
  // keep the events' order. A run that fails is applied event by event, so
  // that each failure is known by its revision.
  for (size_t start = 0; start < events.size();) {
    size_t end = start + 1;
    while (end < events.size() && events[end].deleted == events[start].deleted) ++end;
    std::vector<BulkEntry> run;
    for (size_t i = start; i < end; ++i) {
      auto address = addressOf(events[i].key);
      if (!address) continue;
      std::optional<std::chrono::seconds> left;
      if (!events[i].deleted) {
        left = timeLeft(events[i].value);
        if (left && left->count() == 0) continue;
      }
      run.push_back(BulkEntry{*address, left});
    }
    bool whole = end - start > 1 && !run.empty() &&
                 (events[start].deleted ? local_.removeManyEvenIfCovered(run) : local_.addMany(run));
    for (size_t i = start; i < end; ++i) recordApplied(events[i], whole ? Status{} : applyEvent(events[i]));
    start = end;
  }
}

Result<std::int64_t> FleetSync::forEachBlocked(const std::function<bool(const BulkEntry&)>& each) const {
  std::int64_t revision = 0;
  std::string from;
  while (true) {
    auto page = etcd_.range(blocked_, from, kPageKeys, revision);
    if (!page) return page.error();
    if (revision == 0) revision = page->revision;
    for (const EtcdKeyValue& kv : page->kvs) {
      auto address = addressOf(kv.key);
      if (!address) continue;
      auto left = timeLeft(kv.value);
      if (left && left->count() == 0) continue;
      if (!each(BulkEntry{*address, left})) return revision;
    }
    if (!page->more || page->kvs.empty()) return revision;
    from = page->kvs.back().key + std::string(1, '\0');
  }
}

Result<std::int64_t> FleetSync::resync() {
  // What etcd holds, as of one revision.
  std::map<std::string, BulkEntry> wanted;
  auto revision = forEachBlocked([&](const BulkEntry& entry) {
    wanted.emplace(entry.address.text(), entry);
    return !stopping_;
  });
  if (!revision) return revision.error();
  if (stopping_) return Error{"stopping"};  // a partial read must not be made good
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
  for (auto& [text, entry] : wanted)
    if (!present.count(text)) missing.push_back(entry);
  if (!extra.empty())
    if (auto removed = local_.removeManyEvenIfCovered(extra); !removed)
      return Error{"removing: " + removed.error().text, kLocalFailure};
  if (!missing.empty())
    if (auto added = local_.addMany(missing); !added) return Error{"adding: " + added.error().text, kLocalFailure};
  logger::joined({"fleet: in step with etcd at revision", std::to_string(*revision) + ":",
                  std::to_string(missing.size()), "added,", std::to_string(extra.size()), "removed,",
                  std::to_string(wanted.size()), "blocked"});
  return revision;
}

void FleetSync::run() {
  auto backoff = kFirstBackoff;
  bool inStep = false;
  std::string localTold;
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
    for (auto waited = std::chrono::milliseconds(0); waited < backoff && !stopping_; waited += kFirstBackoff)
      std::this_thread::sleep_for(kFirstBackoff);
    backoff = std::min(backoff * 2, kLastBackoff);
  };
  while (!stopping_) {
    if (!inStep) {
      auto revision = resync();
      if (!revision) {
        pause(revision.error());
        continue;
      }
      {
        std::lock_guard<std::mutex> hold(lock_);
        state_.appliedRevision = std::max(state_.appliedRevision, *revision);
        state_.seenRevision = std::max(state_.seenRevision, *revision);
      }
      applied_.notify_all();
      inStep = true;
      setConnected(true, "");
      backoff = kFirstBackoff;
    }
    std::int64_t from = state().appliedRevision + 1;
    auto ended = etcd_.watch(
        blocked_, from,
        [&](const std::vector<EtcdEvent>& events, std::int64_t revision) {
          setConnected(true, "");
          backoff = kFirstBackoff;
          applyInOrder(events);
          {
            std::lock_guard<std::mutex> hold(lock_);
            state_.seenRevision = std::max(state_.seenRevision, revision);
          }
          applied_.notify_all();
          return !stopping_;
        },
        [this] { return stopping_.load(); });
    if (stopping_) break;
    if (!ended) {
      pause(ended.error());
      continue;
    }
    if (ended->compacted) {
      logger::joined({"fleet: revision", std::to_string(from), "was compacted away; reading everything again"});
      inStep = false;
    }
  }
}

