// Writes nftables set elements straight to the kernel over netlink (libmnl
// and libnftnl), without libnftables: every call is one netlink batch, one
// transaction, all of it taking effect or none.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/netlink_socket.h"
#include "host/nft_transaction.h"
#include "util/result.h"

// One element added to or taken out of a set of the table.
struct ElementChange {
  enum Kind : std::uint8_t { add, remove };
  Kind kind = add;
  std::string set;
  std::string key;                        // the key's bytes
  std::optional<std::uint64_t> timeoutMs;  // adds only; none: no timeout
};

class NftWriter {
 public:
  virtual ~NftWriter() = default;
  // Applies the changes, in order, in one transaction. An add of an
  // element that is there already does not fail; a removal of one that is
  // not does. A missing table or set gives an error of cause "missing".
  virtual Status apply(std::uint8_t family, const std::string& table, const std::vector<ElementChange>& changes) = 0;
  // Sends a transaction built whole: the kernel takes all of it or none.
  // Cause "changed": another transaction was committed since the
  // generation it was built from.
  virtual Status commit(NftTransaction& transaction) {
    (void)transaction;
    return Error{"transactions are not sent from here"};
  }
};

class NetlinkNftWriter : public NftWriter {
 public:
  NetlinkNftWriter() = default;
  NetlinkNftWriter(const NetlinkNftWriter&) = delete;
  Status apply(std::uint8_t family, const std::string& table, const std::vector<ElementChange>& changes) override;
  Status commit(NftTransaction& transaction) override;

 private:
  std::mutex lock_;  // guards socket_
  std::optional<NetlinkSocket> socket_;
};
