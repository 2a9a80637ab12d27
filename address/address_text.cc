/*
 * Converts between text and one Address form that holds both families. parseRange() builds on
 * parseAddress() and then sets the prefix; unmapped() folds mapped IPv6 into IPv4 so that both
 * spellings compare alike.
 */
#include "address/address_text.h"

#include <arpa/inet.h>

#include <algorithm>

#include "address/ipv4_check.h"

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  std::string out = buf;
  if (isRange()) out += "/" + std::to_string(prefix);
  return out;
}

std::optional<Address> parseAddress(std::string_view text) {
  Address address;
  if (auto v4 = parseIPv4Decimal(text)) {
    std::copy(v4->begin(), v4->end(), address.bytes.begin());
    return address;
  }
  // inet_pton takes exactly the RFC 4291 text forms, and no zone.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find(':') == std::string_view::npos)
    return std::nullopt;
  if (::inet_pton(AF_INET6, std::string(text).c_str(), address.bytes.data()) != 1) return std::nullopt;
  address.v6 = true;
  address.prefix = 128;
  return address;
}

Result<Address> parseRange(std::string_view text, std::string_view prefix) {
  auto address = parseAddress(text);
  if (!address) return Error{"not an address"};
  // At most three digits get through, so std::stoi() cannot overflow; "0" passes while "08" does
  // not.
  if (prefix.empty() || prefix.size() > 3 || prefix.find_first_not_of("0123456789") != std::string_view::npos ||
      (prefix.size() > 1 && prefix[0] == '0'))
    return Error{"not a prefix length"};
  int length = std::stoi(std::string(prefix));
  if (length > address->bits()) return Error{"prefix length too long"};
  for (int bit = length; bit < address->bits(); ++bit)
    if (address->bytes[bit / 8] & (0x80 >> (bit % 8))) return Error{"host bits set"};
  address->prefix = length;
  return *address;
}

Address unmapped(const Address& address) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!address.v6 || address.prefix < 96 || !std::equal(kMapped, kMapped + 12, address.bytes.begin())) return address;
  Address v4;
  std::copy(address.bytes.begin() + 12, address.bytes.end(), v4.bytes.begin());
  v4.prefix = address.prefix - 96;
  return v4;
}
