// Addresses that the host learns while it runs and must never block: the
// fleet's etcd members as its connections reach them, which may not be
// those their names gave at start (a member moved, DNS changed).
// Thread-safe: learnt from the threads that make the connections, read by
// the guard of every request and of every entry applied from etcd.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "address/address_text.h"

// How many learnt addresses are remembered: well above any cluster's
// members and relays. Past it, the one reached least lately goes first.
inline constexpr size_t kLearntAddressLimit = 64;

class LearntAddresses {
 public:
  explicit LearntAddresses(size_t limit = kLearntAddressLimit);

  // Known from the start (protected as such elsewhere): never learnt,
  // never dropped.
  void knownAtStart(const Address& address);

  struct Learnt {
    bool fresh = false;              // not known before: the guard holds it now
    std::optional<Address> dropped;  // the one it took the place of, at the limit
  };
  // An address reached now: remembered, or made the latest reached again.
  Learnt learn(const Address& address);

  // The learnt ones, and a number that changes whenever they do (not when
  // one known already is reached again).
  struct Snapshot {
    std::uint64_t version = 0;
    std::vector<Address> addresses;
  };
  Snapshot snapshot() const;
  std::uint64_t version() const;

 private:
  struct Remembered {
    Address address;
    std::uint64_t reached = 0;  // when, in learn() calls
  };
  const size_t limit_;
  mutable std::mutex lock_;
  std::vector<Address> atStart_;
  std::vector<Remembered> learnt_;
  std::uint64_t calls_ = 0;
  std::uint64_t version_ = 0;
};
