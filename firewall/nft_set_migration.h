// A table of the layout before shards (one set a family for single
// addresses, "v4" and "v6") made into the sharded one in one transaction:
// the shard sets and chains made, every element put in its shard with the
// time it has left, the base chains' rules made anew and the old sets
// taken away, all taking effect at once or none of it.
#pragma once

#include <set>
#include <string>

#include "host/nft_reader.h"
#include "host/nft_writer.h"
#include "util/result.h"

// Times the transaction is built again when the ruleset changed meanwhile.
inline constexpr int kMigrationAttempts = 4;

// sets: the table's sets as read. How many addresses were moved.
Result<size_t> migrateToShards(NftReader& reader, NftWriter& writer, const std::set<std::string>& sets,
                               const std::string& verdict);
