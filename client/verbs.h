// zaruvuductl's verbs but the feeds: each returns the exit code.
#pragma once

#include <string>

#include "client/service.h"

struct Output {
  bool json = false;
};

int addVerb(ServiceClient& service, const std::string& address, const std::string& timeout, const Output& out);
int removeVerb(ServiceClient& service, const std::string& address, const Output& out);
int flushVerb(ServiceClient& service, bool yes, const Output& out);
int listVerb(ServiceClient& service, bool expiringOnly, const Output& out);
int statusVerb(ServiceClient& service, const Output& out);

// "2d3h", "1h30m", "59m59s", "42s".
std::string shortDuration(long long seconds);
// Prints a failure (the service's words or why it was not reached) and
// gives its exit code.
int failed(const Answer& answer, const Output& out, const std::string& what);
