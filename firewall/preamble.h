// The steps every endpoint runs before its own work: get a rule manager,
// then make sure the managed chain is set up.
//
// Firewall work is serialised only where it must be: setting the chain up
// and flushing it run alone; address operations run side by side (each
// address endpoint also serialises on its address, see endpoints/).
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>

#include <pthread.h>

#include "util/http.h"
#include "util/rule_manager.h"

// A reader-writer lock that lets a waiting writer in before new readers,
// so a flush is not starved by a steady stream of address operations.
class ChainLock {
 public:
  ChainLock();
  ~ChainLock();
  ChainLock(const ChainLock&) = delete;
  ChainLock& operator=(const ChainLock&) = delete;
  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

enum class ChainAccess {
  shared,     // address operations
  exclusive,  // the flush
};

// What the preamble hands an endpoint: the request's rule manager and its
// hold on the managed chain (one of the two locks), released when the
// request ends.
struct PreparedFirewall {
  RuleManager rules;
  std::shared_lock<ChainLock> sharedHold;
  std::unique_lock<ChainLock> exclusiveHold;
};

// Either the firewall, ready for the endpoint's one rule operation, or
// nullopt when the request has already been answered with an error.
std::optional<PreparedFirewall> runEndpointPreamble(HttpResponse& response, ChainAccess access);
