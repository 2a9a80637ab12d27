// Fleet mode: many hosts share one blocklist kept in etcd.
//
// The truth is in etcd: one key per blocked address or range under the
// prefix ("/zaruvudu/blocked/192.0.2.1", "/zaruvudu/blocked/10.0.0.0/8"),
// its value a small JSON object (when, from which host, by which token),
// an expiry an etcd lease on the key. FleetSync, the service's one thread
// of its own, keeps this host's firewall equal to it and is the only
// writer of the firewall: it reads the whole prefix at start (in pages),
// makes the firewall match, then watches from the next revision and
// applies each change in order. A watch that ends resumes from the last
// applied revision, or reads everything again when that revision is gone
// (compacted). While etcd cannot be reached the firewall stays as it is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/allowlist.h"
#include "firewall/firewall.h"
#include "fleet/etcd_client.h"
#include "fleet/fleet_keys.h"


struct FleetState {
  bool connected = false;
  std::int64_t appliedRevision = 0;  // the last revision this host's firewall holds
  std::int64_t seenRevision = 0;     // the newest revision etcd has told of
  size_t skipped = 0;                // keys in etcd this host does not apply
  // The watch is on the members themselves because the relay it was given
  // (-fleet-watch) has failed for a while; it goes back once that works.
  bool watchOnMembers = false;
  std::uint64_t watchChecks = 0;     // answered reads of the members that checked the watch
};

class FleetSync {
 public:
  // The watch goes through `watch` when given (gRPC, to a proxy that
  // many hosts share), else through the client; reads and writes always
  // through the client.
  FleetSync(EtcdClient& etcd, Firewall& local, std::string prefix, EtcdWatch* watch = nullptr);
  ~FleetSync();

  // What this host never blocks, whatever etcd holds: an entry that holds
  // one of these is skipped (logged, counted). Before start().
  void guardWith(const Allowlist* guard) { guard_ = guard; }
  void start();
  void stop();

  // Where this host stands before a write: a write begun after it gets a
  // later revision, in the history this host follows.
  struct Mark {
    std::int64_t applied = 0;
    std::uint64_t reads = 0;  // full reads of etcd made so far
  };
  Mark mark() const;
  // Waits (at most limit) until the firewall holds revision `revision`;
  // the error of applying a change at or before it, if one failed. The
  // write was begun at `before`, and `earliest` is the lowest revision it
  // was given: one before what the host held then is of another history
  // (etcd made anew), and counts only once everything is read again.
  // `changed`: whether the write changed a key (a delete of an absent key
  // does not): only a change is one the watch must bring, so only for one
  // is a silent watch passed over sooner.
  Status waitApplied(std::int64_t revision, std::chrono::milliseconds limit, const Mark& before,
                     std::int64_t earliest, bool changed = true);
  FleetState state() const;
  // A write found etcd unreachable: said once per outage; the watch says
  // when it is back.
  void noteUnreachable(const std::string& why) { setConnected(false, why); }

  // Every blocked address or range in etcd, read at one revision a page at
  // a time, with its time left (expired ones skipped) until `each` says
  // stop; the revision read at.
  Result<std::int64_t> forEachBlocked(const std::function<bool(const BulkEntry&)>& each) const;

  // The key of an address or range, and back (FleetKeys).
  std::string keyOf(const Address& address) const { return keys_.keyOf(address); }
  std::optional<Address> addressOf(const std::string& key) const { return keys_.addressOf(key); }
  std::string stepKeyOf(const std::string& host) const { return keys_.stepKeyOf(host); }
  const std::string& prefix() const { return blocked_; }
  // Whether the watch was given a relay of its own (-fleet-watch).
  bool relayed() const { return &watch_ != static_cast<EtcdWatch*>(&etcd_); }

 private:
  using Decision = FleetKeys::Decision;
  std::vector<Allowlist::Entry> guardEntries() const;
  // Remembers a skipped key (logged once per key and reason), or forgets it.
  void noteSkipped(const std::string& key, const std::string& why);
  void forgetSkipped(const std::string& key);
  // Adds the entries, leaving out (logged, counted) each one the back end
  // refuses on its own; an error when it takes none of several. The keys
  // of those left out go to `refused`.
  Status addSkippingBad(const std::vector<BulkEntry>& entries, const std::vector<std::string>& keys,
                        std::set<size_t>* refused);
  size_t addRange(const std::vector<BulkEntry>& entries, size_t from, size_t to, std::map<size_t, std::string>& failed);

  // The fleet thread: a full read (fleet_full_read.cc), then the watch
  // from the revision after it (fleet_watching.cc), again and again.
  void run();
  Result<std::int64_t> resync();

  // How one watch ended, for the run loop.
  struct Watched {
    Result<EtcdWatch::WatchEnd> ended{EtcdWatch::WatchEnd{}};
    std::string readAgain;      // why the watch stopped to read everything again
    std::string readAgainKind;  // what is said once: readAgain, but for a relay behind
    std::string behind;         // why a watch on the members stopped to go on another
    bool localFailed = false;   // this host's firewall refused a change
    // When etcd first answered it (at least that it was created); the
    // epoch if it never did.
    std::chrono::steady_clock::time_point begun{};
  };
  // Watches from the revision on, applying each change, until the watch
  // ends or must stop: through the relay, or on the members while the
  // relay fails.
  Watched watchFrom(std::int64_t from);
  // A watch through the relay ended with an error (`why`): true when the
  // watch is to go on the members at once, without a pause.
  bool relayFailed(const std::string& why);
  // Of the checks of one watch: what it is on (for the log), when the
  // last was made, and the members' revision it found (0: none yet).
  struct WatchChecks {
    const EtcdWatch* watch;
    std::chrono::steady_clock::time_point checked;
    std::int64_t checkedAt = 0;
    std::chrono::steady_clock::time_point heard;  // its last message
    std::chrono::steady_clock::time_point began;  // the watch
  };
  // The watch checked against the members, when it is time; true when the
  // watch must stop (`out` says why).
  bool checkWatch(WatchChecks& checks, Watched& out);
  // The revision a write through this host has waited on for a while with
  // the watch silent all that time (0: none), when it is time to check
  // the watch for it.
  std::int64_t writeWaitsOnSilentWatch(const WatchChecks& checks, std::chrono::steady_clock::time_point now);
  // False when the watch must stop and everything be read again.
  bool applyInOrder(const std::vector<EtcdEvent>& events);
  void recordApplied(std::int64_t revision, const std::string& failure);
  std::string lastLocalFailure_;  // of applying a watch message
  void setConnected(bool connected, const std::string& why);
  // Why what this host holds cannot be trusted to follow on from a watch
  // message with this header ("" when it can).
  std::string notFollowingOn(const EtcdClient::Header& header) const;

  // The cause of a resynchronisation that failed on this host's firewall,
  // not on etcd.
  static constexpr std::string_view kLocalFailure = "this host's firewall";
  // Failures kept for the answers that wait on them.
  static constexpr size_t kKeptFailures = 1024;
  // The relay: when it began to fail (with no message from it since; the
  // epoch while it works), whether the watch is on the members instead
  // (since when), and whether the watch under way tries the relay again.
  std::chrono::steady_clock::time_point relayFailingSince_{};
  bool onMembers_ = false;
  std::chrono::steady_clock::time_point onMembersSince_{};
  bool tryingRelay_ = false;
  // The fleet thread's own, across watches: the pause before the next try
  // after a failure; the last reason to read again that was logged (a
  // relay found behind the members is said once, until a watch through it
  // brings changes again: its messages without changes show nothing of
  // the watch it has on a member); the spacing of the watch's checks.
  std::chrono::milliseconds backoff_{};
  std::string toldReadAgain_;
  static constexpr std::string_view kBehind = "behind";
  std::chrono::steady_clock::duration checkEvery_{}, lastCheckTook_{};

  EtcdClient& etcd_;
  EtcdWatch& watch_;
  Firewall& local_;
  const FleetKeys keys_;
  const std::string blocked_;  // prefix + "blocked/"
  const Allowlist* guard_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex lock_;
  std::condition_variable applied_;
  FleetState state_;
  std::uint64_t clusterId_ = 0;  // of the cluster the firewall follows
  std::uint64_t reads_ = 0;      // full reads made
  // The revisions writes through this host wait for the firewall to hold,
  // one for each write waiting, with when it began to wait.
  std::multimap<std::int64_t, std::chrono::steady_clock::time_point> awaited_;
  // A write was given a revision this host's history had passed: the
  // watch stops to read everything again.
  std::atomic<bool> historyDoubted_{false};
  bool outageTold_ = false;      // the log has said etcd is unreachable
  std::map<std::int64_t, std::string> failures_;  // by revision, the last few
  std::map<std::string, std::string> skipped_;    // key -> why; the fleet thread's only
};
