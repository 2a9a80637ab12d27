// The fleet's keys in etcd: one a blocked address or range under the
// prefix's "blocked/" ("/zaruvudu/blocked/192.0.2.1",
// "/zaruvudu/blocked/10.0.0.0/8"), named by its canonical text; its value
// a small JSON object (when, from which host, by which token, and
// "expires" for a block that ends).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "access/allowlist.h"
#include "address/address_text.h"
#include "firewall/firewall.h"

class FleetKeys {
 public:
  // blocked: the prefix with "blocked/".
  explicit FleetKeys(std::string blocked);

  // The key of an address or range, and back: only the canonical key of
  // an address is an entry ("blocked/10.0.0.1", not "blocked/010.0.0.1").
  std::string keyOf(const Address& address) const;
  std::optional<Address> addressOf(const std::string& key) const;
  const std::string& prefix() const { return blocked_; }
  // A key among the entries that is none ("blocked/~step/HOST"): a write
  // to it gives the watches a revision of their own, for a host that must
  // know it holds what etcd held at a revision of a key they do not see.
  std::string stepKeyOf(const std::string& host) const { return blocked_ + kStep + host; }

  // One key as this host applies it: the entry, or why it is skipped.
  struct Decision {
    std::optional<BulkEntry> entry;
    std::string skipped;  // why, when there is no entry to apply
    // Nothing to apply and nothing to say: an entry whose time is up (its
    // delete follows), or a step key.
    bool quiet = false;
  };
  // guard: what this host never blocks.
  Decision decide(const std::string& key, const std::string& value, const std::vector<Allowlist::Entry>& guard) const;

 private:
  static constexpr const char* kStep = "~step/";
  std::string blocked_;
};
