// The listing of the set back end's table: each set read whole, until two
// readings in a row agree (or one adds nothing to the readings before it),
// before any of it is handed on.
#pragma once

#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "host/nft_commits.h"
#include "host/nft_reader.h"

// Readings of one set, spoilt or disagreeing, before a listing gives up
// on it (and is cut).
inline constexpr int kListingAttempts = 16;
// Sets read at once: one handed on while the next is read (each held
// whole: a shard of ten million is 2 MiB of IPv4, 4 of IPv6).
inline constexpr size_t kListingReadersAhead = 2;

// Hands on the entries of the sets given (those of other names are
// skipped), set by set; a set that is gone meanwhile is empty. Fails, with
// nothing more handed on, when a set cannot be read whole.
// commits: a watch of its own for this listing, told which commits touch
// the table from the start of the listing, so that commits to other
// tables spoil no reading (none, or one that cannot start: any commit
// during a reading spoils it).
Status listSets(NftReader& reader, const std::vector<std::string>& sets, const BlockedHandler& each,
                NftCommits* commits = nullptr);
