// The set back end: the service's own nftables table "inet zaruvudu"
// (laid out as firewall/nft_set_layout.h tells), made through
// libnftables, its elements changed over netlink directly.
//
// Nothing is touched at start-up but a table of the layout before shards,
// which is made into the sharded one in one netlink transaction
// (firewall/nft_set_migration.h); the first request creates the table
// whole in one transaction, unless it is there (sets survive a restart of
// the service); a range set is created with its rules the same way when
// first needed. A request that finds the table or a set gone creates it
// again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "firewall/firewall.h"
#include "firewall/nft_set_layout.h"
#include "host/nft.h"
#include "host/nft_commits.h"
#include "util/group_commit.h"
#include "host/nft_monitor.h"
#include "host/nft_reader.h"
#include "host/nft_writer.h"

// Elements changed in one transaction by a bulk change.
inline constexpr size_t kBulkTransactionElements = 50'000;
// Single-address changes that arrive together, run in one transaction.
inline constexpr size_t kChangesTogether = 64;
// Transactions of changes that came meanwhile that the request which ran
// one runs after it before it answers, while others wait: a waiter woken
// to run them must first be scheduled, and nothing is committed meanwhile.
inline constexpr size_t kFollowOnTransactions = 2;

// How long a bulk change waits for a flush under way, and a flush for the
// bulk changes under way (a bulk of a million takes a few seconds).
inline constexpr std::chrono::seconds kBulkWaitForFlush{30};
inline constexpr std::chrono::seconds kFlushWaitForBulk{60};
// Listings under way at once (each holds the readings of a few whole sets,
// and a thread for each); one more waits for its turn at most
// kListingWait, then is refused as busy.
inline constexpr std::ptrdiff_t kListingsAtOnce = 4;
inline constexpr std::chrono::seconds kListingWait{5};
// The set made for a moment to learn how the kernel treats a second add.
inline constexpr const char* kProbeSet = "probe";

class NftSetFirewall : public Firewall {
 public:
  // verdict: "reject" or "drop".
  // commits: told which tables the ruleset's commits touched, for the
  // move to shards (none: any commit while it reads starts it over);
  // watchCommits makes a watch of the same for each listing (none: any
  // commit while a set is read spoils that reading).
  using CommitWatchMaker = std::function<std::unique_ptr<NftCommits>()>;
  NftSetFirewall(Nft& nft, NftReader& reader, NftWriter& writer, NftMonitor& monitor, std::string verdict,
                 NftCommits* commits = nullptr, CommitWatchMaker watchCommits = {});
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
  // At start-up: a table of the layout before shards made into the
  // sharded one (nothing else is touched).
  Status prepare();

 private:
  // Element changes to one set; a removal's are dropped when its set is
  // not there (nothing to remove, nothing to make).
  struct Item {
    std::string key;
    std::optional<std::uint64_t> timeoutMs;
  };
  struct Change {
    std::string set;
    bool removal = false;
    std::vector<Item> items;
  };
  // Makes sure the table, the sets given and the base chains' rules for
  // every set are there (the rules read over netlink when the kernel's
  // notifications tell of a change; made in one transaction when anything
  // is missing), unless nothing is wanted and there is no table.
  // Failures are logged here.
  Status ready(const std::set<std::string>& wanted);
  // Reads the table's set names once; called with lock_ held.
  Status loadLocked();
  Status migrateLocked();
  void probeTimeoutUpdates();
  // Runs the changes in one transaction once ready; again after making
  // what a failure shows to be missing.
  Status apply(const std::vector<const Change*>& changes);
  // Single-address changes are run in one transaction with the changes of
  // the requests that arrive meanwhile.
  std::vector<Status> runTogether(const std::vector<const Change*>& batch);
  // The kernel's element changes for a change, once the kernel's way is known.
  void appendOps(const Change& change, std::vector<ElementChange>& ops);
  Result<std::shared_lock<std::shared_timed_mutex>> bulkPass();
  Status applyInTransactions(const std::map<std::string, std::vector<Item>>& bySet, bool removal);

  Nft& nft_;
  NftReader& reader_;
  NftWriter& writer_;
  NftMonitor& monitor_;
  NftCommits* commits_;
  const CommitWatchMaker watchCommits_;
  const std::string verdict_;
  std::mutex lock_;             // one check and set-up at a time; guards what follows
  bool loaded_ = false;         // sets_ has been read from the kernel
  std::set<std::string> sets_;  // the table's sets
  bool whole_ = false;          // and every set, chain and rule was there when last looked
  bool probed_ = false;         // the kernel's way with a second add is known:
  bool inPlace_ = false;        // it sets the timeout anew (else add, delete, add)
  // The ruleset's generation at which the kernel last refused the move to
  // shards, and why.
  std::optional<std::pair<std::uint32_t, Error>> refused_;
  bool refusalWatched_ = false;  // commits_ tells of commits to the table since refused_'s
  // Bulk changes share it; a flush holds it alone.
  std::shared_timed_mutex bulk_;
  GroupCommit<Change, Status> changes_;
  std::counting_semaphore<kListingsAtOnce> listings_{kListingsAtOnce};  // turns of listings
};

