// The client's reads and writes over gRPC, on the members' own port:
// etcd's KV service (ranges, puts, deletes, transactions) and the grant of
// a lease. Each call has its time limit; a call that fails on one
// endpoint is tried on the next, in the time left, starting from the one
// that answered last. Channels are kept, several to each endpoint, so
// that many calls at once are spread over several connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fleet/etcd_client.h"
#include "util/result.h"

class EtcdKvGrpc {
 public:
  // `preferred` is the endpoint to start on, and the one that answered
  // last after each call.
  static Result<std::unique_ptr<EtcdKvGrpc>> create(const EtcdOptions& options, std::vector<EtcdEndpoint> endpoints,
                                                    std::atomic<size_t>& preferred);
  ~EtcdKvGrpc();

  Result<std::int64_t> put(const std::string& key, const std::string& value, std::int64_t lease);
  // The key, or the keys from it up to (not including) `end`.
  Result<std::int64_t> removeKeys(const std::string& key, const std::string* end);
  // The changes in one transaction, made only while every key of
  // `unchanged` is as it was (else kEtcdChanged, nothing applied). With
  // `changedEach`, whether each change changed its key (a delete of a key
  // that is not there, or one made only at a revision, may not).
  Result<std::int64_t> apply(const std::vector<EtcdClient::Unchanged>& unchanged,
                             const std::vector<EtcdClient::Change>& changes, std::vector<bool>* changedEach = nullptr);
  Result<std::int64_t> grantLease(std::int64_t seconds);
  // The keys from `key` up to `end`, at most `limit` (0: all), as of
  // `revision` (0: now); with `keysOnly`, without values; with a nonzero
  // `minMod`/`maxMod`, those last changed in between.
  struct RangeAsk {
    std::string key, end;
    std::int64_t limit = 0, revision = 0;
    bool keysOnly = false;
    std::int64_t minMod = 0, maxMod = 0;
  };
  Result<EtcdPage> range(const RangeAsk& ask, std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit EtcdKvGrpc(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
