// How endpoints answer a failed firewall operation.
#pragma once

#include "http/http.h"
#include "util/result.h"

// True when the back end has logged the failure itself.
bool loggedByBackEnd(const Error& error);

// 500 or 503 with the back end's own text for what it logged; 503 for a
// busy firewall, and with Retry-After for too many listings; 409 for a removal that a blocked range would make
// untrue; else status 400 with the endpoint's failure text.
void answerFirewallFailure(HttpResponse& response, const Error& error, const char* failure);

// The answers to a block that would lock someone out.
inline constexpr const char* kAllowlisted = "address is on the allowlist";
inline constexpr const char* kCallersOwn = "address is the caller's own";
inline constexpr const char* kFleetStore = "address is the fleet's etcd";

// The answer's words for a block that would lock someone out.
const char* lockOutAnswer(bool callersOwn, bool controlPlane);
