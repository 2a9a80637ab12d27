// The watch over gRPC: etcd's Watch service, on a member or on an etcd
// gRPC proxy (`etcd grpc-proxy start`), which serves many hosts' identical
// watches with one watch of its own on a member. Endpoints are given as
// for the client (http:// or https://host:port; https with the client's
// CA, certificate and key). Every wait has a bound: the connection and
// the watch's creation get the call timeout, and a watch that has said
// nothing for a while is asked for progress and must answer.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fleet/etcd_client.h"
#include "fleet/etcd_watch.h"
#include "util/result.h"

class EtcdGrpcWatch : public EtcdWatch {
 public:
  // Fails when an endpoint is not a URL it can use, or a TLS file cannot
  // be read.
  static Result<std::unique_ptr<EtcdGrpcWatch>> create(const EtcdOptions& options);
  ~EtcdGrpcWatch() override;

  // The addresses of the endpoints (names resolved now), as text.
  Result<std::vector<std::string>> endpointAddresses() const;

  // One watch stream on one endpoint (the next one after a failure).
  Result<WatchEnd> watch(const std::string& prefix, std::int64_t startRevision, const EventHandler& onEvents,
                         const std::function<bool()>& stop) override;
  std::string endpointInUse() const override;

 private:
  struct Impl;
  explicit EtcdGrpcWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};
