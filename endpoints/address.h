// GET /addip/{ipaddress} and GET /removeip/{ipaddress}: block and unblock
// one IPv4 address with a rule in the managed chain. Both are idempotent.
#pragma once

#include "util/http.h"

void addIPAddress(HttpResponse& response, const HttpRequest& request);
void removeIPAddress(HttpResponse& response, const HttpRequest& request);
