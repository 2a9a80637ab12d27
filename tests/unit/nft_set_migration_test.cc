// Moving a table of one set a family to the shards, against a fake kernel:
// what is read, what goes in the transaction, and when it is built again.
#include "firewall/nft_set_migration.h"

#include <deque>
#include <thread>

#include <endian.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nf_tables.h>

#include <gtest/gtest.h>

#include "firewall/nft_set_layout.h"

namespace {

// The old sets' elements; each reading of "v4" may be given other ones.
class OldTable : public NftReader {
 public:
  Result<std::vector<std::string>> sets(std::uint8_t, const std::string&) override {
    return std::vector<std::string>{"v4", "v6"};
  }
  Result<std::map<std::string, size_t>> ruleCounts(std::uint8_t, const std::string&) override {
    return std::map<std::string, size_t>{};
  }
  Status elements(std::uint8_t, const std::string&, const std::string& set, const ElementHandler& each) override {
    std::vector<std::string> keys;
    {
      std::lock_guard<std::mutex> hold(lock);
      ++readings[set];
      if (set == "v6") {
        keys = {std::string(16, '\1')};
      } else if (!v4Readings.empty()) {
        keys = v4Readings.front();
        v4Readings.pop_front();
      } else {
        keys = v4;
      }
      if (!failure.text.empty()) return failure;
    }
    if (set == "v6") std::this_thread::sleep_for(v6Takes);
    for (const std::string& key : keys) each(key, expiries.count(key) ? expiries.at(key) : 0);
    return {};
  }
  Result<bool> contains(std::uint8_t, const std::string&, const std::string&, std::string_view) override {
    return false;
  }
  Result<std::vector<RuleCounter>> ruleCounters(std::uint8_t, const std::string&) override {
    return std::vector<RuleCounter>{};
  }
  Result<std::uint32_t> generation() override { return ++generations; }

  std::mutex lock;  // readings run on two threads
  std::vector<std::string> v4{std::string("\xc0\0\2\1", 4), std::string("\xc0\0\2\2", 4)};
  std::deque<std::vector<std::string>> v4Readings;
  std::map<std::string, int> readings;
  std::uint32_t generations = 0;
  Error failure;
  std::map<std::string, std::uint64_t> expiries;  // ms left, by key (none: 0)
  std::chrono::milliseconds v6Takes{0};           // to read v6, after v4
};

class Kernel : public NftWriter {
 public:
  Status apply(std::uint8_t, const std::string&, const std::vector<ElementChange>& changes) override {
    for (const ElementChange& c : changes)
      applied.push_back((c.kind == ElementChange::add ? "add " : "delete ") + c.set + " " +
                        std::to_string(static_cast<unsigned char>(c.key.back())) +
                        (c.timeoutMs ? " " + std::to_string(*c.timeoutMs / 1000) + "s" : ""));
    return {};
  }
  Status commit(NftTransaction& transaction) override {
    elements.push_back(transaction.elements());
    const NetlinkBatch& batch = transaction.finish();
    bytes.push_back(batch.size());
    std::this_thread::sleep_for(takes);
    timeouts.clear();
    const_cast<NetlinkBatch&>(batch).forEachMessage([&](nlmsghdr* nlh) {
      if (nlh->nlmsg_type != ((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSETELEM)) return;
      // Each element: its key (a value in a nest), and its timeout.
      auto each = [](void* first, const void* end, auto f) {
        for (auto* a = static_cast<nlattr*>(first);
             mnl_attr_ok(a, static_cast<int>(static_cast<const char*>(end) - reinterpret_cast<char*>(a)));
             a = mnl_attr_next(a))
          f(a);
      };
      auto nested = [&](nlattr* nest, auto f) {
        each(mnl_attr_get_payload(nest), reinterpret_cast<char*>(nest) + mnl_attr_get_len(nest), f);
      };
      each(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)), mnl_nlmsg_get_payload_tail(nlh), [&](nlattr* list) {
        if (mnl_attr_get_type(list) != NFTA_SET_ELEM_LIST_ELEMENTS) return;
        nested(list, [&](nlattr* element) {
          std::string key;
          std::optional<std::uint64_t> timeout;
          nested(element, [&](nlattr* field) {
            if (mnl_attr_get_type(field) == NFTA_SET_ELEM_TIMEOUT) timeout = be64toh(mnl_attr_get_u64(field));
            if (mnl_attr_get_type(field) == NFTA_SET_ELEM_KEY)
              nested(field, [&](nlattr* value) {
                key.assign(static_cast<const char*>(mnl_attr_get_payload(value)), mnl_attr_get_payload_len(value));
              });
          });
          if (timeout) timeouts[key] = *timeout;
        });
      });
    });
    if (refusals.empty()) return {};
    Error refusal = refusals.front();
    refusals.pop_front();
    return refusal;
  }
  std::vector<size_t> elements, bytes;
  std::map<std::string, std::uint64_t> timeouts;  // by key, as last sent
  std::vector<std::string> applied;               // element changes after, each "add v4s1 1 99s"
  std::chrono::milliseconds takes{0};             // to take a transaction in
  std::deque<Error> refusals;
};

const std::set<std::string> kOld{"v4", "v6", "v4_24"};

TEST(NftSetMigration, EveryElementGoesInOneTransactionBuiltAgainWhenTheRulesetMovedOn) {
  OldTable table;
  Kernel kernel;
  kernel.refusals = {Error{"netlink: Interrupted system call should be restarted", "changed"}};
  auto moved = migrateToShards(table, kernel, kOld, "reject");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(*moved, 3u);
  EXPECT_EQ(kernel.elements, (std::vector<size_t>{3, 3}));
  EXPECT_EQ(table.generations, 2u) << "the generation read again for the second transaction";
  EXPECT_EQ(table.readings["v4"], 4) << "twice a transaction";

  // Refused each time: given up, and said so.
  Kernel busy;
  for (int i = 0; i < kMigrationAttempts; ++i) busy.refusals.push_back(Error{"netlink: changed", "changed"});
  auto refused = migrateToShards(table, busy, kOld, "reject");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("4 times"), std::string::npos) << refused.error().text;
  EXPECT_EQ(busy.elements.size(), static_cast<size_t>(kMigrationAttempts));

  // Any other refusal is final.
  Kernel refusing;
  refusing.refusals = {Error{"netlink: Device or resource busy"}};
  auto busyError = migrateToShards(table, refusing, kOld, "reject");
  ASSERT_FALSE(busyError);
  EXPECT_EQ(busyError.error().text, "netlink: Device or resource busy");
  EXPECT_EQ(refusing.elements.size(), 1u);
}

TEST(NftSetMigration, TwoReadingsThatDifferAreJoinedByAThird) {
  OldTable table;
  const std::string a("\xc0\0\2\1", 4), b("\xc0\0\2\2", 4), c("\xc0\0\2\3", 4);
  // Resizes under the readings lost one each (the first two run at once,
  // in either order): c only in one of them, the third the same as the
  // other.
  table.v4Readings = {{a, b}, {a, c}, {a, b}};
  Kernel kernel;
  auto moved = migrateToShards(table, kernel, kOld, "reject");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(table.readings["v4"], 3);
  // All three readings' (an element given twice is no error to the
  // kernel), and v6's.
  EXPECT_EQ(kernel.elements, (std::vector<size_t>{2 + 2 + 2 + 1}));
  EXPECT_EQ(*moved, 2u + 1u) << "as the third reading found them";
}

// A large set takes many seconds to read: each element goes in with the
// time it had left when read, less the time since.
TEST(NftSetMigration, AnElementsTimeLeftCountsDownFromItsReadingToTheCommit) {
  const std::string hour("\xc0\0\2\1", 4), brief("\xc0\0\2\2", 4), never("\xc0\0\2\3", 4);
  for (bool differ : {false, true}) {
    OldTable table;
    table.v4 = {hour, brief, never};
    // Readings that differ: the second's elements go in too.
    if (differ) table.v4Readings = {{never}, {hour, brief, never}, {never}};
    table.expiries = {{hour, 3'600'000}, {brief, 200}};
    table.v6Takes = std::chrono::milliseconds(400);
    Kernel kernel;
    auto moved = migrateToShards(table, kernel, kOld, "reject");
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_LE(kernel.timeouts[hour], 3'600'000u - 400) << differ;
    EXPECT_GE(kernel.timeouts[hour], 3'600'000u - 2000) << differ;
    EXPECT_EQ(kernel.timeouts[brief], NftTransaction::kLeastTimeoutMs) << "ran out meanwhile";
    EXPECT_EQ(kernel.timeouts.count(never), 0u);
  }
}

// The kernel sets the expiry of an element given twice in a transaction
// only at its end, many seconds on for a large one: those due soon are
// given their time left again right after, and those gone taken out.
TEST(NftSetMigration, ElementsDueSoonAreGivenTheirTimeLeftAgainAfterTheMove) {
  const std::string hour("\xc0\0\2\1", 4), brief("\xc0\0\2\2", 4), minutes("\xc0\0\2\3", 4),
      never("\xc0\0\2\4", 4);
  OldTable table;
  table.v4 = {hour, brief, minutes, never};
  table.expiries = {{hour, 3'600'000}, {brief, 200}, {minutes, 120'000}};
  Kernel kernel;
  kernel.takes = std::chrono::milliseconds(400);
  auto moved = migrateToShards(table, kernel, kOld, "reject");
  ASSERT_TRUE(moved) << moved.error().text;
  EXPECT_EQ(kernel.applied, (std::vector<std::string>{"add v4s2 2", "add v4s3 3", "delete v4s2 2", "delete v4s3 3",
                                                      "add v4s3 3 119s"}));
}

TEST(NftSetMigration, AReadingThatFailsMakesNoTransaction) {
  OldTable table;
  table.failure = Error{"netlink: Operation not permitted"};
  Kernel kernel;
  auto moved = migrateToShards(table, kernel, kOld, "reject");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text, "netlink: Operation not permitted");
  EXPECT_TRUE(kernel.elements.empty());
}

}  // namespace

// Told which tables commits touched (each answer in turn: 0 not this one,
// 1 this one, 2 not known).
class ToldCommits : public NftCommits {
 public:
  Status start(const std::string&) override { return {}; }
  Result<bool> touched(std::uint32_t, std::uint32_t, std::chrono::milliseconds) override {
    int answer = 0;
    if (!answers.empty()) {
      answer = answers.front();
      answers.pop_front();
    }
    ++asked;
    if (answer == 2) return Error{"netlink: notifications of the ruleset's commits were lost", "lost"};
    return answer == 1;
  }
  void stop() override {}
  std::deque<int> answers;
  int asked = 0;
};

TEST(NftSetMigration, ACommitOnlyElsewhereMeanwhileSendsTheSameTransactionAgain) {
  const Error changed{"netlink: Interrupted system call should be restarted", "changed"};
  struct Case {
    std::deque<int> answers;
    int refusals;
    int readings;  // of v4
    size_t transactions;
  };
  for (const Case& c : std::vector<Case>{
           {{}, 2, 2, 3},         // other tables changed: sent again, not read again
           {{0, 1}, 1, 4, 2},     // this table changed: read again
           {{2}, 0, 4, 1},        // not known: read again
       }) {
    OldTable table;
    Kernel kernel;
    ToldCommits commits;
    commits.answers = c.answers;
    for (int i = 0; i < c.refusals; ++i) kernel.refusals.push_back(changed);
    auto moved = migrateToShards(table, kernel, kOld, "reject", &commits);
    ASSERT_TRUE(moved) << moved.error().text;
    EXPECT_EQ(*moved, 3u);
    EXPECT_EQ(table.readings["v4"], c.readings);
    EXPECT_EQ(kernel.elements.size(), c.transactions);
  }
}
