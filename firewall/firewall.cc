#include "firewall/firewall.h"

namespace {
Firewall* gFirewall = nullptr;
}

Result<std::optional<Address>> Firewall::coveringRange(const Address&) { return std::optional<Address>(); }

Error insideBlockedRange(const Address& address, const Address& range) {
  return Error{address.text() + " is inside the blocked range " + range.text(), kInsideBlockedRange};
}

void setFirewall(Firewall* firewall) { gFirewall = firewall; }
Firewall& firewall() { return *gFirewall; }
