/*
 * Keeps a bounded set of addresses reached at run time, apart from those known at the start.
 * learn() adds or refreshes one and may evict another, snapshot() copies the set out, and
 * version() tells a reader cheaply whether its copy is still current. One mutex guards the lists
 * and both counters.
 */
#include "access/learnt_addresses.h"

#include <algorithm>

namespace {

bool same(const Address& a, const Address& b) { return a.v6 == b.v6 && a.prefix == b.prefix && a.bytes == b.bytes; }

}  // namespace

// At least 1, because learn() would otherwise look for the least recent entry of an empty list and
// dereference its end.
LearntAddresses::LearntAddresses(size_t limit) : limit_(std::max<size_t>(limit, 1)) {}

void LearntAddresses::knownAtStart(const Address& address) {
  std::lock_guard<std::mutex> hold(lock_);
  const Address known = unmapped(address);
  if (std::none_of(atStart_.begin(), atStart_.end(), [&](const Address& a) { return same(a, known); }))
    atStart_.push_back(known);
  auto learnt = std::find_if(learnt_.begin(), learnt_.end(), [&](const Remembered& r) { return same(r.address, known); });
  if (learnt != learnt_.end()) {
    learnt_.erase(learnt);
    ++version_;
  }
}

LearntAddresses::Learnt LearntAddresses::learn(const Address& address) {
  const Address reached = unmapped(address);
  std::lock_guard<std::mutex> hold(lock_);
  ++calls_;
  Learnt outcome;
  if (std::any_of(atStart_.begin(), atStart_.end(), [&](const Address& a) { return same(a, reached); })) return outcome;
  for (Remembered& r : learnt_)
    if (same(r.address, reached)) {
      r.reached = calls_;
      return outcome;
    }
  // With a limit of 2, learning A, B, A, C leaves A at 3 and B at 2, so C takes B's place. The
  // address is copied out before erase() invalidates the iterator, and removal and addition count
  // as one version.
  if (learnt_.size() >= limit_) {
    auto least = std::min_element(learnt_.begin(), learnt_.end(),
                                  [](const Remembered& a, const Remembered& b) { return a.reached < b.reached; });
    outcome.dropped = least->address;
    learnt_.erase(least);
  }
  learnt_.push_back(Remembered{reached, calls_});
  ++version_;
  outcome.fresh = true;
  return outcome;
}

LearntAddresses::Snapshot LearntAddresses::snapshot() const {
  std::lock_guard<std::mutex> hold(lock_);
  Snapshot out;
  out.version = version_;
  out.addresses.reserve(learnt_.size());
  for (const Remembered& r : learnt_) out.addresses.push_back(r.address);
  return out;
}

std::uint64_t LearntAddresses::version() const {
  std::lock_guard<std::mutex> hold(lock_);
  return version_;
}
