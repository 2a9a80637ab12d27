// Addresses that are never blocked, so that a request cannot lock the host
// out: by default its own addresses and loopback.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/learnt_addresses.h"
#include "address/address_text.h"
#include "host/interfaces.h"

inline constexpr std::string_view kDefaultAllowlist = "self,127.0.0.0/8,::1";

// Whether the two address ranges share an address (a single address is a
// range of one).
bool overlaps(const Address& a, const Address& b);

class Allowlist {
 public:
  using InterfaceReader = std::function<Result<std::vector<InterfaceAddress>>()>;

  // "none", or addresses, CIDR ranges and the word "self" (every address of
  // the host's interfaces and every local route, as they are when asked),
  // comma-separated.
  // Without a reader of its own, "self" reads them through an
  // InterfaceWatch.
  static Result<Allowlist> parse(std::string_view list, InterfaceReader interfaces = {});

  // What is protected now: the ranges, and for "self" the host's addresses
  // as they are at this moment. When those cannot be read, "self" is
  // 0.0.0.0/0 and ::/0: no block is better than a locked-out host.
  struct Entry {
    Address range;
    std::string shown;  // "127.0.0.0/8", "self (192.0.2.5)"
    bool controlPlane = false;  // protected even with "none"
  };
  std::vector<Entry> entries() const { return *current(); }
  // The same, shared: made anew only when the host's addresses are not
  // those it was last made from (they are read each time all the same).
  std::shared_ptr<const std::vector<Entry>> current() const;

  bool empty() const { return ranges_.empty() && !self_; }

  // An address that is never blocked, even with "none": what this host
  // cannot do without (the fleet's etcd), shown as `shown`.
  void protect(const Address& address, std::string shown);
  // The same for each address `learnt` holds at the time asked (its
  // content may change while this is used), shown as "label (address)".
  void protectLearnt(std::shared_ptr<const LearntAddresses> learnt, std::string label);

 private:
  std::vector<Entry> make(const Result<std::vector<InterfaceAddress>>& own, const std::vector<Address>& learnt) const;
  LearntAddresses::Snapshot learntNow() const;

  std::vector<Address> ranges_;
  std::vector<Entry> always_;
  std::shared_ptr<const LearntAddresses> learnt_;
  std::string learntLabel_;
  bool self_ = false;
  InterfaceReader interfaces_;
  // The entries last made, and the host's addresses and the version of the
  // learnt ones they were made from.
  struct Made {
    std::mutex lock;
    std::vector<InterfaceAddress> from;
    std::uint64_t learntVersion = 0;
    std::shared_ptr<const std::vector<Entry>> entries;  // null: none to reuse
  };
  std::shared_ptr<Made> made_ = std::make_shared<Made>();
};

// The guard the address endpoints consult; null for none.
void setAllowlist(const Allowlist* allowlist);

// Whether blocking an address would lock someone out, for one request:
// it is on the allowlist, or it holds the caller's own address (whose
// answer could then never arrive). The allowlist is resolved once, when
// the guard is made.
class LockOutGuard {
 public:
  explicit LockOutGuard(const std::string& peer);
  struct Risk {
    bool callersOwn;
    std::string shown;  // the caller's address, or the allowlist entry
    bool controlPlane = false;  // the entry is one that "none" keeps
  };
  std::optional<Risk> risk(const Address& blocked) const;

 private:
  std::optional<Address> caller_;
  std::shared_ptr<const std::vector<Allowlist::Entry>> allowed_;
};
