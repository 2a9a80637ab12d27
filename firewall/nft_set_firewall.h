// The set back end: the service's own nftables table "inet zaruvudu",
// changed in-process through libnftables.
//
// Single addresses live in hash sets with per-element timeouts ("v4",
// "v6"); ranges in one hash set per prefix length in use ("v4_24",
// "v6_48"), matched on the source masked to that length. Base chains on
// the input and forward hooks, at a priority before iptables' filter
// chains, send every source found in a set to the verdict. Nothing is
// touched at start-up; the first request creates the table whole in one
// transaction, unless it is there (sets survive a restart of the service);
// a range set is created with its rules the same way when first needed. A
// request that finds the table or a set gone creates it again.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "firewall/firewall.h"
#include "host/nft.h"
#include "util/group_commit.h"
#include "host/nft_reader.h"

inline constexpr const char* kNftTable = "inet zaruvudu";
// Elements changed in one transaction by a bulk change.
inline constexpr size_t kBulkTransactionElements = 50'000;
// Single-address changes that arrive together, run in one transaction.
inline constexpr size_t kChangesTogether = 64;

class NftSetFirewall : public Firewall {
 public:
  // verdict: "reject" or "drop".
  NftSetFirewall(Nft& nft, NftReader& reader, std::string verdict);
  bool takesSetsOfAddresses() const override { return true; }
  std::string flushed() const override;
  Status add(const Address& address, std::optional<std::chrono::seconds> timeout) override;
  Status remove(const Address& address) override;
  Status flush() override;
  Status addMany(const std::vector<BulkEntry>& entries) override;
  Status removeMany(const std::vector<BulkEntry>& entries) override;
  Status list(const BlockedHandler& each) override;
  Result<FirewallCounts> counts() override;
  Result<std::optional<Address>> coveringRange(const Address& address) override;
  Status removeManyEvenIfCovered(const std::vector<BulkEntry>& entries) override;

 private:
  // Makes sure the table, the sets given and the base chains' rules for
  // every set are there (read over netlink on every call; made in one
  // transaction when anything is missing). Failures are logged here.
  Status ready(const std::set<std::string>& sets);
  // Reads the table's set names once; called with lock_ held.
  Status loadLocked();
  // Runs the commands once ready; again after making what a failure shows
  // to be missing.
  Status run(const std::set<std::string>& sets, const std::string& commands);
  // One address's change, run in one transaction with the changes of the
  // requests that arrive meanwhile (the check and libnftables' own reads
  // are then paid once for all of them).
  struct Change {
    std::set<std::string> sets;
    std::string commands;
  };
  Status change(Change c) { return changes_.submit(c); }
  std::vector<Status> runTogether(const std::vector<const Change*>& batch);
  Status addInBatches(const std::vector<BulkEntry>& entries);
  Status removeInBatches(const std::vector<BulkEntry>& entries);
  std::string tableCommands(const std::set<std::string>& sets) const;

  Nft& nft_;
  NftReader& reader_;
  const std::string verdict_;
  std::mutex lock_;             // one check and set-up at a time; guards what follows
  bool loaded_ = false;         // sets_ has been read from the kernel
  std::set<std::string> sets_;  // the table's sets
  GroupCommit<Change, Status> changes_;
};

// The set an address or range goes in, and back.
std::string setNameFor(const Address& address);
std::optional<Address> fromSetElement(const std::string& set, std::string_view key);
