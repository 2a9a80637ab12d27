// How the set back end lays its table out in nftables, and the names of
// what it holds.
//
// Single addresses go in kShards hash sets per family, by the low bits of
// the address ("v4s0" to "v4s63", "v6s0" to "v6s63"): the kernel's dump of
// a hash set walks it from the start for every message, so a listing of
// one large set costs the square of its size, and of many small ones only
// their sum. One rule per family in each base chain jumps, through a
// verdict map on those bits, to the shard's chain, whose one rule looks the
// source up. Ranges go in one hash set per prefix length in use ("v4_24",
// "v6_48"), matched on the source masked to that length, a rule each in
// the base chains. Every set has per-element timeouts.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "address/address_text.h"
#include "host/nft_transaction.h"

inline constexpr const char* kNftTable = "inet zaruvudu";
inline constexpr const char* kNftTableName = "zaruvudu";
inline constexpr int kShards = 64;  // a power of two
// The base chains, on the hooks of the same names.
inline constexpr const char* kNftHooks[] = {"input", "forward"};

// The set an address or range goes in, and back.
std::string setNameFor(const Address& address);
std::optional<Address> fromSetElement(const std::string& set, std::string_view key);
bool isV6Set(const std::string& set);
// The prefix length of a range set, or -1 for a set of single addresses.
int prefixOf(const std::string& set);
// The sets of single addresses of both families.
std::set<std::string> shardSets();
// Whether the back end makes sets of this name (the single-address sets
// "v4" and "v6" of the layout before shards among them).
bool isOurSet(const std::string& set);
bool isUnshardedSet(const std::string& set);
// The commands that make the table with these sets (the shard sets among
// them), and the base chains' rules and the shards' chains anew, keeping
// every set's elements.
std::string tableCommands(const std::set<std::string>& sets, const std::string& verdict);
// The same as tableCommands, put in a transaction (the base chains'
// rules made anew, the shards' chains and rules too; sets that are there
// keep their elements).
void putTable(NftTransaction& transaction, const std::set<std::string>& sets, const std::string& verdict);
// How many rules a chain of the table holds when it is whole.
size_t rulesWanted(const std::string& chain, const std::set<std::string>& sets);
// The chains of the table that hold rules.
std::set<std::string> chainsWithRules();
