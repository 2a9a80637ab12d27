// What the back end not in use still holds, as read at start-up.
#include "firewall/left_behind.h"

#include <gtest/gtest.h>

namespace {

// A table whose sets hold the given numbers of elements; counts what was
// handed over.
class CountingReader : public NftReader {
 public:
  Result<std::vector<std::string>> sets(std::uint8_t, const std::string& table) override {
    if (table != "zaruvudu") return std::vector<std::string>{};
    std::vector<std::string> names;
    for (const auto& [name, count] : sizes) names.push_back(name);
    return names;
  }
  Result<std::map<std::string, size_t>> ruleCounts(std::uint8_t, const std::string&) override {
    return std::map<std::string, size_t>{};
  }
  Status elements(std::uint8_t, const std::string&, const std::string& set, const ElementHandler& onElement) override {
    if (set == failing) return Error{"netlink: Operation not permitted"};
    for (size_t i = 0; i < sizes[set]; ++i) {
      ++handed;
      if (!onElement("\x0a\x00\x00\x01", 0)) break;
    }
    return {};
  }
  Result<bool> contains(std::uint8_t, const std::string&, const std::string&, std::string_view) override { return false; }
  Result<std::vector<RuleCounter>> ruleCounters(std::uint8_t, const std::string&) override {
    return std::vector<RuleCounter>{};
  }
  std::map<std::string, size_t> sizes;
  std::string failing;
  size_t handed = 0;
};

TEST(LeftBehind, CountsTheElementsOfEverySetUpToTheLimit) {
  struct Case {
    std::map<std::string, size_t> sizes;
    std::string failing;
    std::optional<size_t> counted;
    size_t handedAtMost;
  };
  const Case cases[] = {
      {{}, "", std::nullopt, 0},                                              // no table
      {{{"v4", 0}}, "", 0, 0},                                                // a table, empty
      {{{"v4", 3}, {"v6", 2}, {"v4_24", 1}}, "", 6, 6},                       // every set counts
      {{{"v4", 1000000}}, "", kLeftBehindCountLimit, kLeftBehindCountLimit},  // stops at the limit
      {{{"v4", kLeftBehindCountLimit}, {"v6", 5}}, "", kLeftBehindCountLimit, kLeftBehindCountLimit},
      {{{"v4", 3}, {"v6", 2}}, "v6", std::nullopt, 3},                        // a read that fails
  };
  for (const Case& c : cases) {
    CountingReader reader;
    reader.sizes = c.sizes;
    reader.failing = c.failing;
    EXPECT_EQ(blocksInSetTable(reader), c.counted) << c.sizes.size() << " sets";
    EXPECT_LE(reader.handed, c.handedAtMost);
  }
}

}  // namespace
