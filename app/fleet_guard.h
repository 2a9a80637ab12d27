// The lock-out guard of a host in a fleet: the addresses of its etcd
// endpoints are never blocked, neither through the API nor by what etcd
// holds; those their names give at start, and those the connections reach
// later (a member that moved, a name that now gives another address).
#pragma once

#include <memory>

#include "access/allowlist.h"
#include "access/learnt_addresses.h"
#include "fleet/etcd_client.h"
#include "fleet/etcd_watch_grpc.h"
#include "util/result.h"

// Has the connections made with `options` tell `reached` of the addresses
// they reach: one not known at start is guarded from then on, said once.
void learnReachedAddresses(EtcdOptions& options, const std::shared_ptr<LearntAddresses>& reached);

// The endpoints' addresses as their names give them now, and those
// `reached` learns later, guarded on the allowlist; the error of a name
// that does not resolve, after the option that gave it ("-fleet: ...").
Status guardFleetEndpoints(Allowlist& allowlist, const EtcdClient& etcd, const EtcdGrpcWatch* watch,
                           const std::shared_ptr<LearntAddresses>& reached);
