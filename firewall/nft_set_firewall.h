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
#include <set>
#include <string>

#include "firewall/firewall.h"
#include "util/nft.h"

inline constexpr const char* kNftTable = "inet zaruvudu";

class NftSetFirewall : public Firewall {
 public:
  // verdict: "reject" or "drop".
  NftSetFirewall(Nft& nft, std::string verdict) : nft_(nft), verdict_(std::move(verdict)) {}
  bool takesSetsOfAddresses() const override { return true; }
  std::string flushed() const override;
  Status add(const Address& address, std::optional<std::chrono::seconds> timeout) override;
  Status remove(const Address& address) override;
  Status flush() override;

 private:
  // Runs the commands, creating the table and the set they need first
  // when missing; set-up failures are logged here.
  Status runWithSet(const std::string& set, const std::string& commands);
  Status ensure(const std::string& set);
  std::string tableCommands() const;
  std::string setCommands(const std::string& set, const char* verb) const;

  Nft& nft_;
  const std::string verdict_;
  std::mutex lock_;             // one set-up at a time; guards sets_
  std::set<std::string> sets_;  // the sets known to exist with their rules
};

// The set an address or range goes in.
std::string setNameFor(const Address& address);
