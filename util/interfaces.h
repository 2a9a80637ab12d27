// The addresses of the host's own network interfaces, as the kernel has
// them now.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "util/result.h"

struct InterfaceAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
};

Result<std::vector<InterfaceAddress>> interfaceAddresses();
