// The address form the address endpoints accept: dotted decimal IPv4.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Four fields of one or more ASCII digits, each at most 255 read as
// decimal (any number of leading zeros), joined by single dots.
std::optional<std::array<std::uint8_t, 4>> parseIPv4Decimal(std::string_view text);

bool checkIPAddressv4(std::string_view text);

// The accepted address as the firewall reads it: "010.0.0.1" is "10.0.0.1".
std::string canonicalIPv4(const std::array<std::uint8_t, 4>& address);
