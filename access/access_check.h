// Who may call the service, and the log line that says who did.
#pragma once

#include "access/tokens.h"
#include "http/http.h"

struct AccessPolicy {
  TokenFile* tokens = nullptr;     // when set, every request needs one of them
  bool clientCertificates = false;  // the server asks for them (mutual TLS)
  // Whether the log says who asked.
  bool identifies() const { return tokens != nullptr || clientCertificates; }
};

// Lets the request in, or answers it 401 (with "WWW-Authenticate: Bearer")
// and logs the refusal with its reason. Sets request.tokenName.
bool admit(const AccessPolicy& policy, HttpRequest& request, HttpResponse& response);

// How much of a client certificate's subject the log shows: well above
// any real one (RFC 5280's bounds make a few hundred bytes).
inline constexpr size_t kShownSubjectBytes = 1024;

// "request from 192.0.2.1 certificate "CN=ops" token ops: GET /addip/...",
// the subject whole and quoted, written with the endpoint's first line
// (logger::lead): the endpoint then calls logger::flushLead() when it is
// done.
void logRequester(const HttpRequest& request);
