// The bulk routes and the listing of the default back end against the
// real tool of one back end (ZARUVUDU_BACKEND picks it): what a body may
// hold, what the log says of it, and what bulk work beside other requests
// leaves in the chain.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/harness.h"
#include "host/process.h"

namespace {

using Lines = std::vector<std::string>;

// Sanitizer builds of the service use far more memory of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long statusKiB(pid_t pid, const std::string& field) {
  for (const std::string& line : lines(readFile("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

std::string address(int i) { return "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

std::string feedOf(int count) {
  std::string feed;
  for (int i = 0; i < count; ++i) feed += address(i) + "\n";
  return feed;
}

const std::string kRejectTail = "/32 -j REJECT --reject-with icmp-port-unreachable";

class ChainBulk : public ::testing::Test {
 protected:
  ChainBulk() {
    resetFirewall();
    ToolDir::linkRealTool(tools);
  }
  // The chain's address rules, by source as listed ("172.16.0.1/32"); none
  // while there is no chain.
  std::map<std::string, int> rulesBySource() {
    RunSpec listing;
    listing.path = realToolPath();
    listing.args = {"-w", "-S", "ZOVAZODUROV"};
    listing.keptBytes = std::string::npos;
    auto listed = runProcess(listing);
    std::map<std::string, int> by;
    if (!listed) return by;
    for (const std::string& line : lines(listed->out))
      if (line.rfind("-A ZOVAZODUROV -s ", 0) == 0) ++by[line.substr(18, line.find(' ', 18) - 18)];
    return by;
  }
  size_t ruleCount() {
    size_t n = 0;
    for (const auto& [source, count] : rulesBySource()) n += static_cast<size_t>(count);
    return n;
  }
  // Puts a script in place of one of the tools the service runs: it does
  // `before` (with the real tool as $REAL), then runs the real one with the
  // same arguments and input.
  void wrap(const std::string& tool, const std::string& before) {
    const std::string real = tool == "iptables" ? realToolPath() : realToolPath() + "-restore";
    std::filesystem::remove(tools.path() + "/" + tool);
    writeFile(tools.path() + "/" + tool,
              "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\nREAL=" + realToolPath() + "\n" + before + "\nexec " + real + " \"$@\"\n", 0755);
  }
  ToolDir tools;
};

TEST_F(ChainBulk, ALineHoldsAnEntryATimeoutAndACommentAtMost) {
  RunningService service(tools);
  struct Case {
    const char* route;
    std::string body;
    std::string answer;  // the JSON error, or "" for a success
  };
  const Case cases[] = {
      {"/addip", "  # an indented comment\n\t# and one after a tab\n192.0.2.1\n", ""},
      {"/addip", "192.0.2.2 # from the morning feed\n192.0.2.3\t#tabbed\n", ""},
      {"/removeip", "  # an indented comment\n192.0.2.3 # gone\n", ""},
      {"/addip", "192.0.2.4 1h\n", "line 1: timeouts need -backend nftables"},
      {"/addip", "192.0.2.4 1h # with a comment\n", "line 1: timeouts need -backend nftables"},
      {"/addip", "192.0.2.4\n192.0.2.5 a b\n", "line 2: more than an address and a timeout"},
      {"/addip", "192.0.2.5 a b # c\n", "line 1: more than an address and a timeout"},
      {"/removeip", "192.0.2.1 a\n", "line 1: more than an address"},
      {"/addip", "192.0.2.5#not-a-comment\n", "line 1: not a valid address"},
  };
  for (const Case& c : cases) {
    auto answer = service.post(c.route, c.body);
    if (c.answer.empty()) {
      EXPECT_EQ(answer.status, 200) << c.body << answer.body;
    } else {
      EXPECT_EQ(answer.status, 400) << c.body;
      EXPECT_EQ(answer.body, "{\"error\":\"" + c.answer + "\"}\n\n") << c.body;
    }
  }
  EXPECT_EQ(rulesBySource(), (std::map<std::string, int>{{"192.0.2.1/32", 1}, {"192.0.2.2/32", 1}}));
}

// Splitting a line into words must not cost a multiple of the body: a line
// ends where it can hold nothing more.
TEST_F(ChainBulk, ALineOfManyWordsCostsNoMoreThanItsBytes) {
  if (!kMemoryIsMeasured) GTEST_SKIP() << "memory is not measured under sanitizers";
  RunningService service(tools);
  std::string body = "1.2.3.4";
  body.reserve(48 * 1024 * 1024);
  while (body.size() < 48 * 1024 * 1024 - 64) body += " a";
  body += "\n";
  const long before = statusKiB(service.service.pid(), "VmHWM");
  auto answer = service.post("/addip", body);
  const long after = statusKiB(service.service.pid(), "VmHWM");
  EXPECT_EQ(answer.body, "{\"error\":\"line 1: more than an address and a timeout\"}\n\n");
  std::printf("a 48 MiB line of words: peak resident memory %ld KiB before, %ld KiB after\n", before, after);
  // The body itself, held while it is read and checked, and little else.
  EXPECT_LT(after - before, 96 * 1024) << "KiB";
  EXPECT_EQ(ruleCount(), 0u);
}

TEST_F(ChainBulk, TheLogGetsOneLinePerChangeNotPerLine) {
  RunningService service(tools);
  std::string body;
  for (int i = 0; i < 100000; ++i) body += i % 2 ? "192.0.2.7\n" : "192.0.2.8 # again\n";
  for (const char* route : {"/addip", "/removeip"}) {
    EXPECT_EQ(service.post(route, body).status, 200) << route;
    const std::string log = service.log();
    const std::string done = route == std::string("/addip") ? " added " : " removed ";
    size_t lines = 0;
    for (size_t at = 0; (at = log.find(done, at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << route;
    EXPECT_NE(log.find(done + "192.0.2.8\n"), std::string::npos) << route;
    EXPECT_NE(log.find(done + "192.0.2.7\n"), std::string::npos) << route;
    EXPECT_LT(log.find(done + "192.0.2.8\n"), log.find(done + "192.0.2.7\n")) << "in the order first given";
  }
  EXPECT_EQ(ruleCount(), 0u);
}

// Bulk changes of the same addresses, and single requests for them, one
// after another as they touch each address: every answered add leaves one
// rule, and an answered removal none.
TEST_F(ChainBulk, BulkWorkBesideOtherRequestsLeavesWhatTheAnswersSay) {
  RunningService service(tools);
  EXPECT_EQ(service.get("/flushchain").status, 200);
  const std::string feed = feedOf(2000);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      if (service.post("/addip", feed).status != 200) ++failures;
    });
  clients.emplace_back([&] {
    for (int i = 0; i < 20; ++i)
      if (service.get("/addip/" + address(i * 97)).status != 200) ++failures;
  });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  auto rules = rulesBySource();
  EXPECT_EQ(rules.size(), 2000u);
  for (const auto& [source, count] : rules) EXPECT_EQ(count, 1) << source;

  for (int i : {0, 97, 1999}) {
    EXPECT_EQ(service.get("/removeip/" + address(i)).body, "{\"success\":\"removed\"}\n");
    EXPECT_EQ(rulesBySource().count(address(i) + "/32"), 0u) << "\"removed\" leaves no rule";
  }

  // Removals, bulk and single, side by side: none fails for want of a rule
  // another took out first.
  clients.clear();
  for (int c = 0; c < 3; ++c)
    clients.emplace_back([&] {
      if (service.post("/removeip", feed).status != 200) ++failures;
    });
  clients.emplace_back([&] {
    for (int i = 0; i < 40; ++i)
      if (service.get("/removeip/" + address(i * 43)).status != 200) ++failures;
  });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(ruleCount(), 0u);
}

// Another program (an operator, a firewall reload) takes out a rule
// between the service's look at the chain and its change: the removal
// still succeeds, and removes the rest.
TEST_F(ChainBulk, ARuleTakenOutByAnotherProgramFirstIsRemovedAlready) {
  RunningService service(tools);
  EXPECT_EQ(service.post("/addip", feedOf(3000)).status, 200);
  ASSERT_EQ(ruleCount(), 3000u);
  // Before its first run, the restore finds one of its rules gone.
  wrap("iptables-restore",
       "[ -e \"$(dirname \"$0\")/done\" ] || { touch \"$(dirname \"$0\")/done\"; "
       "$REAL -w -D ZOVAZODUROV -s 172.16.0.1/32 -d 0/0 -j REJECT; }");
  auto answer = service.post("/removeip", feedOf(3000));
  EXPECT_EQ(answer.status, 200) << answer.body << service.log();
  EXPECT_EQ(ruleCount(), 0u);

  // The same for a single removal, whose rule goes between its check and its delete.
  EXPECT_EQ(service.get("/addip/192.0.2.9").status, 200);
  wrap("iptables", "case \"$*\" in *\" -D \"*) $REAL \"$@\";; esac");
  answer = service.get("/removeip/192.0.2.9");
  EXPECT_EQ(answer.body, "{\"success\":\"removed\"}\n") << service.log();
  EXPECT_EQ(ruleCount(), 0u);
}

// A flush waits for earlier work only so long: one that comes between a
// bulk add's look at the chain and its change must not leave the
// addresses that were there already unblocked behind an "added". Either
// order of the two, nothing else.
TEST_F(ChainBulk, AFlushInsideABulkAddLeavesOneOfTheTwoOrders) {
  RunningService service(tools);
  EXPECT_EQ(service.post("/addip", "192.0.2.1\n192.0.2.2\n").status, 200);
  // The restore starts, says so, and takes longer than a flush waits.
  wrap("iptables-restore", "touch \"$(dirname \"$0\")/restoring\"; sleep 7");
  HttpAnswer bulk;
  std::thread adder([&] { bulk = service.post("/addip", "192.0.2.1\n192.0.2.2\n192.0.2.3\n"); });
  for (int i = 0; i < 200 && !std::filesystem::exists(tools.path() + "/restoring"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (!std::filesystem::exists(tools.path() + "/restoring")) {
    adder.join();
    FAIL() << "the restore never ran: " << bulk.body << service.log();
  }
  auto flushed = service.get("/flushchain");
  adder.join();
  EXPECT_EQ(flushed.body, "{\"success\":\"flushed\"}\n");
  EXPECT_EQ(bulk.body, "{\"success\":\"added\"}\n") << service.log();
  // The flush answered first, so the add came last: all three are blocked.
  EXPECT_EQ(rulesBySource(),
            (std::map<std::string, int>{{"192.0.2.1/32", 1}, {"192.0.2.2/32", 1}, {"192.0.2.3/32", 1}}));
}

// A host whose filter table has never had the chain (with iptables-nft: no
// table at all): nothing is blocked, and the listing says so.
TEST_F(ChainBulk, BeforeTheFirstBlockTheListingIsEmpty) {
  if (backendName() == "nft") {
    RunSpec drop;
    drop.path = "/usr/sbin/nft";
    drop.args = {"delete", "table", "ip", "filter"};
    auto dropped = runProcess(drop);
    ASSERT_TRUE(dropped && dropped->exitStatus == 0);
  }
  RunningService service(tools, {"-metrics"});
  auto listed = service.get("/blocked");
  EXPECT_EQ(listed.status, 200) << service.log();
  EXPECT_EQ(listed.body, "{\"blocked\":[]}\n");
  const std::string metrics = service.get("/metrics").body;
  EXPECT_NE(metrics.find("\nzaruvudu_firewall_counts_up 1\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("\nzaruvudu_blocked_entries 0\n"), std::string::npos) << metrics;
  EXPECT_EQ(lines(iptables({"-w", "-S"})).size(), 3u) << "a listing changes nothing";
}

TEST_F(ChainBulk, AListingOfManyPiecesIsOneJSONText) {
  RunningService service(tools);
  EXPECT_EQ(service.post("/addip", feedOf(3000)).status, 200);
  auto listed = service.get("/blocked");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("transfer-encoding"), "chunked") << "more than one piece";
  auto json = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_FALSE(json.is_discarded()) << listed.body.substr(0, 200);
  ASSERT_EQ(json.size(), 1u);
  std::set<std::string> seen;
  for (const auto& entry : json["blocked"]) {
    EXPECT_EQ(entry.size(), 1u) << entry.dump();
    seen.insert(entry["address"].get<std::string>());
  }
  EXPECT_EQ(json["blocked"].size(), 3000u);
  EXPECT_EQ(seen.size(), 3000u);
  EXPECT_EQ(seen.count(address(2999)), 1u);
}

// The default back end takes no timeouts and ignores the rest of a query.
TEST_F(ChainBulk, TimeoutsAreRefusedAndOtherQueriesIgnored) {
  RunningService service(tools);
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"/addip/192.0.2.1?timeout=1h", 400, "{\"error\":\"timeouts need -backend nftables\"}\n\n"},
      {"/addip/192.0.2.1?x=1&timeout=", 400, "{\"error\":\"timeouts need -backend nftables\"}\n\n"},
      {"/addip/192.0.2.2?Timeout=1h&x=1&x=2", 200, "{\"success\":\"added\"}\n"},
      {"/removeip/192.0.2.2?timeout=1h", 200, "{\"success\":\"removed\"}\n"},
      {"/flushchain?y", 200, "{\"success\":\"flushed\"}\n"},
  };
  for (const Case& c : cases) {
    auto answer = service.get(c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.body, c.body) << c.target;
    if (c.status == 400) {
      EXPECT_EQ(ruleCount(), 0u) << c.target;
    }
  }
  EXPECT_EQ(ruleCount(), 0u);
}

}  // namespace
