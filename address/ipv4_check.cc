/*
 * Reads dotted decimal IPv4 into four bytes in a single pass and writes such bytes back without
 * leading zeros; the yes-or-no check is the same parse with its result dropped.
 */
#include "address/ipv4_check.h"

std::optional<std::array<std::uint8_t, 4>> parseIPv4Decimal(std::string_view text) {
  std::array<std::uint8_t, 4> address{};
  size_t i = 0;
  for (int field = 0; field < 4; ++field) {
    if (field > 0) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // value is at most 255 before each step, so it reaches 2559 at most and cannot overflow
      // however many digits follow.
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      if (value > 255) return std::nullopt;  // leading zeros never get here
      ++i;
    }
    // No digit was read, as in "1..2.3" or after a final dot.
    if (i == start) return std::nullopt;
    address[field] = static_cast<std::uint8_t>(value);
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

bool checkIPAddressv4(std::string_view text) { return parseIPv4Decimal(text).has_value(); }

std::string canonicalIPv4(const std::array<std::uint8_t, 4>& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
         std::to_string(address[2]) + "." + std::to_string(address[3]);
}
