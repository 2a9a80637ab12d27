/*
 * Keeps the one process-wide back end pointer and turns a covering range into a refusal, whose
 * cause tells it from a failed lookup.
 */
#include "firewall/firewall.h"

namespace {
Firewall* gFirewall = nullptr;
}

Result<std::optional<Address>> Firewall::coveringRange(const Address&) { return std::optional<Address>(); }

Status notInsideBlockedRange(Firewall& firewall, const Address& address) {
  auto covering = firewall.coveringRange(address);
  if (!covering) return covering.error();
  if (*covering)
    return Error{address.text() + " is inside the blocked range " + (*covering)->text(), kInsideBlockedRange};
  return {};
}

void setFirewall(Firewall* firewall) { gFirewall = firewall; }
// setFirewall must have stored a live object first.
Firewall& firewall() { return *gFirewall; }
