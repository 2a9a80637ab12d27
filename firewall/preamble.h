// The steps every endpoint runs before its own work: get a rule manager,
// then make sure the managed chain is set up.
//
// No firewall work waits for a tool run it does not need. Setting the
// chain up runs one request at a time (a waiter gives up after
// kSetupWaitLimit); address operations run side by side (each address
// endpoint also serialises on its address, see endpoints/); a flush waits
// for the address operations that started before it, at most
// kFlushWaitForRuns, then flushes whatever they still do.
#pragma once

#include <chrono>
#include <optional>

#include "util/http.h"
#include "util/rule_manager.h"
#include "util/work_gate.h"

// Shorter than one tool run may take, so that a stuck run delays a flush
// by this much at most.
inline constexpr std::chrono::seconds kFlushWaitForRuns{5};
// How long a request waits for another request's set-up of the chain.
inline constexpr std::chrono::seconds kSetupWaitLimit{30};

enum class ChainAccess {
  address,  // address operations
  flush,    // the flush
};

// What the preamble hands an endpoint: the request's rule manager, and for
// an address operation its registration as work under way, held until the
// request ends.
struct PreparedFirewall {
  RuleManager rules;
  std::optional<WorkGate::Pass> underWay;
};

// Either the firewall, ready for the endpoint's one rule operation, or
// nullopt when the request has already been answered with an error.
std::optional<PreparedFirewall> runEndpointPreamble(HttpResponse& response, ChainAccess access);

// Answers a failed rule operation: 503 with the lock's own error when
// another process holds the xtables lock, else status with the text.
void answerRuleFailure(HttpResponse& response, const Error& error, int status, const char* text);
