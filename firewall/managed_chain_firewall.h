// The default back end: one iptables rule per blocked address in the
// managed chain, changed by running the host's iptables command.
#pragma once

#include <string>

#include "firewall/firewall.h"

class ManagedChainFirewall : public Firewall {
 public:
  // target: the word after "-j" in every address rule.
  explicit ManagedChainFirewall(std::string target) : target_(std::move(target)) {}
  bool takesSetsOfAddresses() const override { return false; }
  std::string flushed() const override;
  Status add(const Address& address, std::optional<std::chrono::seconds> timeout) override;
  Status remove(const Address& address) override;
  Status flush() override;
  Status addMany(const std::vector<BulkEntry>& entries) override;
  Status removeMany(const std::vector<BulkEntry>& entries) override;
  Status list(const BlockedHandler& each) override;
  Result<FirewallCounts> counts() override;

 private:
  std::string target_;
};
