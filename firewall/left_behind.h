// What the back end not in use still holds. After a switch of back end the
// old one's blocks stay in the firewall and still refuse traffic, but the
// endpoints neither list nor remove them: the service says so at start-up.
// Both only read, once.
#pragma once

#include <cstddef>
#include <optional>

#include "host/nft_reader.h"

// The rules of the managed chain (one listing of it), or nothing when there
// is no chain or no iptables to read it with.
std::optional<size_t> blocksInManagedChain();
// The elements of the set back end's table (one dump of each set), or
// nothing when there is no table or it cannot be read.
std::optional<size_t> blocksInSetTable(NftReader& reader);
