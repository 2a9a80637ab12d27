/*
 * Turns a failed firewall operation into an HTTP answer by the error's cause. What no branch
 * recognizes becomes a 400 with the endpoint's own text.
 */
#include "endpoints/answers.h"

#include <string>

#include "firewall/firewall.h"

bool loggedByBackEnd(const Error& error) { return error.cause == kLoggedByBackEnd; }

void answerFirewallFailure(HttpResponse& response, const Error& error, const char* failure) {
  // Tested first because the marker takes the place of the cause: a busy firewall can then be told
  // only by its text.
  if (loggedByBackEnd(error))
    answerError(response, error.text == kFirewallBusy ? 503 : 500, error.text);
  else if (error.cause == kFirewallBusy)
    answerError(response, 503, kFirewallBusy);
  else if (error.cause == kListingsBusy) {
    answerError(response, 503, kListingsBusy);
    response.setHeader("Retry-After", std::to_string(kListingsBusyRetryAfter.count()));
  } else if (error.cause == kFleetUnavailable && error.done)
    // Committed in part: the first `done` entries stand for the fleet.
    writeError(response, 503,
               "{\"error\":\"" + std::string(kFleetUnavailable) + "\",\"committed\":" + std::to_string(*error.done) + "}\n");
  else if (error.cause == kFleetUnavailable)
    answerError(response, 503, kFleetUnavailable);
  else if (error.cause == kFleetNotHeldHere) {
    // The change stands for the fleet; this host has not caught up yet.
    answerSuccess(response, kFleetNotHeldHere);
    // Set after answerSuccess so that 202 stands whatever status that call leaves.
    response.status = 202;
  }
  else if (error.cause == kInsideBlockedRange)
    answerError(response, 409, kInsideBlockedRange);
  else
    answerError(response, 400, failure);
}

// When both flags are set the caller's own address is named; the allowlist is what remains when
// neither is.
const char* lockOutAnswer(bool callersOwn, bool controlPlane) {
  return callersOwn ? kCallersOwn : controlPlane ? kFleetStore : kAllowlisted;
}
