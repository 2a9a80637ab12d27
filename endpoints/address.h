// GET /addip/{ipaddress} and GET /removeip/{ipaddress}: block and unblock
// one address. Both are idempotent. With a back end that takes sets of
// addresses, also IPv6, ranges as /addip/{ipaddress}/{prefix}, and
// /addip/...?timeout=DURATION.
#pragma once

#include "http/http.h"

void addIPAddress(HttpResponse& response, const HttpRequest& request);
void removeIPAddress(HttpResponse& response, const HttpRequest& request);
