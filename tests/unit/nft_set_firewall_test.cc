// The set back end's work, against a fake library, writer and kernel view:
// what it asks for, and when.
#include "firewall/nft_set_firewall.h"
#include "firewall/nft_set_listing.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <optional>
#include <set>

#include <gtest/gtest.h>

namespace {

class FakeNft : public Nft {
 public:
  Result<std::string> run(std::string_view commands) override {
    if (commands.find(kProbeSet) != std::string_view::npos) return std::string();  // the probe's set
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

// A kernel that sets a timeout anew on a second add, or (inPlace false)
// keeps the first.
class FakeWriter : public NftWriter {
 public:
  Status apply(std::uint8_t, const std::string&, const std::vector<ElementChange>& changes) override {
    if (changes.size() == 1 && changes[0].set == kProbeSet) {
      if (!probed || inPlace) probeExpires = changes[0].timeoutMs.value_or(0);
      probed = true;
      return {};
    }
    applies.push_back(changes);
    if (!failures.empty()) {
      Error failure = failures.front();
      failures.pop_front();
      if (!failure.text.empty()) return failure;
    }
    return {};
  }
  bool inPlace = true, probed = false;
  std::uint64_t probeExpires = 0;
  std::vector<std::vector<ElementChange>> applies;
  std::deque<Error> failures;  // an empty text succeeds
};

class FakeReader : public NftReader {
 public:
  explicit FakeReader(FakeWriter& writer) : writer_(writer) {}
  Result<std::vector<std::string>> sets(std::uint8_t, const std::string&) override { return names; }
  Result<std::map<std::string, size_t>> ruleCounts(std::uint8_t, const std::string&) override {
    ++ruleDumps;
    if (rules == 0) return std::map<std::string, size_t>{};
    std::map<std::string, size_t> counts{{"input", rules}, {"forward", rules}};
    for (const std::string& shard : shardSets()) counts[shard] = 1;
    return counts;
  }
  Status elements(std::uint8_t, const std::string&, const std::string& set, const ElementHandler& each) override {
    return read(set, each, false);
  }
  // Commits elsewhere interrupt no such reading.
  Status elementsAcrossCommits(std::uint8_t, const std::string&, const std::string& set,
                               const ElementHandler& each) override {
    return read(set, each, true);
  }
  Result<std::uint32_t> generation() override {
    std::lock_guard<std::mutex> hold(readingLock);
    return ++generations;
  }
  Status read(const std::string& set, const ElementHandler& each, bool acrossCommits) {
    if (set == kProbeSet) each(std::string("\xc0\0\2\0", 4), writer_.probeExpires);
    std::unique_lock<std::mutex> hold(readingLock);
    ++underWay;
    opened.wait(hold, [&] { return !shut; });
    --underWay;
    if (readingTakes.count() > 0) std::this_thread::sleep_for(readingTakes);
    if (interrupted.count(set) && !acrossCommits) {
      ++reads[set];
      return Error{"netlink: the ruleset changed during the dump", "interrupted"};
    }
    auto found = readings.find(set);
    if (found == readings.end() || found->second.empty()) return {};
    // Each reading in turn; the last stays.
    std::vector<std::string> keys = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    ++reads[set];
    hold.unlock();
    for (const std::string& key : keys)
      if (!each(key, expiries.count(key) ? expiries.at(key) : 0)) break;
    return {};
  }
  Result<bool> contains(std::uint8_t, const std::string&, const std::string& set, std::string_view key) override {
    return set == coveringSet && key == coveringKey;
  }
  Result<std::vector<RuleCounter>> ruleCounters(std::uint8_t, const std::string&) override { return counters; }
  std::vector<RuleCounter> counters;
  std::vector<std::string> names;
  size_t rules = 0, ruleDumps = 0;
  std::string coveringSet, coveringKey;
  std::map<std::string, std::deque<std::vector<std::string>>> readings;  // keys, by set
  std::map<std::string, int> reads;
  std::map<std::string, std::uint64_t> expiries;  // ms left, by key (none: 0)
  std::set<std::string> interrupted;               // sets whose every reading a commit elsewhere interrupts
  std::chrono::milliseconds readingTakes{0};
  std::uint32_t generations = 0;
  bool shut = false;  // readings wait until opened
  int underWay = 0;   // readings waiting
  std::condition_variable opened;
  std::mutex readingLock;  // sets are read on threads of their own

 private:
  FakeWriter& writer_;
};

class FakeMonitor : public NftMonitor {
 public:
  bool changed() override { return says; }
  bool says = true;
};

std::vector<std::string> shards() {
  std::set<std::string> all = shardSets();
  return std::vector<std::string>(all.begin(), all.end());
}

Address address(const std::string& text) {
  size_t slash = text.find('/');
  if (slash == std::string::npos) return *parseAddress(text);
  return *parseRange(text.substr(0, slash), text.substr(slash + 1));
}

class NftSetFirewallTest : public ::testing::Test {
 protected:
  FakeNft nft;
  FakeWriter writer;
  FakeReader kernel{writer};
  FakeMonitor monitor;
  NftSetFirewall firewall{nft, kernel, writer, monitor, "reject"};
  // What a listing hands on, each address (and its seconds left, when
  // asked); none when it fails.
  std::optional<std::vector<std::string>> listing(bool withTimeLeft = false) {
    std::vector<std::string> listed;
    if (!firewall.list([&](const BlockedEntry& entry) {
          listed.push_back(entry.address.text() + (withTimeLeft && entry.expiresIn
                                                       ? " " + std::to_string(entry.expiresIn->count())
                                                       : ""));
          return true;
        }))
      return std::nullopt;
    return listed;
  }
};

// One change's kind, set, key and timeout, for comparison.
std::string shown(const ElementChange& c) {
  std::string out = (c.kind == ElementChange::add ? "add " : "delete ") + c.set + " ";
  for (unsigned char byte : c.key) out += std::to_string(byte) + ".";
  if (c.timeoutMs) out += " " + std::to_string(*c.timeoutMs) + "ms";
  return out;
}
std::vector<std::string> shown(const std::vector<ElementChange>& changes) {
  std::vector<std::string> out;
  for (const ElementChange& c : changes) out.push_back(shown(c));
  return out;
}

TEST_F(NftSetFirewallTest, TheFirstRequestMakesTheTableWholeThenOnlyChangesElements) {
  ASSERT_TRUE(firewall.add(address("192.0.2.1"), std::chrono::seconds(90)));
  ASSERT_EQ(nft.runs.size(), 1u);
  const std::string& table = nft.runs[0];
  EXPECT_EQ(table.rfind("add table inet zaruvudu\n", 0), 0u) << table;
  for (const char* line : {
           "add set inet zaruvudu v4s0 { type ipv4_addr; flags timeout; }\n",
           "add set inet zaruvudu v4s63 { type ipv4_addr; flags timeout; }\n",
           "add set inet zaruvudu v6s63 { type ipv6_addr; flags timeout; }\n",
           "add chain inet zaruvudu v4s1\nflush chain inet zaruvudu v4s1\n"
           "add rule inet zaruvudu v4s1 ip saddr @v4s1 counter reject\n",
           "add rule inet zaruvudu v6s10 ip6 saddr @v6s10 counter reject\n",
           "add chain inet zaruvudu input { type filter hook input priority filter - 10; policy accept; }\n"
           "flush chain inet zaruvudu input\n"
           "add rule inet zaruvudu input ip saddr and 0.0.0.63 vmap { 0.0.0.0 : jump v4s0, 0.0.0.1 : jump v4s1, ",
           ", ::3f : jump v6s63 }\n"
           "add chain inet zaruvudu forward { type filter hook forward priority filter - 10; policy accept; }\n"
           "flush chain inet zaruvudu forward\n"
           "add rule inet zaruvudu forward ip saddr and 0.0.0.63 vmap { 0.0.0.0 : jump v4s0, ",
       })
    EXPECT_NE(table.find(line), std::string::npos) << line;
  EXPECT_EQ(table.find("v4s64"), std::string::npos);
  // The kernel sets a timeout anew on a second add: one add is enough.
  ASSERT_EQ(writer.applies.size(), 1u);
  EXPECT_EQ(shown(writer.applies[0]), (std::vector<std::string>{"add v4s1 192.0.2.1. 90000ms"}));

  // The kernel now shows every rule: nothing more to make.
  kernel.names = shards();
  kernel.rules = 2;
  nft.runs.clear();
  writer.applies.clear();
  ASSERT_TRUE(firewall.remove(address("2001:db8::1")));
  EXPECT_TRUE(nft.runs.empty());
  ASSERT_EQ(writer.applies.size(), 1u);
  ASSERT_EQ(writer.applies[0].size(), 2u);  // added first, so that removing what is not there succeeds
  EXPECT_EQ(writer.applies[0][0].kind, ElementChange::add);
  EXPECT_EQ(writer.applies[0][1].kind, ElementChange::remove);
  EXPECT_EQ(writer.applies[0][1].key.size(), 16u);

  // No notification of a change: the rules are not read.
  monitor.says = false;
  kernel.ruleDumps = 0;
  ASSERT_TRUE(firewall.add(address("192.0.2.3"), std::nullopt));
  EXPECT_EQ(kernel.ruleDumps, 0u);
  EXPECT_TRUE(nft.runs.empty());

  // A rule taken away (one fewer in a chain): made again, sets untouched.
  monitor.says = true;
  kernel.rules = 1;
  nft.runs.clear();
  ASSERT_TRUE(firewall.add(address("192.0.2.2"), std::nullopt));
  ASSERT_EQ(nft.runs.size(), 1u);
  EXPECT_EQ(nft.runs[0].find("flush set"), std::string::npos);
  EXPECT_NE(nft.runs[0].find("flush chain inet zaruvudu input\n"), std::string::npos);
}

TEST(NftSetFirewallOlderKernel, ASecondAddIsInOutAndInAgain) {
  FakeNft nft;
  FakeWriter writer;
  writer.inPlace = false;
  FakeReader kernel{writer};
  FakeMonitor monitor;
  NftSetFirewall firewall{nft, kernel, writer, monitor, "drop"};
  ASSERT_TRUE(firewall.add(address("192.0.2.1"), std::chrono::seconds(90)));
  ASSERT_EQ(writer.applies.size(), 1u);
  EXPECT_EQ(shown(writer.applies[0]), (std::vector<std::string>{"add v4s1 192.0.2.1.", "delete v4s1 192.0.2.1.",
                                                                "add v4s1 192.0.2.1. 90000ms"}));
}

TEST_F(NftSetFirewallTest, RangesGetASetAndRulesOfTheirOwnPrefixButRemovalsMakeNothing) {
  kernel.names = shards();
  kernel.rules = 2;
  // Removing what was never blocked: no set, no rule, no change.
  ASSERT_TRUE(firewall.remove(address("203.0.113.0/24")));
  ASSERT_TRUE(firewall.removeMany({{address("203.0.114.0/24"), std::nullopt}, {address("2001:db8::/48"), std::nullopt}}));
  EXPECT_TRUE(nft.runs.empty());
  EXPECT_TRUE(writer.applies.empty());

  ASSERT_TRUE(firewall.add(address("203.0.113.0/24"), std::nullopt));
  ASSERT_EQ(nft.runs.size(), 1u);
  EXPECT_NE(nft.runs[0].find("add set inet zaruvudu v4_24 { type ipv4_addr; flags timeout; }\n"), std::string::npos);
  EXPECT_NE(nft.runs[0].find("add rule inet zaruvudu input ip saddr and 255.255.255.0 @v4_24 counter reject\n"),
            std::string::npos);
  ASSERT_EQ(writer.applies.size(), 1u);
  EXPECT_EQ(shown(writer.applies[0]), (std::vector<std::string>{"add v4_24 203.0.113.0."}));
  ASSERT_TRUE(firewall.add(address("2001:db8::/32"), std::nullopt));
  EXPECT_NE(nft.runs[1].find("ip6 saddr and ffff:ffff:: @v6_32"), std::string::npos) << nft.runs[1];
}

TEST_F(NftSetFirewallTest, NoTableAndARemovalMakeNoTable) {
  ASSERT_TRUE(firewall.remove(address("192.0.2.1")));
  EXPECT_TRUE(nft.runs.empty());
  EXPECT_TRUE(writer.applies.empty());
}

TEST_F(NftSetFirewallTest, RemovingInsideABlockedRangeChangesNothing) {
  kernel.names = shards();
  kernel.names.push_back("v4_16");
  kernel.rules = 3;
  kernel.coveringSet = "v4_16";
  kernel.coveringKey = std::string("\xc6\x33\x00\x00", 4);  // 198.51.0.0
  auto removed = firewall.remove(address("198.51.100.7"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().cause, kInsideBlockedRange);
  EXPECT_EQ(removed.error().text, "198.51.100.7 is inside the blocked range 198.51.0.0/16");
  EXPECT_TRUE(nft.runs.empty());
  EXPECT_TRUE(writer.applies.empty());
  EXPECT_TRUE(firewall.remove(address("198.51.0.0/16")));  // the range itself may go
}

TEST_F(NftSetFirewallTest, AChangeThatFindsSomethingGoneLooksAgainAndIsRetriedOnce) {
  kernel.names = shards();
  kernel.rules = 2;
  // Gone between the check and the change, back by the second look.
  writer.failures = {Error{"netlink: No such file or directory", "missing"}};
  ASSERT_TRUE(firewall.add(address("192.0.2.1"), std::nullopt));
  ASSERT_EQ(writer.applies.size(), 2u);
  EXPECT_EQ(shown(writer.applies[0]), shown(writer.applies[1]));
  // Gone for good: the second failure is the answer.
  writer.failures = {Error{"netlink: No such file or directory", "missing"},
                     Error{"netlink: No such file or directory", "missing"}};
  writer.applies.clear();
  EXPECT_FALSE(firewall.add(address("192.0.2.1"), std::nullopt));
  EXPECT_EQ(writer.applies.size(), 2u);

  writer.failures = {Error{"netlink: Operation not permitted"}};
  writer.applies.clear();
  auto refused = firewall.add(address("192.0.2.1"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "netlink: Operation not permitted");
  EXPECT_EQ(writer.applies.size(), 1u);
}

TEST_F(NftSetFirewallTest, BulkChangesGoInBoundedTransactionsEachAddressOnce) {
  kernel.names = shards();
  kernel.rules = 2;
  std::vector<BulkEntry> entries;
  for (size_t i = 0; i < kBulkTransactionElements + 10; ++i) {
    Address a;
    a.bytes = {10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
               static_cast<std::uint8_t>(i)};
    entries.push_back({a, std::nullopt});
  }
  entries.push_back({address("10.0.0.1"), std::chrono::seconds(60)});  // again, at the end
  ASSERT_TRUE(firewall.addMany(entries));
  ASSERT_EQ(writer.applies.size(), 2u);
  EXPECT_EQ(writer.applies[0].size(), kBulkTransactionElements);
  EXPECT_EQ(writer.applies[1].size(), 10u);
  // The address given twice once, with its last timeout; each set's
  // elements together.
  size_t seen = 0, setChanges = 0;
  for (const auto& apply : writer.applies)
    for (size_t i = 0; i < apply.size(); ++i) {
      if (i > 0 && apply[i].set != apply[i - 1].set) ++setChanges;
      if (shown(apply[i]).rfind("add v4s1 10.0.0.1.", 0) == 0) {
        ++seen;
        EXPECT_EQ(shown(apply[i]), "add v4s1 10.0.0.1. 60000ms");
      }
    }
  EXPECT_EQ(seen, 1u);
  EXPECT_LE(setChanges, size_t(kShards));
}

}  // namespace

// The kernel's own work on a hash set (its table resized after a commit,
// expired elements taken out) tells no generation, and a dump across it
// skips some elements and repeats others.
TEST_F(NftSetFirewallTest, AShardIsListedOnlyWhenTwoReadingsInARowAgree) {
  const std::string shard = setNameFor(address("192.0.2.0"));
  std::vector<std::string> whole;
  for (int last = 0; last < 256; last += 64) whole.push_back(std::string("\xc0\0\2", 3) + char(last));
  std::vector<std::string> skewed = whole;
  skewed[1] = skewed[2];  // one missed, one twice
  std::vector<std::string> short_ = {whole.begin(), whole.end() - 1};
  // Sets are read ahead on threads of their own, and handed on in turn.
  const std::string other = setNameFor(address("192.0.2.1")), v6 = setNameFor(address("2001:db8::"));
  kernel.names = {shard, "v4_24", other, v6};
  kernel.readings[shard] = {skewed, short_, whole, whole};
  kernel.readings[other] = {{std::string("\xc0\0\2\1", 4)}};
  kernel.readings[v6] = {{std::string("\x20\x01\x0d\xb8", 4) + std::string(12, '\0')}};
  auto listed = listing();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"192.0.2.0", "192.0.2.64", "192.0.2.128", "192.0.2.192", "192.0.2.1",
                                               "2001:db8::"}));
  EXPECT_EQ(kernel.reads[shard], 4);
  EXPECT_EQ(kernel.reads[other], 2);

  // Readings that each disagree with the one before (on a set where many
  // entries expire, the kernel takes some out during every dump, and the
  // dump skips others): what any of them found, once one finds nothing
  // new (the fourth finds 192.0.2.0, the fifth nothing).
  kernel.readings[shard] = {{whole[0], whole[1]}, {whole[1], whole[2]}, {whole[2], whole[3]}, {whole[0], whole[3]}};
  kernel.reads.clear();
  listed = listing();
  ASSERT_TRUE(listed);
  EXPECT_EQ(kernel.reads[shard], 5);
  EXPECT_EQ(*listed, (std::vector<std::string>{"192.0.2.0", "192.0.2.64", "192.0.2.128", "192.0.2.192", "192.0.2.1",
                                               "2001:db8::"}));

  // Readings that a commit interrupts each time cut the listing before
  // anything is handed on.
  kernel.interrupted = {shard};
  kernel.names = {other, shard};
  size_t handed = 0;
  auto cut = firewall.list([&](const BlockedEntry&) { return ++handed, true; });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().cause, "interrupted");
  EXPECT_EQ(handed, 1u) << "the set before it only";
  EXPECT_EQ(kernel.reads[shard], 5 + kListingAttempts);
}

// On a large set with many timeouts some entries always expire between
// two readings: that keeps no two readings apart (else such a set would
// never be listed), but a key that outlasts both and is missed still does.
TEST_F(NftSetFirewallTest, AnEntryThatExpiresBetweenTwoReadingsKeepsThemTogether) {
  const std::string shard = setNameFor(address("192.0.2.0"));
  const std::string going("\xc0\0\2\0", 4), staying("\xc0\0\2\x40", 4), forHours("\xc0\0\2\x80", 4);
  kernel.names = {shard};
  kernel.expiries = {{going, 20}, {forHours, 3'600'000}};
  kernel.readingTakes = std::chrono::milliseconds(40);
  kernel.readings[shard] = {{going, staying, forHours}, {staying, forHours}, {staying}};
  auto listed = listing(true);
  ASSERT_TRUE(listed);
  EXPECT_EQ(kernel.reads[shard], 2);
  EXPECT_EQ(*listed, (std::vector<std::string>{"192.0.2.64", "192.0.2.128 3600"}));

  // One due within the second or two they are not compared on, that the
  // second missed though its time has not run out, is listed all the same.
  const std::string soon("\xc0\0\2\xc0", 4);
  kernel.expiries[soon] = 900;
  kernel.readings[shard] = {{soon, staying, forHours}, {staying, forHours}, {staying}};
  kernel.reads.clear();
  listed = listing(true);
  ASSERT_TRUE(listed);
  EXPECT_EQ(kernel.reads[shard], 2);
  EXPECT_EQ(*listed, (std::vector<std::string>{"192.0.2.64", "192.0.2.128 3600", "192.0.2.192 1"}));

  // A key of hours missed by the second keeps it from the first.
  kernel.readings[shard] = {{going, staying, forHours}, {staying}, {staying, forHours}, {staying, forHours}};
  kernel.reads.clear();
  listed = listing();
  ASSERT_TRUE(listed);
  EXPECT_EQ(kernel.reads[shard], 4);
  EXPECT_EQ(*listed, (std::vector<std::string>{"192.0.2.64", "192.0.2.128"}));
}

namespace {

// 192.0.N.0, all in one shard.
std::string keyOf(int n) { return std::string("\xc0\0", 2) + char(n) + std::string(1, '\0'); }

}  // namespace

// Each dump of a set where many entries expire misses a few others, and
// two or three in turn can miss the same: readings are united until one
// finds nothing new, or the listing is cut.
TEST_F(NftSetFirewallTest, AUnionOfReadingsIsHandedOnOnlyOnceAReadingFindsNothingNew) {
  const std::string shard = setNameFor(address("192.0.0.0"));
  kernel.names = {shard};
  const std::string a = keyOf(0), b = keyOf(1), c = keyOf(2), d = keyOf(3);
  // 192.0.3.0 is there throughout, and the second to fourth readings all
  // miss it; the fifth finds it, the sixth nothing new.
  kernel.readings[shard] = {{a, b, c, d}, {a}, {b}, {c}, {a, b, c, d}};
  auto listed = listing();
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"192.0.0.0", "192.0.1.0", "192.0.2.0", "192.0.3.0"}));
  EXPECT_EQ(kernel.reads[shard], 6);

  // Each reading finds a key that every one before it missed: not listed
  // as though whole.
  kernel.readings[shard].clear();
  for (int n = 0; n < kListingAttempts + 2; ++n) kernel.readings[shard].push_back({a, keyOf(10 + n)});
  kernel.reads.clear();
  size_t handed = 0;
  auto cut = firewall.list([&](const BlockedEntry&) { return ++handed, true; });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().cause, "interrupted");
  EXPECT_EQ(cut.error().text, "netlink: the set " + shard + " read differently " +
                                  std::to_string(kListingAttempts) + " times");
  EXPECT_EQ(handed, 0u);
  EXPECT_EQ(kernel.reads[shard], kListingAttempts);

  // A key that only an earlier reading found keeps the time it had left
  // then less the time since; one whose time ran out meanwhile is not
  // listed.
  const std::string soon = keyOf(50), later = keyOf(51);
  kernel.expiries = {{soon, 20}, {later, 3'600'000}};
  kernel.readingTakes = std::chrono::milliseconds(40);
  kernel.readings[shard] = {{b}, {a, soon, later}, {a, b}, {a, b}};
  kernel.reads.clear();
  listed = listing(true);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, (std::vector<std::string>{"192.0.0.0", "192.0.1.0", "192.0.51.0 3600"}));
}

namespace {

// Told which commits touched the table: each answer the same.
class FakeCommits : public NftCommits {
 public:
  struct Told {
    std::optional<bool> touched;  // none: not known
    int starts = 0, asked = 0, stops = 0;
  };
  explicit FakeCommits(Told& told) : told_(told) {}
  Status start(const std::string& table) override {
    EXPECT_EQ(table, kNftTableName);
    ++told_.starts;
    return {};
  }
  Result<bool> touched(std::uint32_t, std::uint32_t, std::chrono::milliseconds) override {
    ++told_.asked;
    if (!told_.touched) return Error{"netlink: notifications of the ruleset's commits were lost", "lost"};
    return *told_.touched;
  }
  void stop() override { ++told_.stops; }

 private:
  Told& told_;
};

}  // namespace

// Another program's table changes all the time: the kernel marks every
// dump of a large set interrupted, though no commit touched it.
TEST_F(NftSetFirewallTest, OnlyACommitThatTouchedTheTableSpoilsAListingsReading) {
  FakeCommits::Told told;
  NftSetFirewall watched{nft, kernel, writer, monitor, "reject", nullptr,
                         [&] { return std::make_unique<FakeCommits>(told); }};
  const std::string shard = setNameFor(address("192.0.0.0"));
  kernel.names = {shard};
  kernel.readings[shard] = {{keyOf(0), keyOf(1)}};
  kernel.interrupted = {shard};
  auto list = [&]() -> Result<size_t> {
    size_t handed = 0;
    Status listed = watched.list([&](const BlockedEntry&) { return ++handed, true; });
    if (!listed) return listed.error();
    return handed;
  };
  struct Case {
    std::optional<bool> touched;
    bool listed;
    int starts;  // of the watch: again after notifications were lost
  };
  for (const Case& c : std::vector<Case>{{false, true, 1},
                                         {true, false, 1},
                                         {std::nullopt, false, 1 + kListingAttempts}}) {
    told = {};
    told.touched = c.touched;
    kernel.reads.clear();
    auto handed = list();
    ASSERT_EQ(bool(handed), c.listed) << (c.touched ? *c.touched : -1);
    if (handed) {
      EXPECT_EQ(*handed, 2u);
      EXPECT_EQ(kernel.reads[shard], 2);
    } else {
      EXPECT_EQ(handed.error().cause, "interrupted");
      EXPECT_EQ(handed.error().text, "netlink: the set " + shard + " changed while it was read");
      EXPECT_EQ(kernel.reads[shard], kListingAttempts);
    }
    EXPECT_EQ(told.starts, c.starts);
    EXPECT_EQ(told.stops, 1) << "the watch ends with its listing";
  }
}

// Every listing holds whole readings of sets, and threads: a few at once;
// one more waits for a turn a while, then is told the back end is busy.
TEST_F(NftSetFirewallTest, ListingsUnderWayAtOnceAreBounded) {
  const std::string shard = setNameFor(address("192.0.0.0"));
  kernel.names = {shard};
  kernel.readings[shard] = {{keyOf(0)}};
  {
    std::lock_guard<std::mutex> hold(kernel.readingLock);
    kernel.shut = true;
  }
  std::vector<std::thread> listings;
  std::atomic<int> listed{0};
  for (int i = 0; i < kListingsAtOnce; ++i)
    listings.emplace_back([&] {
      if (listing()) ++listed;
    });
  for (int wait = 0; wait < 1000; ++wait) {
    std::lock_guard<std::mutex> hold(kernel.readingLock);
    if (kernel.underWay == kListingsAtOnce) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto asked = std::chrono::steady_clock::now();
  auto more = std::async(std::launch::async, [&] { return firewall.list([](const BlockedEntry&) { return true; }); });
  const bool answered = more.wait_for(kListingWait + std::chrono::seconds(3)) == std::future_status::ready;
  const auto waited = std::chrono::steady_clock::now() - asked;
  {
    std::lock_guard<std::mutex> hold(kernel.readingLock);
    kernel.shut = false;
  }
  kernel.opened.notify_all();
  for (auto& thread : listings) thread.join();
  ASSERT_TRUE(answered) << "one more listing waited on";
  auto refused = more.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().cause, kListingsBusy);
  EXPECT_GE(waited, kListingWait);
  EXPECT_EQ(listed, kListingsAtOnce);
  EXPECT_TRUE(listing()) << "turns given back";
}
