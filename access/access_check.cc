/*
 * Decides whether a request may be served and writes who sent it to the log. admit() has to run
 * first, because the token name it stores in the request is what logRequester() later prints; both
 * build their text from the same two helpers.
 */
#include "access/access_check.h"

#include "util/log.h"

namespace {

std::string who(const HttpRequest& request) {
  std::string text = "from " + (request.peer.empty() ? std::string("an unknown address") : request.peer);
  if (!request.peerCertificate.empty())
    text += " certificate " + logger::quoted(request.peerCertificate, kShownSubjectBytes);
  if (!request.tokenName.empty()) text += " token " + request.tokenName;
  return text;
}

std::string what(const HttpRequest& request) {
  return logger::shown(request.method) + " " + logger::shown(request.target);
}

}  // namespace

bool admit(const AccessPolicy& policy, HttpRequest& request, HttpResponse& response) {
  // Without a token file every request passes here, and tokenName stays as it was.
  if (policy.tokens == nullptr) return true;
  std::string problem;
  TokenCheck check = policy.tokens->check(request.authorization, &problem);
  // A problem concerns the token file rather than this request, so it is logged even when the
  // request is then accepted.
  if (!problem.empty()) logger::joined({problem});
  if (check.outcome == TokenCheck::accepted) {
    request.tokenName = check.name;
    return true;
  }
  logger::joined({"refused request " + who(request) + ": " + check.reason() + ":", what(request)});
  response.setHeader("WWW-Authenticate", check.outcome == TokenCheck::missing
                                             ? "Bearer realm=\"zaruvudu\""
                                             : "Bearer realm=\"zaruvudu\", error=\"invalid_token\"");
  answerError(response, 401, "unauthorized");
  return false;
}

void logRequester(const HttpRequest& request) {
  logger::lead({"request " + who(request) + ":", what(request)});
}
