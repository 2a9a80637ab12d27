#include <gtest/gtest.h>

#include "access/allowlist.h"
#include "access/tokens.h"

namespace {

Address at(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return *parseAddress(text);
  return *parseRange(text.substr(0, slash), text.substr(slash + 1));
}

TEST(Overlaps, RangesShareAnAddressOrNot) {
  struct Case {
    const char *a, *b;
    bool shared;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.0/8", true},    {"127.255.255.255", "127.0.0.0/8", true},
      {"128.0.0.1", "127.0.0.0/8", false},   {"0.0.0.0/0", "127.0.0.1", true},
      {"10.0.0.0/9", "10.128.0.0/9", false}, {"10.0.0.0/7", "11.255.0.0/16", true},
      {"::1", "::1", true},                  {"::/0", "127.0.0.1", false},  // families never mix
      {"::ffff:127.0.0.1", "127.0.0.0/8", false}, {"2001:db8::/33", "2001:db8:8000::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlaps(at(c.a), at(c.b)), c.shared) << c.a << " " << c.b;
    EXPECT_EQ(overlaps(at(c.b), at(c.a)), c.shared) << c.b << " " << c.a;
  }
}

TEST(Allowlist, SelfIsReadEachTimeAndAFailureProtectsEverything) {
  int reads = 0;
  bool fail = false;
  auto interfaces = [&]() -> Result<std::vector<InterfaceAddress>> {
    ++reads;
    if (fail) return Error{"getifaddrs: Cannot allocate memory"};
    InterfaceAddress mine;
    mine.bytes = {192, 0, 2, 10};
    return std::vector<InterfaceAddress>{mine};
  };
  auto list = Allowlist::parse("self, 10.0.0.0/8", interfaces);
  ASSERT_TRUE(list);
  auto shown = [&](const std::string& text) -> std::string {
    for (const auto& entry : list->entries())
      if (overlaps(at(text), entry.range)) return entry.shown;
    return "";
  };
  EXPECT_EQ(shown("10.1.2.3"), "10.0.0.0/8");
  EXPECT_EQ(shown("192.0.2.0/24"), "self (192.0.2.10)");
  EXPECT_EQ(shown("198.51.100.1"), "");
  EXPECT_EQ(reads, 3);
  fail = true;
  EXPECT_EQ(shown("198.51.100.1"), "self (getifaddrs: Cannot allocate memory)");
  EXPECT_EQ(shown("2001:db8::1"), "self (getifaddrs: Cannot allocate memory)");

  EXPECT_TRUE(Allowlist::parse("none")->empty());
  for (const char* wrong : {"", "self,", "10.0.0.1/40", "host.example", "none,self"})
    EXPECT_FALSE(Allowlist::parse(wrong)) << wrong;
}

TEST(TokenText, IsReadOrRefusedByLine) {
  auto tokens = parseTokens("# comment\n\nops  0123456789abcdef\r\n  fedcba9876543210fedc  \n");
  ASSERT_TRUE(tokens) << tokens.error().text;
  ASSERT_EQ(tokens->size(), 2u);
  EXPECT_EQ((*tokens)[0].name, "ops");
  EXPECT_EQ((*tokens)[1].name, "line 4");
  EXPECT_NE((*tokens)[0].digest, (*tokens)[1].digest);

  const std::pair<const char*, const char*> refused[] = {
      {"", "no token in it"},
      {"# only\n", "no token in it"},
      {"ops short\n", "line 1: token shorter than 16 characters"},
      {"a b 0123456789abcdef\n", "line 1: more than a name and a token"},
      {"o\"ps 0123456789abcdef\n", "line 1: a name is letters, digits and . _ - @ only"},
      {"ok 0123456789abcdef\nops 0123456789abcdef\xc3\xa9\n", "line 2: a token is printable ASCII without blanks"},
  };
  for (const auto& [text, why] : refused) {
    auto parsed = parseTokens(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text, why) << text;
  }
}

}  // namespace
