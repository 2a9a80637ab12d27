// The managed chain: ZOVAZODUROV in the filter table, hooked at the top of
// INPUT and FORWARD.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "host/iptables_tool.h"

inline const std::string kFilterTable = "filter";
inline const std::string kManagedChain = "ZOVAZODUROV";

// True when some element equals text exactly.
bool contains(const std::vector<std::string>& list, std::string_view text);

// What one listing of the filter table shows about the managed chain.
struct ChainState {
  std::vector<std::string> chains;  // from the "-P" and "-N" lines
  bool hookedInInput = false;       // "-A INPUT -j ZOVAZODUROV" is there
  bool hookedInForward = false;     // "-A FORWARD -j ZOVAZODUROV" is there

  bool ready() const;  // the chain exists and both jumps are in place
};

// Lists the filter table (one tool run, read only as far as the built-in
// chains' rules) and checks that INPUT and FORWARD exist.
Result<ChainState> inspectManagedChain(IptablesTool& rules);

// Makes sure the managed chain exists and is hooked into INPUT and FORWARD.
// Creates it when missing; inserts a missing jump at position 1 when the
// chain exists but is not hooked, leaving its rules alone. Runs one listing
// and nothing else when all is in place.
Status initializeIPTables(IptablesTool& rules);
// The same from a listing already made.
Status completeManagedChain(IptablesTool& rules, ChainState state);
