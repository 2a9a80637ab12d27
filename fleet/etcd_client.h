// A client of etcd's v3 API on the members' client port: reads, writes
// and leases over gRPC (etcd's KV and Lease services), the watch through
// the JSON gateway (an HTTP/1.1 POST to /v3/watch, its keys and values in
// base64); over TCP, or TLS with a client certificate. Keys and values are
// bytes. Every call has a time limit; a call that fails on one endpoint is
// tried on the next.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/etcd_answers.h"
#include "fleet/etcd_watch.h"
#include "util/result.h"

struct EtcdOptions {
  std::vector<std::string> endpoints;  // "http://10.0.0.1:2379", "https://..."
  std::string ca, certificate, key;    // PEM files for https endpoints ("" for none)
  std::chrono::milliseconds callTimeout{5000};
  // For a page of a range: etcd answers a page of thousands of keys all at
  // once, and late when a whole fleet reads at the same time (a page that
  // times out is work etcd did for nothing, and does again).
  std::chrono::milliseconds pageTimeout{30000};
  // Told of the address that a connection to an endpoint reached (numeric:
  // "192.0.2.1", "2001:db8::1"), with the endpoint as given: as a
  // connection of the watch is made, and as a call is answered on one. The
  // same address comes again and again; from any thread. Empty: none.
  std::function<void(const std::string& endpoint, const std::string& address)> reached;
};

// One endpoint's URL, taken apart: http(s)://host:port.
struct EtcdEndpoint {
  bool tls = false;
  std::string host, port;
  std::string text;  // as given, for errors
};
Result<EtcdEndpoint> parseEtcdEndpoint(const std::string& url);
// Every URL taken apart; an error for the first that is no endpoint, or
// for none at all.
Result<std::vector<EtcdEndpoint>> parseEtcdEndpoints(const std::vector<std::string>& urls);
bool anyOverTls(const std::vector<EtcdEndpoint>& endpoints);
// The endpoint a host starts on, of n: chosen at random, so that a fleet's
// watches (and calls) are spread over the members instead of all on the
// first.
size_t startingEndpoint(size_t n);
// The addresses of the endpoints (names resolved now), as text.
Result<std::vector<std::string>> addressesOf(const std::vector<EtcdEndpoint>& endpoints);

class EtcdClient : public EtcdWatch {
 public:
  // Fails when an endpoint is not a URL it can use, or a TLS file cannot
  // be read.
  static Result<std::unique_ptr<EtcdClient>> create(const EtcdOptions& options);
  ~EtcdClient();

  // The addresses of the endpoints (names resolved now), as text.
  Result<std::vector<std::string>> endpointAddresses() const;

  // Each returns the revision etcd answered at (its header's).
  Result<std::int64_t> put(const std::string& key, const std::string& value, std::int64_t lease = 0);
  Result<std::int64_t> remove(const std::string& key);
  // The keys from `key` up to (not including) `end`.
  Result<std::int64_t> removeRange(const std::string& key, const std::string& end);
  // Several puts (lease 0: none) or deletes in one transaction: one revision.
  struct Change {
    std::string key;
    bool remove = false;
    std::string value;
    std::int64_t lease = 0;
    // Made only when the key's last change is still at this revision; the
    // others of the transaction are made either way.
    std::optional<std::int64_t> onlyIfAt{};
  };
  // With `changedEach`, whether each changed its key (EtcdKvGrpc::apply).
  Result<std::int64_t> apply(const std::vector<Change>& changes, std::vector<bool>* changedEach = nullptr);
  // A key's last change was at this revision (0: the key is absent).
  struct Unchanged {
    std::string key;
    std::int64_t modRevision = 0;
  };
  // The changes, only when every key is unchanged: an error of cause
  // kEtcdChanged when one is not (nothing applied).
  Result<std::int64_t> applyIf(const std::vector<Unchanged>& unchanged, const std::vector<Change>& changes);
  // A lease of the given seconds; its ID.
  Result<std::int64_t> grantLease(std::int64_t seconds);

  // One page of the keys under the prefix, from the key `from` on (""
  // for the first page), at most `limit`, as of `revision` (0: now);
  // within the page timeout, or the call timeout when `small` (a page of
  // a few keys).
  using Page = EtcdPage;
  Result<Page> range(const std::string& prefix, const std::string& from, std::int64_t limit,
                     std::int64_t revision, bool small = false);
  // Keys under the prefix (without values) whose last change is at a
  // revision after `after` and at or before `upTo`, at most `limit`
  // (etcd's min_mod_revision and max_mod_revision); a key deleted in
  // between is not among them. etcd's count_only does not heed those
  // bounds, so this asks for the keys themselves. Within the call timeout:
  // the answer is small, though the member looks through every key under
  // the prefix for it.
  Result<Page> changedKeys(const std::string& prefix, std::int64_t after, std::int64_t upTo, std::int64_t limit);

  // The watch through the gateway of a member (POST /v3/watch, its
  // answer a stream of JSON lines); a dead connection is found by TCP
  // keepalives.
  Result<WatchEnd> watch(const std::string& prefix, std::int64_t startRevision, const EventHandler& onEvents,
                         const std::function<bool()>& stop) override;
  std::string endpointInUse() const override;
  // The next watch begins on the endpoint after the one the last was on
  // (that one was found behind the others).
  void passOverWatched();

 private:
  struct Impl;
  Result<std::int64_t> removeKeys(const std::string& key, const std::string* end);
  explicit EtcdClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The cause of a transaction not applied because a key it was given
// unchanged had changed.
inline constexpr std::string_view kEtcdChanged = "a key changed meanwhile";

// The key just past every key that starts with the prefix (etcd's
// range_end for a prefix).
std::string prefixEnd(const std::string& prefix);
