#include "app/routes.h"

#include <memory>
#include <string_view>

#include "endpoints/address.h"
#include "endpoints/blocked.h"
#include "endpoints/bulk.h"
#include "endpoints/flush_chain.h"
#include "fleet/fleet_firewall.h"
#include "util/log.h"

void addRoutes(Router& router, const AccessPolicy& policy, bool ranges, Metrics* metrics) {
  // Each endpoint, after the line that says who asked when callers are
  // identified.
  auto route = [&](const char* method, const char* pattern, void (*serve)(HttpResponse&, HttpRequest&)) {
    router.handle(method, pattern, [serve, &policy](HttpRequest& req, HttpResponse& res) {
      if (policy.identifies()) logRequester(req);
      setFleetRequester(req.tokenName);
      serve(res, req);
      logger::flushLead();
    });
  };
  route("GET", "/addip/{ipaddress}", [](HttpResponse& res, HttpRequest& req) { addIPAddress(res, req); });
  route("GET", "/removeip/{ipaddress}", [](HttpResponse& res, HttpRequest& req) { removeIPAddress(res, req); });
  if (ranges) {
    route("GET", "/addip/{ipaddress}/{prefix}", [](HttpResponse& res, HttpRequest& req) { addIPAddress(res, req); });
    route("GET", "/removeip/{ipaddress}/{prefix}",
          [](HttpResponse& res, HttpRequest& req) { removeIPAddress(res, req); });
  }
  route("GET", "/flushchain", [](HttpResponse& res, HttpRequest& req) { flushChain(res, req); });
  // The read-only routes answer HEAD with the head of their GET; the
  // others never run for it (405), since a HEAD must change nothing.
  for (const char* method : {"GET", "HEAD"})
    route(method, "/blocked", [](HttpResponse& res, HttpRequest& req) { listBlocked(res, req); });
  route("POST", "/addip", [](HttpResponse& res, HttpRequest& req) { addIPAddresses(res, req); });
  route("POST", "/removeip", [](HttpResponse& res, HttpRequest& req) { removeIPAddresses(res, req); });
  if (metrics)
    for (const char* method : {"GET", "HEAD"})
      router.handle(method, "/metrics", [metrics](HttpRequest&, HttpResponse& res) { metrics->serve(res); });
}

HttpHandler admittedThrough(const Router& router, const AccessPolicy& policy, Metrics* metrics) {
  return [&router, &policy, metrics](HttpRequest& req, HttpResponse& res) {
    if (admit(policy, req, res)) router.serve(req, res);
    if (metrics) metrics->request(req.route, res.status);
  };
}

ServerLimits serverLimits(const AccessPolicy& policy) {
  ServerLimits limits;
  limits.bodyBytesFor = [&policy](const HttpRequest& head, HttpResponse* refusal) -> size_t {
    std::string_view path = std::string_view(head.target).substr(0, head.target.find('?'));
    if (head.method != "POST" || (path != "/addip" && path != "/removeip")) return 0;
    // A caller without a token that is let in is refused now, as it would
    // be once its body were read (this may be the first look at a changed
    // token file: what is wrong with it is said here then).
    HttpRequest request = head;
    if (!admit(policy, request, *refusal)) return 0;
    return kBulkBodyBytes;
  };
  limits.largeBodiesBytes = kBulkBodiesBytes;
  return limits;
}
