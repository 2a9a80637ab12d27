// A watch of a prefix in etcd, whichever way it reaches etcd (the JSON
// gateway of a member, or gRPC to a member or to a proxy that many hosts
// share): what the reconciler needs of one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "util/result.h"

struct EtcdEvent {
  bool deleted = false;
  std::string key, value;
  std::int64_t modRevision = 0;
};

class EtcdWatch {
 public:
  virtual ~EtcdWatch() = default;

  // How a watch ended without an error: etcd cancelled it because the
  // revision asked for is gone (compacted: resynchronise), or the handler
  // or `stop` said to.
  struct WatchEnd {
    bool compacted = false;
    std::int64_t compactRevision = 0;
  };
  // What a watch message says of the cluster that sent it.
  struct Header {
    std::int64_t revision = 0;
    std::uint64_t clusterId = 0;
  };
  // Called with each batch of events (the messages that arrived together)
  // and the header of the last message that had one; with no events too:
  // for the message that says the watch is created, and for progress.
  using EventHandler = std::function<bool(const std::vector<EtcdEvent>& events, const Header& header)>;

  // Watches the prefix from the revision on. Returns when the handler or
  // `stop` (asked about once a second) says to, when etcd cancels the
  // watch, or when the connection fails or goes quiet (an error).
  virtual Result<WatchEnd> watch(const std::string& prefix, std::int64_t startRevision, const EventHandler& onEvents,
                                 const std::function<bool()>& stop) = 0;
  // The endpoint the watch under way is on (the last one tried when none
  // is), as given: for the log.
  virtual std::string endpointInUse() const = 0;
};
