// One nftables transaction built as netlink messages (libnftnl): a
// table's sets, chains, rules and elements, taken by the kernel whole or
// not at all. It speaks nftables' terms only; what goes in it is the
// caller's.
//
// The kernel takes a batch out of one message of the socket, so the whole
// transaction is held until it is sent: about 30 bytes an IPv4 element and
// 45 an IPv6 one, in a mapping given back when the transaction goes.
// Elements are put a message's worth at a time, as they come.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/netlink_socket.h"

class NftTransaction {
 public:
  // generation: the ruleset's generation the transaction was built from
  // (0: any); the kernel refuses it once another has been committed.
  NftTransaction(std::uint8_t family, std::string table, std::uint32_t generation);
  NftTransaction(const NftTransaction&) = delete;
  // Built from a reading still true at a later generation: sent for that.
  void setGeneration(std::uint32_t generation) { batch_.setGeneration(generation); }

  void addTable();
  // A set of keys of the nftables type and length given, every element
  // with a timeout of its own (or none). Adding one that is there keeps it
  // and its elements.
  void addSet(const std::string& name, std::uint32_t keyType, std::uint32_t keyLength);
  void deleteSet(const std::string& name);
  // A base chain's hook; a base chain's policy is to accept.
  struct Hook {
    std::string type;
    std::uint32_t number = 0;
    std::int32_t priority = 0;
  };
  // Adding a chain that is there keeps it and its rules.
  void addChain(const std::string& name, const std::optional<Hook>& hook = std::nullopt);
  void flushChain(const std::string& name);
  // A rule that loads a field of the network header of packets of one
  // family, masked or not, and looks it up in a set (then counts and gives
  // the verdict) or in a map of keys to chains to jump to.
  struct Rule {
    std::uint8_t nfproto = 0;
    std::uint32_t offset = 0, length = 0;
    std::string mask;  // its bytes; empty: none
    std::string set;
    std::uint32_t keyType = 0;                                // of the map's keys
    std::vector<std::pair<std::string, std::string>> jumps;  // key's bytes, chain
    bool counter = false;
    enum Verdict : std::uint8_t { none, drop, reject } verdict = none;
    std::uint8_t rejectCode = 0;  // an ICMP (or ICMPv6) port-unreachable's code
  };
  void addRule(const std::string& chain, const Rule& rule);
  // An element of a set made or named here (timeoutMs 0: none), its
  // timeout counted from now: each finish() gives the kernel what is left
  // of it then (a large transaction is built over many seconds, and may be
  // sent more than once).
  void addElement(const std::string& set, std::string_view key, std::uint64_t timeoutMs);
  size_t elements() const { return elements_; }

  // The least timeout an element is given, for one whose time ran out
  // before it was sent: a tick of the coarsest kernel clock (HZ 100), as
  // less may be taken for none (no timeout at all) by older kernels.
  static constexpr std::uint64_t kLeastTimeoutMs = 10;

  // The batch, every pending element put and its end too, each element's
  // timeout what is left of it now; nothing can be added after. Called
  // again before the batch is sent again.
  const NetlinkBatch& finish();

 private:
  void flushElements(const std::string& set, std::string& pending);
  std::uint8_t family_;
  std::string table_;
  NetlinkBatch batch_;
  std::uint32_t nextId_ = 1;
  std::map<std::string, std::uint32_t> setIds_;
  // Per set, elements not put yet: key length (1 byte), key, timeout (8).
  std::map<std::string, std::string> pending_;
  std::map<std::string, size_t> pendingCount_;
  size_t elements_ = 0;
  bool finished_ = false;
  // The elements' timeouts in the batch and pending are counted from here.
  std::chrono::steady_clock::time_point countedFrom_ = std::chrono::steady_clock::now();
  void countDown();
};
