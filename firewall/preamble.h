// The steps every managed-chain operation runs first: get a rule manager,
// then make sure the managed chain is set up.
//
// No firewall work waits for a tool run it does not need. Setting the
// chain up runs one request at a time (a waiter gives up after
// kSetupWaitLimit); address operations run side by side (each also
// serialises on its address, see managed_chain_firewall.cc); a flush waits
// for the address operations that started before it, at most
// kFlushWaitForRuns, then flushes whatever they still do.
#pragma once

#include <chrono>
#include <optional>

#include "util/result.h"
#include "host/iptables_tool.h"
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

// What the preamble hands an operation: the request's rule manager, and for
// an address operation its registration as work under way, held until the
// request ends.
struct PreparedFirewall {
  IptablesTool rules;
  std::optional<WorkGate::Pass> underWay;
};

// The firewall, ready for the operation's one rule change; or an error
// already logged (cause kLoggedByBackEnd) whose text is the answer:
// "error with iptables", "error initializing iptables", or "xtables lock
// held by another process".
Result<PreparedFirewall> runEndpointPreamble(ChainAccess access);

// Between changes: once an operation has set the chain up, and when no
// operation has looked at it within `quiet`, one listing; a jump that
// another rule has come above goes back to the top. A missing chain or
// jump is left for the next change to make. A failure is logged when it
// differs from the last one.
void keepJumpsFirst(std::chrono::milliseconds quiet);
