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
#include <string>
#include <thread>

#include "firewall/firewall.h"
#include "fleet/etcd_client.h"


struct FleetState {
  bool connected = false;
  std::int64_t appliedRevision = 0;  // the last revision this host's firewall holds
  std::int64_t seenRevision = 0;     // the newest revision etcd has told of
};

class FleetSync {
 public:
  FleetSync(EtcdClient& etcd, Firewall& local, std::string prefix);
  ~FleetSync();

  void start();
  void stop();

  // Waits (at most limit) until the firewall holds revision `revision`;
  // the error of applying a change at or before it, if one failed.
  Status waitApplied(std::int64_t revision, std::chrono::milliseconds limit);
  FleetState state() const;
  // A write found etcd unreachable: said once per outage; the watch says
  // when it is back.
  void noteUnreachable(const std::string& why) { setConnected(false, why); }

  // Every blocked address or range in etcd, read at one revision a page at
  // a time, with its time left (expired ones skipped) until `each` says
  // stop; the revision read at.
  Result<std::int64_t> forEachBlocked(const std::function<bool(const BulkEntry&)>& each) const;

  // The key of an address or range, and back.
  std::string keyOf(const Address& address) const;
  std::optional<Address> addressOf(const std::string& key) const;
  const std::string& prefix() const { return blocked_; }

 private:
  void run();
  Result<std::int64_t> resync();
  Status applyEvent(const EtcdEvent& event);
  void applyInOrder(const std::vector<EtcdEvent>& events);
  void recordApplied(const EtcdEvent& event, const Status& done);
  void setConnected(bool connected, const std::string& why);

  EtcdClient& etcd_;
  Firewall& local_;
  const std::string blocked_;  // prefix + "blocked/"
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex lock_;
  std::condition_variable applied_;
  FleetState state_;
  bool outageTold_ = false;  // the log has said etcd is unreachable
  std::map<std::int64_t, std::string> failures_;  // by revision, the last few
};
