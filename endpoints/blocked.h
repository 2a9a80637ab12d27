// GET /blocked: every blocked address and range, as one JSON object
// streamed as the firewall is read:
//   {"blocked":[{"address":"192.0.2.1"},{"address":"2001:db8::/32","expires":3599}]}
// "expires" is the whole seconds left, for entries that expire.
#pragma once

#include "http/http.h"

void listBlocked(HttpResponse& response, const HttpRequest& request);
