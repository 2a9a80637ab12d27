// The listing of the set back end's table: each set read whole, until two
// readings in a row agree, before any of it is handed on.
#pragma once

#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "host/nft_reader.h"

// Readings of one set that changes may spoil before a listing gives up
// (and is cut).
inline constexpr int kListingAttempts = 16;
// Sets read at once: one handed on while the next is read (each held
// whole: a shard of ten million is 2 MiB of IPv4, 4 of IPv6).
inline constexpr size_t kListingReadersAhead = 2;

// Hands on the entries of the sets given (those of other names are
// skipped), set by set; a set that is gone meanwhile is empty. Fails, with
// nothing more handed on, when a set cannot be read alike twice.
Status listSets(NftReader& reader, const std::vector<std::string>& sets, const BlockedHandler& each);
