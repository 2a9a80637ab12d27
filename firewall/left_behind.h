// What the back end not in use still holds. After a switch of back end the
// old one's blocks stay in the firewall and still refuse traffic, but the
// endpoints neither list nor remove them: the service says so at start-up.
// Both only read, once, and stop at kLeftBehindCountLimit: a dump of a
// large set costs time that grows with the square of its size (25 s at a
// million elements), and the start-up must not wait for it.
#pragma once

#include <cstddef>
#include <optional>

#include "host/nft_reader.h"

inline constexpr size_t kLeftBehindCountLimit = 10000;

// The rules of the managed chain, up to the limit (one listing of it), or
// nothing when there is no chain or no iptables to read it with.
std::optional<size_t> blocksInManagedChain();
// The elements of the set back end's table, up to the limit (a dump of its
// sets), or nothing when there is no table or it cannot be read.
std::optional<size_t> blocksInSetTable(NftReader& reader);
