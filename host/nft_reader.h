// Reads nftables state over netlink (libmnl and libnftnl), without
// libnftables' cache.
//
// libnftables 1.0.6 reads every element of every set of a table back before
// any listing or "get", even of a chain: 20 to 28 s and the whole set in
// memory at a million elements. These dumps go straight to the kernel and
// hand over one netlink message's worth at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/netlink_socket.h"
#include "util/result.h"

class NftReader {
 public:
  virtual ~NftReader() = default;
  // The names of the table's sets (none when the table is missing).
  virtual Result<std::vector<std::string>> sets(std::uint8_t family, const std::string& table) = 0;
  // How many rules each chain of the table has (chains without rules, or
  // a missing table, are not named).
  virtual Result<std::map<std::string, size_t>> ruleCounts(std::uint8_t family, const std::string& table) = 0;
  // Each element of the set: its key's bytes and the milliseconds until it
  // expires (0: never; one that is due but not yet collected: 1). Returning false stops the dump.
  using ElementHandler = std::function<bool(std::string_view key, std::uint64_t expiresMs)>;
  virtual Status elements(std::uint8_t family, const std::string& table, const std::string& set,
                          const ElementHandler& onElement) = 0;
  // The same, whatever is committed meanwhile: the caller learns itself
  // whether the set was touched (a change of it during the dump can make
  // it miss or repeat elements).
  virtual Status elementsAcrossCommits(std::uint8_t family, const std::string& table, const std::string& set,
                                       const ElementHandler& onElement) {
    return elements(family, table, set, onElement);
  }
  // What the counters of the table's rules hold, with the set each rule
  // looks its source up in ("" for none).
  struct RuleCounter {
    std::string chain, set;
    std::uint64_t packets = 0, bytes = 0;
  };
  virtual Result<std::vector<RuleCounter>> ruleCounters(std::uint8_t family, const std::string& table) = 0;
  // Whether the set holds the key.
  virtual Result<bool> contains(std::uint8_t family, const std::string& table, const std::string& set,
                                std::string_view key) = 0;
  // The ruleset's generation, which every commit moves on.
  virtual Result<std::uint32_t> generation() { return Error{"the ruleset's generation is not known here"}; }
};

class NetlinkNftReader : public NftReader {
 public:
  NetlinkNftReader() = default;
  NetlinkNftReader(const NetlinkNftReader&) = delete;
  Result<std::vector<std::string>> sets(std::uint8_t family, const std::string& table) override;
  Result<std::map<std::string, size_t>> ruleCounts(std::uint8_t family, const std::string& table) override;
  Status elements(std::uint8_t family, const std::string& table, const std::string& set,
                  const ElementHandler& onElement) override;
  Status elementsAcrossCommits(std::uint8_t family, const std::string& table, const std::string& set,
                               const ElementHandler& onElement) override;
  Result<bool> contains(std::uint8_t family, const std::string& table, const std::string& set,
                        std::string_view key) override;
  Result<std::vector<RuleCounter>> ruleCounters(std::uint8_t family, const std::string& table) override;
  Result<std::uint32_t> generation() override;

 private:
  Status dumpElements(std::uint8_t family, const std::string& table, const std::string& set,
                      const ElementHandler& onElement, bool acrossCommits);
  Status query(nlmsghdr* request, std::uint32_t seq, NetlinkSocket::Callback callback, void* data);
  Result<std::vector<std::string>> setsOnce(std::uint8_t family, const std::string& table);
  Result<std::map<std::string, size_t>> ruleCountsOnce(std::uint8_t family, const std::string& table);

  std::mutex lock_;  // guards socket_
  std::optional<NetlinkSocket> socket_;
};
