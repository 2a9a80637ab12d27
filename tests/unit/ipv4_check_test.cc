/*
 * Checks which texts count as a dotted decimal IPv4 address and how accepted ones are rewritten
 * without leading zeros.
 */
#include "address/ipv4_check.h"

#include <gtest/gtest.h>

namespace {

TEST(CheckIPAddressv4, AcceptsDottedDecimalOnly) {
  // Any number of leading zeros is accepted as long as the value stays within 255. The cases are
  // std::string with an explicit length of 8 in one row, so its trailing NUL is part of the text
  // and must be refused. The row of twenty nines exceeds 64 bits and must not wrap into range.
  const std::pair<std::string, bool> cases[] = {
      {"1.2.3.4", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"192.168.001.010", true},
      {"001.2.3.4", true},
      {"0000000000000000000001.2.3.4", true},
      {"000.000.000.000", true},
      {"256.1.1.1", false},
      {"1.2.3.256", false},
      {"1000.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"1..2.3", false},
      {"1.2.3.", false},
      {".1.2.3", false},
      {"1.2.3.4:80", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"+1.2.3.4", false},
      {"-1.2.3.4", false},
      {"0x1.2.3.4", false},
      {"1.2.3.4/24", false},
      {"::1", false},
      {"::ffff:1.2.3.4", false},
      {"abc", false},
      {"", false},
      {"1.2.3.4\n", false},
      {std::string("1.2.3.4\0", 8), false},
      {"\xd9\xa1.2.3.4", false},  // a non-ASCII digit
      {"99999999999999999999.1.1.1", false},
  };
  for (const auto& [text, accepted] : cases)
    EXPECT_EQ(checkIPAddressv4(text), accepted) << '"' << text << '"';
}

TEST(CanonicalIPv4, ReadsLeadingZerosAsDecimal) {
  // "010" is ten, not the octal eight, and "09" and "08", which are no octal numbers, are read
  // too.
  const std::pair<std::string, std::string> cases[] = {
      {"010.0.0.1", "10.0.0.1"},
      {"192.168.001.010", "192.168.1.10"},
      {"000.000.000.000", "0.0.0.0"},
      {"09.08.007.255", "9.8.7.255"},
      {"203.0.113.7", "203.0.113.7"},
  };
  for (const auto& [text, canonical] : cases) {
    auto parsed = parseIPv4Decimal(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(canonicalIPv4(*parsed), canonical);
  }
}

}  // namespace
