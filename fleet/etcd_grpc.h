// What the fleet's gRPC calls to etcd share: the TLS files of the client's
// options (https endpoints: the CA, and the client's certificate and key),
// a channel to an endpoint, and the wait for its connection. Nothing of
// gRPC's own is made before the first channel: gRPC starts threads of its
// own then, and those must not be made before the service has blocked the
// signals it takes as events.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "fleet/etcd_client.h"
#include "util/result.h"

// The TLS files of the options, read; fails when a file cannot be read,
// or a certificate comes without its key.
Result<grpc::SslCredentialsOptions> etcdGrpcTlsFiles(const EtcdOptions& options);

// A channel to the endpoint (over TLS with `tls` where it asks for it):
// answers up to `maxAnswer` bytes, no retries of gRPC's own, and a
// connection lost is tried again within a second. With `own`, the channel
// has a connection of its own, not shared with other channels to the same
// endpoint.
std::shared_ptr<grpc::Channel> etcdGrpcChannel(const EtcdEndpoint& e, const grpc::SslCredentialsOptions& tls,
                                               int maxAnswer, bool own);

// Until the channel is connected, or has failed to connect (a refused
// connection fails at once, not at the deadline); an error when neither
// came by the deadline. A call on a channel that failed to connect fails
// at once, with the reason.
Status etcdGrpcConnecting(grpc::Channel& channel, const EtcdEndpoint& e, std::chrono::steady_clock::time_point deadline);

// The address in the peer of a gRPC call as gRPC tells it ("ipv4:192.0.2.1:2379",
// "ipv6:[2001:db8::1]:2379", the brackets maybe percent-encoded): "192.0.2.1",
// "2001:db8::1"; "" for any other peer.
std::string grpcPeerAddress(const std::string& peer);

// Tells options.reached, when set, of the address the call on `context`
// reached (once it has been answered).
void tellReached(const EtcdOptions& options, const EtcdEndpoint& e, const grpc::ClientContext& context);
