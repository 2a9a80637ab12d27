/*
 * Counts one back end's blocks through read callbacks that return false at the limit, so a result
 * equal to the limit means "at least that many".
 */
#include "firewall/left_behind.h"

#include <string>
#include <string_view>

#include <linux/netfilter.h>

#include "firewall/chain_setup.h"
#include "firewall/nft_set_firewall.h"

std::optional<size_t> blocksInManagedChain() {
  auto tool = IptablesTool::create();
  if (!tool) return std::nullopt;
  // The chain's "-N" line does not match, so an empty chain counts 0.
  const std::string rule = "-A " + kManagedChain + " ";
  size_t rules = 0;
  auto listed = tool->listChain(kFilterTable, kManagedChain, [&](std::string_view line) {
    if (line.substr(0, rule.size()) == rule) ++rules;
    return rules < kLeftBehindCountLimit;
  });
  if (!listed) return std::nullopt;
  return rules;
}

std::optional<size_t> blocksInSetTable(NftReader& reader) {
  // "inet zaruvudu": the family, then the table's name.
  const std::string_view qualified = kNftTable;
  const std::string name(qualified.substr(qualified.find(' ') + 1));
  auto sets = reader.sets(NFPROTO_INET, name);
  if (!sets || sets->empty()) return std::nullopt;
  size_t elements = 0;
  for (const std::string& set : *sets) {
    // The count runs across sets: without this check, the next non-empty set would push it one
    // past the limit.
    if (elements >= kLeftBehindCountLimit) break;
    if (!isOurSet(set)) continue;  // the verdict map of the rules, say
    auto dumped = reader.elements(NFPROTO_INET, name, set, [&](std::string_view, std::uint64_t) {
      return ++elements < kLeftBehindCountLimit;
    });
    // A failed read drops the partial count.
    if (!dumped) return std::nullopt;
  }
  return elements;
}
