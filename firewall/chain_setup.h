// The managed chain: ZOVAZODUROV in the filter table, hooked at the top of
// INPUT and FORWARD: its jump is the first rule of each, so that no rule
// another program puts in these chains (Docker's jumps, which its daemon
// puts first whenever it starts) passes a blocked address before it.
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
  bool firstInInput = false;        // and it is INPUT's first rule
  bool firstInForward = false;      // and FORWARD's

  bool ready() const;  // the chain exists and both jumps come first
  // Some jump is there but below another rule.
  bool jumpBelowOthers() const;
};

// Lists the filter table (one tool run, read only as far as the built-in
// chains' rules) and checks that INPUT and FORWARD exist.
Result<ChainState> inspectManagedChain(IptablesTool& rules);

// Makes sure the managed chain exists and is hooked first into INPUT and
// FORWARD. Creates it when missing; inserts a missing jump at position 1
// when the chain exists but is not hooked, leaving its rules alone; moves a
// jump that another rule has come above to the top (one iptables-restore
// run for both chains, which deletes and inserts it at once, so the chain
// is never unhooked). Runs one listing and nothing else when all is in
// place.
Status initializeIPTables(IptablesTool& rules);
// The same from a listing already made.
Status completeManagedChain(IptablesTool& rules, ChainState state);
// Only the moves: each jump that is there but below another rule goes back
// to the top; a missing chain or jump is left for the next change. Each
// move is logged unless quiet.
Status moveJumpsFirst(IptablesTool& rules, const ChainState& state, bool quiet = false);
