/*
 * Keeps the managed chain present and its jump the first rule of INPUT and FORWARD.
 * inspectManagedChain reads the table once into a ChainState; completeManagedChain acts on that
 * snapshot, creating the chain, inserting missing jumps and then having moveJumpsFirst raise those
 * that sit below other rules. The snapshot is not read again between these steps, so it has to be
 * fresh when it is passed in.
 */
#include "firewall/chain_setup.h"

#include <tuple>

#include "util/log.h"

namespace {

const RuleWords kJumpRule = {"-j", kManagedChain};

// Words are split at single spaces and counted from 0: word 1 of "-A INPUT -j DROP" is "INPUT". A
// line with too few words gives an empty view.
std::string_view word(std::string_view line, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = line.find(' ', start);
    if (start == std::string_view::npos) return {};
    ++start;
  }
  // For the last word find gives npos; the count is then huge and substr cuts it at the line's
  // end.
  return line.substr(start, line.find(' ', start) - start);
}

// Position 1 puts the jump ahead of every rule already there, so a jump inserted here needs no
// later move.
Status hook(IptablesTool& rules, const std::string& builtin) {
  auto inserted = rules.insert(kFilterTable, builtin, 1, kJumpRule);
  if (!inserted)
    return prefixed("failed to add " + kManagedChain + " chain to " + builtin + " chain: ",
                    inserted.error());
  return {};
}

}  // namespace

bool contains(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& element : list)
    if (element == text) return true;
  return false;
}

bool ChainState::ready() const {
  return contains(chains, kManagedChain) && firstInInput && firstInForward;
}

// A missing jump does not count as below others; ready() is what reports that one.
bool ChainState::jumpBelowOthers() const {
  return (hookedInInput && !firstInInput) || (hookedInForward && !firstInForward);
}

Result<ChainState> inspectManagedChain(IptablesTool& rules) {
  ChainState state;
  const std::string inputJump = "-A INPUT -j " + kManagedChain;
  const std::string forwardJump = "-A FORWARD -j " + kManagedChain;
  std::vector<std::string> userChains;
  bool inputRuleSeen = false, forwardRuleSeen = false;
  bool heading = true;  // still in the leading "-P"/"-N" lines
  auto listed = rules.listTable(kFilterTable, [&](std::string_view line) {
    std::string_view kind = word(line, 0);
    // Built-in chains are listed as "-P" and user chains as "-N". Both go into `chains`, but only
    // the user chains mark where reading can stop.
    if (heading && (kind == "-P" || kind == "-N")) {
      state.chains.emplace_back(word(line, 1));
      if (kind == "-N") userChains.emplace_back(word(line, 1));
      return true;
    }
    heading = false;
    // The built-in chains' rules come first; the first rule of a user chain
    // (the managed chain's address rules among them) ends what we need.
    if (kind == "-A" && contains(userChains, word(line, 1))) return false;
    // Each chain's rules are listed in their order.
    if (line == inputJump) {
      // The whole line has to match, so a jump with further conditions is not taken for the hook.
      // With "-A INPUT -i lo -j ACCEPT" before it, the jump is hooked but not first. A second jump
      // further down cannot undo a first place already found.
      state.hookedInInput = true;
      state.firstInInput = state.firstInInput || !inputRuleSeen;
    }
    if (line == forwardJump) {
      state.hookedInForward = true;
      state.firstInForward = state.firstInForward || !forwardRuleSeen;
    }
    // Has to come after the comparisons above: marked earlier, a jump that is the chain's first
    // rule would count as having a rule before it.
    if (kind == "-A" && word(line, 1) == "INPUT") inputRuleSeen = true;
    if (kind == "-A" && word(line, 1) == "FORWARD") forwardRuleSeen = true;
    return true;
  });
  if (!listed) return prefixed("failed to read iptables: ", listed.error());
  if (!contains(state.chains, "INPUT")) return Error{"iptables does not contain expected INPUT chain"};
  if (!contains(state.chains, "FORWARD"))
    return Error{"iptables does not contain expected FORWARD chain"};
  return state;
}

Status initializeIPTables(IptablesTool& rules) {
  auto state = inspectManagedChain(rules);
  if (!state) return state.error();
  return completeManagedChain(rules, *state);
}

// `state` is a copy because the hook flags are changed here. An existing chain keeps its address
// rules: createOrFlushChain is reached only when the snapshot lacks the chain.
Status completeManagedChain(IptablesTool& rules, ChainState state) {
  if (state.ready()) return {};

  const bool existed = contains(state.chains, kManagedChain);
  if (!existed) {
    logger::joined({"IPTABLES doesn't contain " + kManagedChain + ". Creating now..."});
    auto created = rules.createOrFlushChain(kFilterTable, kManagedChain);
    if (!created) return prefixed("failed to clear " + kManagedChain + " chain: ", created.error());
    state.hookedInInput = state.hookedInForward = false;
  }
  // The chain may exist without its jumps (a partial set-up, or a reload
  // that flushed INPUT): hook it again, never flush it.
  for (auto [builtin, hooked] : {std::pair{"INPUT", state.hookedInInput},
                                 std::pair{"FORWARD", state.hookedInForward}}) {
    if (hooked) continue;
    if (existed)
      logger::joined({kManagedChain + " is not hooked into " + builtin + ". Hooking it now..."});
    // If FORWARD fails after INPUT was hooked, the INPUT jump stays. A later run on a fresh
    // snapshot finds the chain and adds only what is missing.
    if (auto done = hook(rules, builtin); !done) return done;
  }
  // `state` still describes the table before the inserts. A chain created above is not in
  // `chains`, so the call returns at once, and a jump just inserted still counts as not hooked and
  // is skipped. Only jumps that were there before and sat too low are moved.
  return moveJumpsFirst(rules, state);
}

// `quiet` drops only the log lines; a failure is still returned.
Status moveJumpsFirst(IptablesTool& rules, const ChainState& state, bool quiet) {
  if (!contains(state.chains, kManagedChain)) return {};
  std::string moves, named;
  for (auto [builtin, hooked, first] : {std::tuple{"INPUT", state.hookedInInput, state.firstInInput},
                                        std::tuple{"FORWARD", state.hookedInForward, state.firstInForward}}) {
    if (!hooked || first) continue;
    if (!quiet) logger::joined({kManagedChain + " is not the first rule of " + builtin + ". Moving it to the top..."});
    // "-D" takes out the first jump there is (the one below the others),
    // and the insert puts it first, in one transaction.
    moves += std::string("-D ") + builtin + " -j " + kManagedChain + "\n-I " + builtin + " 1 -j " + kManagedChain + "\n";
    named += named.empty() ? builtin : std::string(" and ") + builtin;
  }
  if (moves.empty()) return {};
  // The moves for both chains share one COMMIT, so they take effect together or not at all, and no
  // moment passes with a jump missing.
  auto moved = rules.restore("*" + kFilterTable + "\n" + moves + "COMMIT\n");
  if (!moved)
    return prefixed("failed to move " + kManagedChain + " chain to the top of " + named + " chain: ", moved.error());
  return {};
}
