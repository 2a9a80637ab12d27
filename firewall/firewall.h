// What an endpoint needs of a firewall, whichever back end holds the
// blocks. The back end is chosen once, at start-up (app/).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address/address_text.h"
#include "util/result.h"

// The cause of an error that the back end has already logged; its text is
// the JSON error to answer with (status 503 for a busy xtables lock, else
// 500). Other errors are the endpoint's to log and answer.
inline constexpr std::string_view kLoggedByBackEnd = "logged by the back end";
// The cause of a removal refused because a blocked range still covers the
// address (so that "removed" is never said of a source still refused).
inline constexpr std::string_view kInsideBlockedRange = "address is inside a blocked range";

// The cause of an error when another program holds the host's firewall
// for longer than a request may wait: answered 503 with this text (the
// words of the one such hold there is, the managed chain's xtables lock).
// A back end that logs such an error itself gives it as its text.
inline constexpr std::string_view kFirewallBusy = "xtables lock held by another process";

// The cause of an error when the back end has as many listings under way
// as it makes room for, and none ended in time: answered 503 with this
// text, and Retry-After.
inline constexpr std::string_view kListingsBusy = "too many listings under way";
inline constexpr std::chrono::seconds kListingsBusyRetryAfter{5};

// The cause of an error when the fleet's store (etcd) cannot be reached, or
// this host's firewall does not catch up with it in time: answered 503,
// nothing changed here.
inline constexpr std::string_view kFleetUnavailable = "fleet store unavailable";
// The cause of an error when etcd has committed a change that this host's
// firewall does not hold yet: the change stands for the fleet.
inline constexpr std::string_view kFleetNotHeldHere = "committed; not yet held by this host's firewall";

struct BulkEntry {
  Address address;
  std::optional<std::chrono::seconds> timeout;
};

struct BlockedEntry {
  Address address;
  std::optional<std::chrono::seconds> expiresIn;  // none: blocked until removed
};
// Returns false to stop the listing.
using BlockedHandler = std::function<bool(const BlockedEntry&)>;

// What a back end can tell a metrics scrape without much work.
struct FirewallCounts {
  std::optional<size_t> blocked;  // entries blocked now; unset when counting them is not cheap
  struct Dropped {
    std::string family;  // "ipv4", "ipv6"
    std::uint64_t packets = 0, bytes = 0;
  };
  std::vector<Dropped> dropped;  // what its rules have refused, when they count it
};

class Firewall {
 public:
  virtual ~Firewall() = default;
  // Whether the back end takes IPv6 addresses, ranges and timeouts (the
  // managed chain takes single IPv4 addresses only).
  virtual bool takesSetsOfAddresses() const = 0;
  // What a flush empties, as the log names it ("ZOVAZODUROV chain").
  virtual std::string flushed() const = 0;
  // Blocks the address or range (for timeout, when given); success means
  // traffic from it is refused.
  virtual Status add(const Address& address, std::optional<std::chrono::seconds> timeout) = 0;
  // Success means traffic from it is no longer refused by this back end.
  virtual Status remove(const Address& address) = 0;
  // Unblocks everything.
  virtual Status flush() = 0;
  // The same as add and remove for each entry, checked already.
  virtual Status addMany(const std::vector<BulkEntry>& entries) = 0;
  virtual Status removeMany(const std::vector<BulkEntry>& entries) = 0;
  // Hands over every blocked address and range, as they are read.
  virtual Status list(const BlockedHandler& each) = 0;
  virtual Result<FirewallCounts> counts() = 0;
  // The blocked range that covers the address, if any (a back end without
  // ranges has none): removing the address is refused while there is one.
  virtual Result<std::optional<Address>> coveringRange(const Address& address);
  // removeMany without that refusal: for a firewall kept equal to a list
  // held elsewhere, where a range is an entry of its own and the entries
  // it covers come and go by themselves.
  virtual Status removeManyEvenIfCovered(const std::vector<BulkEntry>& entries) { return removeMany(entries); }
};

// A firewall that hands every call to another: the base of wrappers, which
// override the calls they add to.
class ForwardingFirewall : public Firewall {
 public:
  explicit ForwardingFirewall(Firewall& inner) : inner_(inner) {}
  bool takesSetsOfAddresses() const override { return inner_.takesSetsOfAddresses(); }
  std::string flushed() const override { return inner_.flushed(); }
  Status add(const Address& address, std::optional<std::chrono::seconds> timeout) override {
    return inner_.add(address, timeout);
  }
  Status remove(const Address& address) override { return inner_.remove(address); }
  Status flush() override { return inner_.flush(); }
  Status addMany(const std::vector<BulkEntry>& entries) override { return inner_.addMany(entries); }
  Status removeMany(const std::vector<BulkEntry>& entries) override { return inner_.removeMany(entries); }
  Status list(const BlockedHandler& each) override { return inner_.list(each); }
  Result<FirewallCounts> counts() override { return inner_.counts(); }
  Result<std::optional<Address>> coveringRange(const Address& address) override {
    return inner_.coveringRange(address);
  }
  // removeManyEvenIfCovered is left to removeMany, the wrapper's own.

 protected:
  Firewall& inner_;
};

// Refuses (kInsideBlockedRange) the removal of an address that a range
// blocked in `firewall` still covers.
Status notInsideBlockedRange(Firewall& firewall, const Address& address);

void setFirewall(Firewall* firewall);
Firewall& firewall();
