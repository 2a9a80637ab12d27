// The set back end's answers against the real kernel: what it refuses,
// what its listing says, and what its log says of a failure.
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/harness.h"
#include "host/process.h"

namespace {

// Hands back both output streams joined, or the error's text when the command could not be run.
// The exit status is dropped, so callers judge by the text: deleting a table that is not there
// passes quietly.
std::string nft(const std::vector<std::string>& args) {
  RunSpec spec;
  spec.path = "/usr/sbin/nft";
  spec.args = args;
  spec.keptBytes = std::string::npos;
  auto r = runProcess(spec);
  return r ? r->out + r->err : r.error().text;
}

// Answers are compared as whole bodies, and an error ends in two newlines where a success such as
// kAdded ends in one. The text goes in unescaped, so it must hold no quote or backslash.
std::string error(const std::string& text) { return "{\"error\":\"" + text + "\"}\n\n"; }
const std::string kAdded = "{\"success\":\"added\"}\n";

class NftAnswers : public ::testing::Test {
 protected:
  // The table lives in the kernel and outlasts the service process, so it is taken away before
  // each test; otherwise entries of an earlier test would turn up in the listings.
  NftAnswers() {
    nft({"delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  std::string set(const std::string& name) { return nft({"list", "set", "inet", "zaruvudu", name}); }
  // The listing, parsed whole: each entry's seconds left (-1: none).
  std::map<std::string, int> listed(const RunningService& service) {
    auto answer = service.get("/blocked");
    EXPECT_EQ(answer.status, 200);
    // With exceptions off, a body that is not one JSON text comes back as a discarded value. The
    // checks are EXPECTs because ASSERT cannot stand in a function that returns a value; hence the
    // early return before the value is indexed.
    auto json = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << answer.body.substr(0, 200);
    std::map<std::string, int> out;
    if (json.is_discarded()) return out;
    EXPECT_EQ(json.size(), 1u);
    for (const auto& entry : json["blocked"]) {
      // emplace leaves an existing key alone and gives false, so an address listed twice fails
      // here instead of vanishing in the map.
      EXPECT_TRUE(out.emplace(entry["address"].get<std::string>(), entry.value("expires", -1)).second)
          << "listed twice: " << entry.dump();
    }
    return out;
  }
  ToolDir tools;
};

TEST_F(NftAnswers, AQueryParameterTheRouteDoesNotTakeIsRefusedByName) {
  RunningService service(tools, {"-backend", "nftables"});
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  };
  // Far longer than what an answer quotes: the reply carries the first 64 characters, then the
  // full length as "...(1000 bytes)".
  const std::string longName(1000, 'a');
  const Case cases[] = {
      {"GET", "/addip/192.0.2.1?Timeout=5s", "", 400, error("unknown query parameter Timeout")},
      {"GET", "/addip/192.0.2.1?timeout=5s&timeout=1h", "", 400, error("query parameter timeout given twice")},
      {"GET", "/addip/192.0.2.1?timeout", "", 400, error("query parameter timeout without a value")},
      {"GET", "/addip/192.0.2.1?timeout=1h&x=1", "", 400, error("unknown query parameter x")},
      {"GET", "/addip/192.0.2.1?" + longName + "=1", "", 400,
       error("unknown query parameter " + longName.substr(0, 64) + "...(1000 bytes)")},
      {"GET", "/addip/198.51.100.0/24?timout=1h", "", 400, error("unknown query parameter timout")},
      {"GET", "/removeip/192.0.2.1?timeout=1h", "", 400, error("unknown query parameter timeout")},
      {"GET", "/flushchain?now=1", "", 400, error("unknown query parameter now")},
      {"GET", "/blocked?all", "", 400, error("unknown query parameter all")},
      {"POST", "/addip?timeout=1h", "192.0.2.1\n", 400, error("unknown query parameter timeout")},
      {"POST", "/removeip?x=1", "192.0.2.1\n", 400, error("unknown query parameter x")},
      // What stays taken: one timeout, empty pieces, an empty query.
      {"GET", "/addip/192.0.2.2?timeout=1h&", "", 200, kAdded},
      {"GET", "/addip/192.0.2.3?&&timeout=2h", "", 200, kAdded},
      {"GET", "/addip/192.0.2.4?", "", 200, kAdded},
  };
  for (const Case& c : cases) {
    auto answer = c.method == "GET" ? service.get(c.target) : service.post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.answer) << c.target;
  }
  auto blocked = listed(service);
  EXPECT_EQ(blocked.size(), 3u) << "nothing refused was blocked";
  EXPECT_EQ(blocked.count("192.0.2.1"), 0u);
  // 2h is 7200 seconds, less what has passed. A permanent entry would give -1 and a missing one 0,
  // and both fail against 3600.
  EXPECT_GT(blocked["192.0.2.3"], 3600) << "the timeout after empty pieces is taken";
  EXPECT_NE(service.log().find(" processing addIPAddress refused: unknown query parameter Timeout\n"), std::string::npos)
      << service.log();
}

// A block of a range refuses the removal of anything inside it, wherever
// in the range it lies: the first host bit set, the last, or a narrower
// range in its upper half; by a single request or in a body.
TEST_F(NftAnswers, RemovalAnywhereInsideABlockedRangeIsRefused) {
  RunningService service(tools, {"-backend", "nftables", "-allow", "none"});
  for (const char* range : {"/addip/10.200.0.0/16", "/addip/2001:db8::/32", "/addip/10.200.128.5"})
    ASSERT_EQ(service.get(range).status, 200) << range;
  const std::string covered = error("address is inside a blocked range");
  struct Case {
    std::string method, target, body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/removeip/10.200.128.5", "", 409},
      {"GET", "/removeip/10.200.255.255", "", 409},
      {"GET", "/removeip/10.200.0.1", "", 409},
      {"GET", "/removeip/10.200.128.0/24", "", 409},
      {"GET", "/removeip/10.200.128.0/17", "", 409},
      {"GET", "/removeip/2001:db8:8000::1", "", 409},
      {"POST", "/removeip", "10.200.128.5\n", 409},
      {"POST", "/removeip", "192.0.2.1\n2001:db8:ffff::/48\n", 409},
      {"GET", "/removeip/10.201.0.5", "", 200},  // outside it
      {"GET", "/removeip/10.0.0.0/8", "", 200},  // wider: not blocked, nothing to do
  };
  for (const Case& c : cases) {
    auto answer = c.method == "GET" ? service.get(c.target) : service.post(c.target, c.body);
    EXPECT_EQ(answer.status, c.status) << c.target << " " << c.body;
    if (c.status == 409) {
      EXPECT_EQ(answer.body, covered) << c.target << " " << c.body;
    }
  }
  auto blocked = listed(service);
  for (const char* kept : {"10.200.0.0/16", "2001:db8::/32", "10.200.128.5"})
    EXPECT_EQ(blocked.count(kept), 1u) << kept << ": a refused removal changes nothing";
  EXPECT_EQ(service.get("/removeip/10.200.0.0/16").status, 200);
  EXPECT_EQ(service.get("/removeip/10.200.128.5").status, 200);
  EXPECT_EQ(listed(service).count("10.200.128.5"), 0u);
}

TEST_F(NftAnswers, ARangeWithHostBitsSetAnywhereIsRefused) {
  RunningService service(tools, {"-backend", "nftables"});
  const std::string hostBits = error("range has host bits set");
  for (const char* range : {"10.128.0.0/8", "10.0.0.1/8", "10.0.1.0/16", "192.168.0.128/24", "10.0.0.3/31",
                            "2001:db8::1:0/96", "2001:db8:0:0:8000::/64"}) {
    auto answer = service.get(std::string("/addip/") + range);
    EXPECT_EQ(answer.status, 400) << range;
    EXPECT_EQ(answer.body, hostBits) << range;
    // In a body the same error carries its line number. The valid first line is not added either,
    // which the empty listing after the loop shows.
    EXPECT_EQ(service.post("/addip", std::string("192.0.2.1\n") + range + "\n").body,
              error("line 2: range has host bits set"))
        << range;
  }
  EXPECT_TRUE(listed(service).empty());
  // With /9 the bit set in 128 belongs to the prefix, so the address refused as a /8 is a proper
  // range.
  EXPECT_EQ(service.get("/addip/10.128.0.0/9").body, kAdded);
}

// The seconds left, read from the kernel at each listing: they fall as
// time passes.
TEST_F(NftAnswers, TheListingCountsTheTimeLeftDown) {
  RunningService service(tools, {"-backend", "nftables"});
  ASSERT_EQ(service.get("/addip/192.0.2.1?timeout=1h").status, 200);
  ASSERT_EQ(service.post("/addip", "2001:db8::/32 2h\n").status, 200);
  auto first = listed(service);
  // Waiting 2.5 seconds lowers a count of whole seconds by at least 2 however it is rounded: 3600
  // becomes 3598 or 3597. The bound of 5 below leaves room for a slow run.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  auto later = listed(service);
  for (auto [entry, full] : {std::pair<const char*, int>{"192.0.2.1", 3600}, {"2001:db8::/32", 7200}}) {
    EXPECT_LE(first[entry], full) << entry;
    EXPECT_GE(first[entry], full - 5) << entry;
    EXPECT_LE(later[entry], first[entry] - 2) << entry;
    EXPECT_GE(later[entry], first[entry] - 5) << entry;
  }
}

TEST_F(NftAnswers, AListingOfManyPiecesIsOneJSONText) {
  RunningService service(tools, {"-backend", "nftables"});
  std::string feed;
  std::map<std::string, bool> want;  // and whether it expires
  for (int i = 0; i < 3000; ++i) {
    std::string a = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
    feed += a + (i % 3 ? "\n" : " 1h\n");
    want[a] = i % 3 == 0;
  }
  for (int i = 1; i <= 500; ++i) {
    char v6[64];
    // Lower-case hex without leading zeros, 1 to 1f4, has to match the listing's own spelling, as
    // the text is the key in want.
    std::snprintf(v6, sizeof v6, "2001:db8:%x::/48", i);
    feed += std::string(v6) + "\n";
    want[v6] = false;
  }
  ASSERT_EQ(service.post("/addip", feed).status, 200);
  // The listing is asked for twice: here for its header, then inside listed() for its entries.
  auto answer = service.get("/blocked");
  EXPECT_EQ(answer.header("transfer-encoding"), "chunked") << "more than one piece";
  std::map<std::string, bool> got;
  for (const auto& [entry, left] : listed(service)) got[entry] = left > 0;
  EXPECT_EQ(got, want);
}

// A change the kernel refuses (here: a timeout on a set that someone made
// again without them) is answered with the endpoint's words, and logged
// with the library's.
TEST_F(NftAnswers, TheLibrarysWordsForAFailedChangeReachTheLog) {
  RunningService service(tools, {"-backend", "nftables"});
  // This first add has the service make the table, so there are sets to replace below.
  ASSERT_EQ(service.get("/addip/192.0.2.1").status, 200);
  // The sets of 192.0.2.2 and 192.0.2.3 (by the low 6 bits) made again
  // without timeouts, their chains' rules put back.
  for (const char* shard : {"v4s2", "v4s3"}) {
    // The rule must go first, since the kernel does not delete a set that a rule still looks up.
    // nft() hides failures, so the two ASSERTs check that the new set is there and has no
    // timeouts.
    nft({"flush", "chain", "inet", "zaruvudu", shard});
    nft({"delete", "set", "inet", "zaruvudu", shard});
    nft({"add", "set", "inet", "zaruvudu", shard, "{ type ipv4_addr; }"});
    nft({"add", "rule", "inet", "zaruvudu", shard, std::string("ip saddr @") + shard + " counter reject"});
    ASSERT_NE(set(shard).find("type ipv4_addr"), std::string::npos) << set(shard);
    ASSERT_EQ(set(shard).find("timeout"), std::string::npos) << set(shard);
  }

  auto single = service.get("/addip/192.0.2.2?timeout=1h");
  EXPECT_EQ(single.body, error("error adding address"));
  auto bulk = service.post("/addip", "192.0.2.3 1h\n");
  EXPECT_EQ(bulk.body, error("error adding addresses"));
  const std::string log = service.log();
  for (const char* words : {" error adding address netlink: ", " error adding addresses netlink: "})
    EXPECT_NE(log.find(words), std::string::npos) << words << "\n" << log;
  EXPECT_NE(log.find("192.0.2.2"), std::string::npos);
}

}  // namespace
