// FleetFirewall is what the endpoints see in fleet mode: a change goes to
// etcd and is answered once this host's firewall holds it (so the answer
// is true at least here); listings read etcd.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "fleet/etcd_client.h"
#include "fleet/fleet_sync.h"

class FleetFirewall : public ForwardingFirewall {
 public:
  // host and tokenName go into each key's value.
  FleetFirewall(EtcdClient& etcd, Firewall& local, FleetSync& sync, std::string host);
  Status add(const Address& address, std::optional<std::chrono::seconds> timeout) override;
  Status remove(const Address& address) override;
  Status flush() override;
  Status addMany(const std::vector<BulkEntry>& entries) override;
  Status removeMany(const std::vector<BulkEntry>& entries) override;
  Status list(const BlockedHandler& each) override;

 private:
  // `changed`: whether the write changed its key (FleetSync::waitApplied).
  Status committed(Result<std::int64_t> revision, const FleetSync::Mark& before, bool changed = true);
  // A revision the watch brings, after `revision`: that of a write to
  // this host's step key (FleetKeys::stepKeyOf), or `revision` itself
  // when the step cannot be written (logged).
  std::int64_t steppedPast(std::int64_t revision);
  // The revision of the fleet's last flush mark (0: none).
  Result<std::int64_t> flushMark();
  // One put or delete, sent together with the others that arrive while a
  // transaction is in flight: the revision it was committed at.
  // `changed`: whether it changed its key (a delete of an absent key does not).
  Result<std::int64_t> together(EtcdClient::Change change, bool* changed = nullptr);
  // Nothing committed, or the first `done` changes in order.
  Error failed(const Error& error, size_t done = 0);
  std::string valueFor(std::optional<std::chrono::seconds> timeout) const;
  std::string valueFor(std::optional<std::chrono::seconds> timeout, const std::string& requester) const;

  EtcdClient& etcd_;
  Firewall& local_;
  FleetSync& sync_;
  const std::string host_;
  const std::string flushKey_;  // the flush mark, beside the entries: prefix + "flushed"

  // The single changes waiting to go (together).
  struct Waiting {
    EtcdClient::Change change;
    std::optional<Result<std::int64_t>> result;
    bool changed = true;
  };
  std::mutex waitingLock_;
  std::condition_variable sent_;
  std::deque<Waiting*> waiting_;
  int sending_ = 0;  // transactions of them in flight
};

// The key of a fleet's flush mark, of the prefix of its entries
// ("/zaruvudu/blocked/" -> "/zaruvudu/flushed").
std::string flushKeyOf(const std::string& blocked);

// The token name the next change of this thread goes into etcd with.
void setFleetRequester(std::string tokenName);

// How long an answer waits for this host's firewall to hold a change that
// etcd has committed.
inline constexpr std::chrono::milliseconds kFleetApplyWait{10'000};
// How many keys a flush deletes at a time.
inline constexpr std::int64_t kFlushPageKeys = 10'000;
// How often a bulk change is sent again, each time after a flush that came
// while it was under way, before it is refused.
inline constexpr int kBulkRoundsAfterFlushes = 3;
// How many changes go to etcd in one transaction (etcd's default limit).
inline constexpr size_t kFleetTxnOps = 128;
