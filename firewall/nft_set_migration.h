// A table of the layout before shards (one set a family for single
// addresses, "v4" and "v6") made into the sharded one in one transaction:
// the shard sets and chains made, every element put in its shard with the
// time it has left, the base chains' rules made anew and the old sets
// taken away, all taking effect at once or none of it.
#pragma once

#include <chrono>
#include <set>
#include <string>

#include "host/nft_commits.h"
#include "host/nft_reader.h"
#include "host/nft_writer.h"
#include "util/result.h"

// Times the transaction is built again when the table changed meanwhile.
inline constexpr int kMigrationAttempts = 4;
// Times one built transaction is sent, each for the generation then, when
// only other tables changed.
inline constexpr int kMigrationSends = 16;

// The kernel takes a large transaction in over many seconds, and sets
// the expiry of an element given twice in it (as when readings differ)
// only at its end: the elements due within kRecountedWithin (at most
// kRecountedAtMost of them) are given the time they have left once more
// right after it, or taken out when it ran out.
inline constexpr std::chrono::minutes kRecountedWithin{10};
inline constexpr size_t kRecountedAtMost = 50'000;

// sets: the table's sets as read; commits: told which commits touched the
// table (none: any commit meanwhile builds the transaction again), and
// left listening when the move fails, from the generation put in
// *readAt. How many addresses were moved.
Result<size_t> migrateToShards(NftReader& reader, NftWriter& writer, const std::set<std::string>& sets,
                               const std::string& verdict, NftCommits* commits = nullptr,
                               std::uint32_t* readAt = nullptr);
