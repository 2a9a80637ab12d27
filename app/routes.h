// The service's routes, what every request passes before them, and the
// server's limits that follow from them.
#pragma once

#include "access/access_check.h"
#include "http/http_server.h"
#include "http/router.h"
#include "metrics/metrics.h"

// Every endpoint; the ranges' routes when the back end takes sets of
// addresses, and /metrics when metrics is given.
void addRoutes(Router& router, const AccessPolicy& policy, bool ranges, Metrics* metrics);

// What the server runs for a request: the access check, then the router;
// the answer counted when metrics is given.
HttpHandler admittedThrough(const Router& router, const AccessPolicy& policy, Metrics* metrics);

// Only the bulk routes take large bodies, and with tokens in use only from
// a caller with one.
ServerLimits serverLimits(const AccessPolicy& policy);
