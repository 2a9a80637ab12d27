// Addresses and ranges as clients write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
  int prefix = 32;                       // 32 or 128 for a single address

  int bits() const { return v6 ? 128 : 32; }
  bool isRange() const { return prefix != bits(); }
  // The canonical text: "10.0.0.1", "2001:db8::1" (RFC 5952), with "/N"
  // for a range.
  std::string text() const;
};

// IPv4 in dotted decimal exactly as checkIPAddressv4 takes it (leading
// zeros read as decimal), or IPv6 in any form RFC 4291 allows (embedded
// IPv4 included; zone identifiers refused).
std::optional<Address> parseAddress(std::string_view text);

// A range in CIDR form: the address and the prefix length as two texts.
// Host bits that are set are an error, never widened away.
Result<Address> parseRange(std::string_view address, std::string_view prefix);

// An IPv4-mapped IPv6 address (::ffff:a.b.c.d), or a range of them
// (::ffff:0:0/96 and narrower), as the IPv4 address or range it stands for:
// an IPv4 packet is never seen with the mapped form as its source. Anything
// else as it is.
Address unmapped(const Address& address);
