#include "firewall/firewall.h"

namespace {
Firewall* gFirewall = nullptr;
}

void setFirewall(Firewall* firewall) { gFirewall = firewall; }
Firewall& firewall() { return *gFirewall; }
