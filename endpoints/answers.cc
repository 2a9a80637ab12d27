#include "endpoints/answers.h"

#include "firewall/firewall.h"

bool loggedByBackEnd(const Error& error) { return error.cause == kLoggedByBackEnd; }

void answerFirewallFailure(HttpResponse& response, const Error& error, const char* failure) {
  if (loggedByBackEnd(error))
    answerError(response, error.text == kFirewallBusy ? 503 : 500, error.text);
  else if (error.cause == kFirewallBusy)
    answerError(response, 503, kFirewallBusy);
  else if (error.cause == kFleetUnavailable)
    answerError(response, 503, kFleetUnavailable);
  else if (error.cause == kInsideBlockedRange)
    answerError(response, 409, kInsideBlockedRange);
  else
    answerError(response, 400, failure);
}
