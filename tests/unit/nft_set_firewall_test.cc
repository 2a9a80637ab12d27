// The set back end's commands to libnftables, against a fake library and a
// fake kernel view: what it asks for, and when.
#include "firewall/nft_set_firewall.h"

#include <deque>

#include <gtest/gtest.h>

namespace {

class FakeNft : public Nft {
 public:
  Result<std::string> run(std::string_view commands) override {
    runs.emplace_back(commands);
    if (!failures.empty()) {
      std::string failure = failures.front();
      failures.pop_front();
      if (!failure.empty()) return Error{failure};
    }
    return std::string();
  }
  std::vector<std::string> runs;
  std::deque<std::string> failures;  // "" succeeds
};

class FakeReader : public NftReader {
 public:
  Result<std::vector<std::string>> sets(std::uint8_t, const std::string&) override { return names; }
  Result<std::map<std::string, size_t>> ruleCounts(std::uint8_t, const std::string&) override {
    if (rules == 0) return std::map<std::string, size_t>{};
    return std::map<std::string, size_t>{{"input", rules}, {"forward", rules}};
  }
  Status elements(std::uint8_t, const std::string&, const std::string&, const ElementHandler&) override {
    return {};
  }
  Result<bool> contains(std::uint8_t, const std::string&, const std::string& set, std::string_view key) override {
    return set == coveringSet && key == coveringKey;
  }
  Result<std::vector<RuleCounter>> ruleCounters(std::uint8_t, const std::string&) override { return counters; }
  std::vector<RuleCounter> counters;
  std::vector<std::string> names;
  size_t rules = 0;
  std::string coveringSet, coveringKey;
};

Address address(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return *parseAddress(text);
  return *parseRange(text.substr(0, slash), text.substr(slash + 1));
}

class NftSetFirewallTest : public ::testing::Test {
 protected:
  FakeNft nft;
  FakeReader kernel;
  NftSetFirewall firewall{nft, kernel, "reject"};
};

TEST_F(NftSetFirewallTest, TheFirstRequestMakesTheTableWholeThenOnlyChangesElements) {
  ASSERT_TRUE(firewall.add(address("192.0.2.1"), std::chrono::seconds(90)));
  ASSERT_EQ(nft.runs.size(), 2u);
  EXPECT_EQ(nft.runs[0],
            "add table inet zaruvudu\n"
            "add set inet zaruvudu v4 { type ipv4_addr; flags timeout; }\n"
            "add set inet zaruvudu v6 { type ipv6_addr; flags timeout; }\n"
            "add chain inet zaruvudu input { type filter hook input priority filter - 10; policy accept; }\n"
            "flush chain inet zaruvudu input\n"
            "add rule inet zaruvudu input ip saddr @v4 counter reject\n"
            "add rule inet zaruvudu input ip6 saddr @v6 counter reject\n"
            "add chain inet zaruvudu forward { type filter hook forward priority filter - 10; policy accept; }\n"
            "flush chain inet zaruvudu forward\n"
            "add rule inet zaruvudu forward ip saddr @v4 counter reject\n"
            "add rule inet zaruvudu forward ip6 saddr @v6 counter reject\n");
  // In, out, and in again with the timeout: a second add sets it anew.
  EXPECT_EQ(nft.runs[1],
            "add element inet zaruvudu v4 { 192.0.2.1 }\n"
            "delete element inet zaruvudu v4 { 192.0.2.1 }\n"
            "add element inet zaruvudu v4 { 192.0.2.1 timeout 90s }\n");

  // The kernel now shows both rules in each chain: nothing more to make.
  kernel.rules = 2;
  nft.runs.clear();
  ASSERT_TRUE(firewall.remove(address("2001:db8::1")));
  EXPECT_EQ(nft.runs, (std::vector<std::string>{"add element inet zaruvudu v6 { 2001:db8::1 }\n"
                                                "delete element inet zaruvudu v6 { 2001:db8::1 }\n"}));

  // A rule taken away (one fewer in a chain): made again, sets untouched.
  kernel.rules = 1;
  nft.runs.clear();
  ASSERT_TRUE(firewall.add(address("192.0.2.2"), std::nullopt));
  ASSERT_EQ(nft.runs.size(), 2u);
  EXPECT_EQ(nft.runs[0].find("flush set"), std::string::npos);
  EXPECT_NE(nft.runs[0].find("flush chain inet zaruvudu input\n"), std::string::npos);
}

TEST_F(NftSetFirewallTest, RangesGetASetAndRulesOfTheirOwnPrefix) {
  kernel.names = {"v4", "v6"};
  kernel.rules = 2;
  ASSERT_TRUE(firewall.add(address("203.0.113.0/24"), std::nullopt));
  ASSERT_EQ(nft.runs.size(), 2u);
  EXPECT_NE(nft.runs[0].find("add set inet zaruvudu v4_24 { type ipv4_addr; flags timeout; }\n"), std::string::npos);
  EXPECT_NE(nft.runs[0].find("add rule inet zaruvudu input ip saddr and 255.255.255.0 @v4_24 counter reject\n"),
            std::string::npos);
  EXPECT_NE(nft.runs[1].find("add element inet zaruvudu v4_24 { 203.0.113.0 }"), std::string::npos);
  ASSERT_TRUE(firewall.add(address("2001:db8::/32"), std::nullopt));
  EXPECT_NE(nft.runs[2].find("ip6 saddr and ffff:ffff:: @v6_32"), std::string::npos) << nft.runs[2];
}

TEST_F(NftSetFirewallTest, RemovingInsideABlockedRangeChangesNothing) {
  kernel.names = {"v4", "v6", "v4_16"};
  kernel.rules = 3;
  kernel.coveringSet = "v4_16";
  kernel.coveringKey = std::string("\xc6\x33\x00\x00", 4);  // 198.51.0.0
  auto removed = firewall.remove(address("198.51.100.7"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().cause, kInsideBlockedRange);
  EXPECT_EQ(removed.error().text, "198.51.100.7 is inside the blocked range 198.51.0.0/16");
  EXPECT_TRUE(nft.runs.empty());
  EXPECT_TRUE(firewall.remove(address("198.51.0.0/16")));  // the range itself may go
}

TEST_F(NftSetFirewallTest, AChangeThatFindsSomethingGoneLooksAgainAndIsRetriedOnce) {
  kernel.names = {"v4", "v6"};
  kernel.rules = 2;
  // Gone between the check and the change, back by the second look.
  nft.failures = {"nft: Error: Could not process rule: No such file or directory"};
  ASSERT_TRUE(firewall.add(address("192.0.2.1"), std::nullopt));
  ASSERT_EQ(nft.runs.size(), 2u);
  EXPECT_EQ(nft.runs[0], nft.runs[1]);
  // Gone for good: the second failure is the answer.
  nft.failures = {"nft: Error: No such file or directory", "nft: Error: No such file or directory"};
  nft.runs.clear();
  EXPECT_FALSE(firewall.add(address("192.0.2.1"), std::nullopt));
  EXPECT_EQ(nft.runs.size(), 2u);

  nft.failures = {"nft: Error: Could not process rule: Operation not permitted"};
  nft.runs.clear();
  auto refused = firewall.add(address("192.0.2.1"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "nft: Error: Could not process rule: Operation not permitted");
  EXPECT_EQ(nft.runs.size(), 1u);
}

TEST_F(NftSetFirewallTest, BulkChangesGoInBoundedTransactionsEachAddressOnce) {
  kernel.names = {"v4", "v6"};
  kernel.rules = 2;
  std::vector<BulkEntry> entries;
  for (size_t i = 0; i < kBulkTransactionElements + 10; ++i) {
    Address a;
    a.bytes = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
               static_cast<std::uint8_t>(i)};
    entries.push_back({a, std::nullopt});
  }
  entries.push_back({address("10.0.0.1"), std::chrono::seconds(60)});  // again, last in the second batch
  // The first batch finds some there already: in, out and in again.
  nft.failures = {"nft: Error: Could not process rule: File exists"};
  ASSERT_TRUE(firewall.addMany(entries));
  ASSERT_EQ(nft.runs.size(), 3u);
  EXPECT_EQ(nft.runs[0].rfind("create element inet zaruvudu v4 { 10.0.0.0, 10.0.0.1, ", 0), 0u);
  size_t count = 0;
  for (size_t at = 0; (at = nft.runs[1].find("add element", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_NE(nft.runs[1].find("delete element inet zaruvudu v4 { 10.0.0.0, "), std::string::npos);
  // The second finds none: one statement, the address given twice once,
  // with its last timeout.
  EXPECT_EQ(nft.runs[2].rfind("create element inet zaruvudu v4 { ", 0), 0u);
  EXPECT_NE(nft.runs[2].find("10.0.0.1 timeout 60s"), std::string::npos);
}

}  // namespace
