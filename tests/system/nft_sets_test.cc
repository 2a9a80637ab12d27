// The set back end against the real kernel: what it makes in nftables, and
// real packets from a second namespace refused or let through.
#include <atomic>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/harness.h"
#include "tests/system/loopback.h"
#include "host/nft_commits.h"
#include "host/nft_reader.h"
#include "host/process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs a command; its standard output, and whether it ended with status 0.
std::pair<std::string, bool> run(const std::vector<std::string>& argv) {
  // argv must hold at least the program's path, which becomes spec.path; the rest are its
  // arguments.
  RunSpec spec;
  spec.path = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  spec.keptBytes = std::string::npos;
  auto r = runProcess(spec);
  if (!r) return {r.error().text, false};
  // Both streams are joined, so what a failing command writes to its error stream reaches the
  // message in must().
  return {r->out + r->err, r->exitStatus == 0};
}

// ASSERT_TRUE returns from this function only: the test is marked as failed, but the caller goes
// on with its next line.
void must(const std::vector<std::string>& argv) {
  auto [out, ok] = run(argv);
  ASSERT_TRUE(ok) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << out;
}

// Drops the exit status, so it suits commands that may fail, such as deleting a table that is not
// there. Where a failure must count, use must().
std::string nft(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/sbin/nft"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv).first;
}

// A second namespace "client" joined to this one by a veth pair: here
// 10.200.0.1 and fd00::1, there 10.200.0.2 and fd00::2.
class NftSets : public ::testing::Test {
 protected:
  // Runs once for the whole suite, so all tests share one namespace and one veth pair. The order
  // matters: veth1 has to be moved into the namespace before it gets its address there, as an
  // interface loses its addresses when it changes namespace.
  static void SetUpTestSuite() {
    must({"/usr/sbin/ip", "netns", "add", "client"});
    must({"/usr/sbin/ip", "link", "add", "veth0", "type", "veth", "peer", "name", "veth1"});
    must({"/usr/sbin/ip", "link", "set", "veth1", "netns", "client"});
    must({"/usr/sbin/ip", "addr", "add", "10.200.0.1/24", "dev", "veth0"});
    // nodad skips duplicate address detection; without it the address stays tentative for a moment
    // after the link comes up, and the first IPv6 connection could fail.
    must({"/usr/sbin/ip", "-6", "addr", "add", "fd00::1/64", "dev", "veth0", "nodad"});
    must({"/usr/sbin/ip", "link", "set", "veth0", "up"});
    for (std::vector<std::string> cmd : {std::vector<std::string>{"addr", "add", "10.200.0.2/24", "dev", "veth1"},
                                         {"-6", "addr", "add", "fd00::2/64", "dev", "veth1", "nodad"},
                                         {"link", "set", "veth1", "up"},
                                         {"link", "set", "lo", "up"}}) {
      // These commands have to act inside the client's namespace, where veth1 now lives, so each
      // is run there through ip netns exec.
      std::vector<std::string> argv{"/usr/sbin/ip", "netns", "exec", "client", "/usr/sbin/ip"};
      argv.insert(argv.end(), cmd.begin(), cmd.end());
      must(argv);
    }
  }
  // The table lives in the kernel and outlasts a service process, so each test begins by deleting
  // what an earlier one left. The first time there is nothing to delete, and nft() ignores that.
  NftSets() {
    nft({"delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  // Whether the client namespace reaches the service at host (an answer of
  // any status counts).
  bool reaches(const std::string& host, int port) {
    // The path names no valid address, so a service that is reached answers 400 and changes
    // nothing. curl writes 000 when it gets no answer, and -m 3 bounds the wait when packets
    // vanish silently. -g keeps curl from reading the brackets of [fd00::1] as a pattern.
    auto [out, ok] = run({"/usr/sbin/ip", "netns", "exec", "client", "/usr/bin/curl", "-s", "-g", "-m", "3",
                          "-o", "/dev/null", "-w", "%{http_code}",
                          "http://" + host + ":" + std::to_string(port) + "/addip/abc"});
    return out == "400";
  }
  // A set by name; "v4" and "v6", the single addresses of a family, are
  // spread over sets by their low bits: the whole table then.
  std::string set(const std::string& name) {
    if (name == "v4" || name == "v6") return nft({"list", "table", "inet", "zaruvudu"});
    return nft({"list", "set", "inet", "zaruvudu", name});
  }
  ToolDir tools;
};

TEST_F(NftSets, RealPacketsFromBlockedSourcesAreRefused) {
  RunningService service(tools, {"-backend", "nftables", "-allow", "none"});
  // Both families must get through before anything is blocked; otherwise a failed connection later
  // would prove nothing about the block.
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
  EXPECT_TRUE(reaches("[fd00::1]", service.port));
  // Someone else's ACCEPT in iptables' INPUT changes nothing.
  must({realToolPath(), "-w", "-I", "INPUT", "-j", "ACCEPT"});

  struct Case {
    std::string add, remove, host;
  };
  // The second case removes the address in another spelling: fd00:0:0::2 and fd00::2 are the same
  // address, so the removal must work on the parsed value and not on the text.
  const Case cases[] = {
      {"/addip/10.200.0.2", "/removeip/10.200.0.2", "10.200.0.1"},
      {"/addip/fd00::2", "/removeip/fd00:0:0::2", "[fd00::1]"},
      {"/addip/10.200.0.0/24", "/removeip/10.200.0.0/24", "10.200.0.1"},
      {"/addip/fd00::/64", "/removeip/fd00::/64", "[fd00::1]"},
  };
  for (const Case& c : cases) {
    auto added = service.get(c.add);
    EXPECT_EQ(added.status, 200) << c.add << ": " << added.body << service.log();
    EXPECT_EQ(added.body, "{\"success\":\"added\"}\n");
    EXPECT_FALSE(reaches(c.host, service.port)) << c.add;
    // The other family still gets through, so the block works on the source asked for and does not
    // simply cut the client off.
    EXPECT_TRUE(reaches(c.host == "10.200.0.1" ? "[fd00::1]" : "10.200.0.1", service.port)) << c.add;
    EXPECT_EQ(service.get(c.remove).status, 200) << c.remove;
    EXPECT_TRUE(reaches(c.host, service.port)) << c.remove;
  }
  // The iptables rule belongs to this network namespace, not to the service, and would stay in
  // place for the tests that follow.
  must({realToolPath(), "-w", "-D", "INPUT", "-j", "ACCEPT"});
  EXPECT_EQ(service.get("/removeip/10.200.0.99").status, 200) << "removing what is not there";
}

TEST_F(NftSets, TimeoutsExpireInTheKernelAndASecondAddSetsThemAnew) {
  RunningService service(tools, {"-backend", "nftables"});
  // A bare number counts as seconds, as the kernel's "timeout 2s" on the next line shows.
  EXPECT_EQ(service.get("/addip/10.200.0.2?timeout=2").status, 200);
  EXPECT_NE(set("v4").find("10.200.0.2 timeout 2s"), std::string::npos) << set("v4");
  EXPECT_FALSE(reaches("10.200.0.1", service.port));
  // Polls for up to 8 seconds, well beyond the 2 second timeout. No request is sent to the service
  // meanwhile, so the element can only go by expiring in the kernel.
  auto deadline = Clock::now() + std::chrono::seconds(8);
  while (Clock::now() < deadline && set("v4").find("10.200.0.2") != std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(set("v4").find("10.200.0.2"), std::string::npos) << set("v4");
  EXPECT_TRUE(reaches("10.200.0.1", service.port));

  EXPECT_EQ(service.get("/addip/192.0.2.1?timeout=1h30m").status, 200);
  EXPECT_NE(set("v4").find("192.0.2.1 timeout 1h30m"), std::string::npos) << set("v4");
  // An add without a timeout replaces the 1h30m set before, so the address stays in the set but no
  // longer has a timeout printed after it.
  EXPECT_EQ(service.get("/addip/192.0.2.1").status, 200);  // now permanent
  EXPECT_EQ(set("v4").find("192.0.2.1 timeout"), std::string::npos) << set("v4");
  EXPECT_NE(set("v4").find("192.0.2.1"), std::string::npos) << set("v4");
  // Refused are a zero timeout, one without a number, and units that run from small to large;
  // 1h30m above has them in the accepted order.
  for (const char* bad : {"/addip/192.0.2.1?timeout=0", "/addip/192.0.2.1?timeout=abc",
                          "/addip/192.0.2.1?timeout=1m1h"})
    EXPECT_EQ(service.get(bad).body, "{\"error\":\"invalid timeout\"}\n\n") << bad;
}

TEST_F(NftSets, AddressesAndRangesAreCheckedStrictly) {
  RunningService service(tools, {"-backend", "nftables"});
  const std::string invalid = "{\"error\":\"only valid ipv4 or ipv6 address or range supported\"}\n\n";
  const std::string hostBits = "{\"error\":\"range has host bits set\"}\n\n";
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/addip/010.0.0.1", 200, "{\"success\":\"added\"}\n"},
      {"/addip/::ffff:1.2.3.4", 200, "{\"success\":\"added\"}\n"},
      {"/addip/::", 200, "{\"success\":\"added\"}\n"},
      {"/addip/fe80::1%25eth0", 400, invalid},
      {"/addip/1.2.3", 400, invalid},
      {"/addip/203.0.113.1/24", 400, hostBits},
      {"/addip/2001:db8::1/32", 400, hostBits},
      {"/addip/203.0.113.0/33", 400, invalid},
      {"/addip/203.0.113.0/024", 400, invalid},
      {"/addip/203.0.113.0%2F24", 200, "{\"success\":\"added\"}\n"},
  };
  for (const Case& c : cases) {
    auto answer = service.get(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.body, c.body) << c.path;
  }
  EXPECT_NE(set("v4").find("10.0.0.1"), std::string::npos) << set("v4");
  EXPECT_NE(set("v4_24").find("203.0.113.0"), std::string::npos) << set("v4_24");
}

TEST_F(NftSets, ConcurrentFirstRequestsMakeTheTableOnceAndItSurvivesARestart) {
  {
    RunningService service(tools, {"-backend", "nftables"});
    std::vector<std::thread> clients;
    std::atomic<int> ok{0};
    for (int i = 0; i < 16; ++i)
      clients.emplace_back([&, i] {
        ok += service.get("/addip/192.0.2." + std::to_string(i + 1)).status == 200;
      });
    for (auto& c : clients) c.join();
    EXPECT_EQ(ok.load(), 16);
    EXPECT_EQ(service.get("/addip/198.51.100.0/24").status, 200);
  }
  // The first service is gone by now; what is read here is what the kernel kept.
  std::string input = nft({"list", "chain", "inet", "zaruvudu", "input"});
  EXPECT_NE(input.find("priority filter - 10"), std::string::npos) << input;
  // A verdict map to the single addresses' sets for each family, a rule for the range set.
  EXPECT_NE(input.find("ip saddr & 0.0.0.63 vmap { 0.0.0.0 : jump v4s0, "), std::string::npos) << input;
  EXPECT_NE(input.find("ip6 saddr & ::3f vmap { :: : jump v6s0, ::1 : jump v6s1, "), std::string::npos) << input;
  size_t rules = 0;
  // The jumps in the verdict maps carry no counter in this chain, so the one match is the rule of
  // the range set.
  for (size_t at = 0; (at = input.find(" counter ", at)) != std::string::npos; ++at) ++rules;
  EXPECT_EQ(rules, 1u) << input;  // v4_24
  EXPECT_NE(nft({"list", "chain", "inet", "zaruvudu", "v4s5"}).find("ip saddr @v4s5 counter packets"),
            std::string::npos);

  RunningService again(tools, {"-backend", "nftables", "-target", "DROP", "-allow", "none"});
  EXPECT_NE(set("v4").find("192.0.2.16"), std::string::npos) << "elements survive a restart";
  // The second service takes over a table it did not make: it repeats a range that is already
  // there, then adds one that covers the client.
  EXPECT_EQ(again.get("/addip/198.51.100.0/24").status, 200);
  EXPECT_EQ(again.get("/addip/10.200.0.0/24").status, 200);
  EXPECT_FALSE(reaches("10.200.0.1", again.port));

  // A flush empties everything in one transaction; the table stays.
  EXPECT_EQ(again.get("/flushchain").status, 200);
  EXPECT_TRUE(reaches("10.200.0.1", again.port));
  // The address came from the first service, so the flush covers more than what this process added
  // itself.
  EXPECT_EQ(set("v4").find("192.0.2.16"), std::string::npos) << set("v4");
  EXPECT_NE(again.log().find("inet zaruvudu sets flushed."), std::string::npos);
  // The table taken away under it is made again by the next request.
  nft({"delete", "table", "inet", "zaruvudu"});
  // One add must rebuild the table, the chains and the rules before the element counts, which the
  // blocked client then shows.
  EXPECT_EQ(again.get("/addip/10.200.0.2").status, 200);
  EXPECT_FALSE(reaches("10.200.0.1", again.port));
}

TEST_F(NftSets, UsageErrorsAndLibraryFailures) {
  // ACCEPT would block nothing and pf is no back end here; both end the process with status 2 and
  // a message on its error stream.
  for (std::vector<std::string> args : {std::vector<std::string>{"-backend", "nftables", "-target", "ACCEPT"},
                                        {"-backend", "pf"}}) {
    Service bad(args, tools.path());
    EXPECT_EQ(bad.waitExit(), 2);
    EXPECT_FALSE(bad.stderrText().empty());
  }
  // Without CAP_NET_ADMIN the library's refusal is logged; the answer is 500.
  int port = nextPort();
  // setpriv empties the inheritable and bounding capability sets and then runs the service in its
  // place. The bounding set limits what a program gains when it is executed, so even root is left
  // without CAP_NET_ADMIN.
  Service service({"--inh-caps=-all", "--bounding-set=-all", "--", ZARUVUDU_BINARY, "-log", "-", "-port",
                   std::to_string(port), "-backend", "nftables"},
                  tools.path(), "/usr/bin/setpriv");
  // The service still comes up and listens; the missing right shows in the answer to a request,
  // not in a failed start.
  ASSERT_TRUE(service.waitListening(port)) << service.stderrText();
  auto answer = httpGet(port, "/addip/192.0.2.1");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"error initializing nftables\"}\n\n");
  EXPECT_NE(service.stderrText().find("failed to initialize nftables: "), std::string::npos)
      << service.stderrText();
  EXPECT_NE(service.stderrText().find("Operation not permitted"), std::string::npos) << service.stderrText();
}

TEST_F(NftSets, ListingShowsEveryEntryWithItsTimeLeft) {
  RunningService service(tools, {"-backend", "nftables"});
  // There is no table at this point, and that gives an empty listing, not an error.
  EXPECT_EQ(service.get("/blocked").body, "{\"blocked\":[]}\n");
  for (const char* add : {"/addip/192.0.2.1", "/addip/2001:db8::1?timeout=1h", "/addip/198.51.100.0/24"})
    EXPECT_EQ(service.get(add).status, 200) << add;
  auto listed = service.get("/blocked");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.header("content-type"), "application/json");
  for (const char* entry : {"{\"address\":\"192.0.2.1\"}", "{\"address\":\"198.51.100.0/24\"}"})
    EXPECT_NE(listed.body.find(entry), std::string::npos) << entry << " in " << listed.body;
  // The whole seconds left, rounded up: 3600 right after the add, less as time passes.
  const std::string expiring = "{\"address\":\"2001:db8::1\",\"expires\":";
  size_t at = listed.body.find(expiring);
  ASSERT_NE(at, std::string::npos) << listed.body;
  // atoi stops at the closing brace after the number. The lower bound of 3590 allows ten seconds
  // between the add and the listing.
  int left = std::atoi(listed.body.c_str() + at + expiring.size());
  EXPECT_LE(left, 3600);
  EXPECT_GE(left, 3590);

  // Many entries come out streamed, each once.
  std::string feed;
  for (int i = 0; i < 20000; ++i) feed += "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + "\n";
  EXPECT_EQ(service.post("/addip", feed).status, 200);
  listed = service.get("/blocked");
  EXPECT_EQ(listed.header("transfer-encoding"), "chunked");
  size_t count = 0;
  for (size_t at = 0; (at = listed.body.find("\"address\"", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 20003u);
  // A listing that was cut off halfway would lack this ending, whatever its status said.
  EXPECT_EQ(listed.body.substr(listed.body.size() - 4), "}]}\n");
}

TEST_F(NftSets, BulkBodiesAreCheckedWholeBeforeAnythingChanges) {
  RunningService service(tools, {"-backend", "nftables"});
  auto bad = service.post("/addip", "# a feed\n192.0.2.1\n\n2001:db8::/32 2h\n192.0.2.300\n192.0.2.4\n");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"line 5: not a valid address\"}\n\n");
  EXPECT_EQ(service.get("/blocked").body, "{\"blocked\":[]}\n") << "nothing changed";
  EXPECT_EQ(service.post("/addip", "192.0.2.1 bad\n").body, "{\"error\":\"line 1: invalid timeout\"}\n\n");
  EXPECT_EQ(service.post("/removeip", "192.0.2.1 1h\n").status, 400) << "removals take no timeout";

  auto good = service.post("/addip", "# a feed\r\n192.0.2.1\r\n2001:db8::/32 2h\n192.0.2.1 30s\n");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.body, "{\"success\":\"added\"}\n");
  EXPECT_NE(set("v4").find("192.0.2.1 timeout 30s"), std::string::npos) << "the last timeout wins";
  EXPECT_NE(set("v6_32").find("2001:db8::"), std::string::npos) << set("v6_32");
  EXPECT_NE(service.log().find("added 2001:db8::/32\n"), std::string::npos);
  EXPECT_EQ(service.post("/removeip", "192.0.2.1\n2001:db8::/32\n192.0.2.77\n").status, 200);
  EXPECT_EQ(service.get("/blocked").body, "{\"blocked\":[]}\n");
}

TEST_F(NftSets, RemovalIsRefusedWhileABlockedRangeCoversTheAddress) {
  RunningService service(tools, {"-backend", "nftables", "-allow", "none"});
  EXPECT_EQ(service.get("/addip/10.200.0.0/16").status, 200);
  // The client is now blocked twice, by its own element and by the /16. Taking the element away
  // would leave its packets refused all the same, so the removal is answered 409 and not 200.
  EXPECT_EQ(service.get("/addip/10.200.0.2").status, 200);
  auto refused = service.get("/removeip/10.200.0.2");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"address is inside a blocked range\"}\n\n");
  EXPECT_NE(service.log().find("10.200.0.2 is inside the blocked range 10.200.0.0/16"), std::string::npos);
  EXPECT_FALSE(reaches("10.200.0.1", service.port));
  EXPECT_EQ(service.get("/removeip/10.200.0.0/24").status, 409) << "a narrower range too";
  // Removed from the outside in: with the /16 gone nothing covers the single address, and only
  // after both removals does the client get through.
  EXPECT_EQ(service.get("/removeip/10.200.0.0/16").status, 200);
  EXPECT_EQ(service.get("/removeip/10.200.0.2").status, 200);
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
}

TEST_F(NftSets, AMissingChainOrRuleIsPutBackWithoutEmptyingTheSets) {
  RunningService service(tools, {"-backend", "nftables"});
  EXPECT_EQ(service.get("/addip/10.200.0.2").status, 200);
  nft({"flush", "chain", "inet", "zaruvudu", "input"});  // its rules gone
  // The address is still in its set, but no rule looks there any more.
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
  // The add of an unrelated address is what brings the rules back. The client is refused again
  // without being added a second time, so its element was kept.
  EXPECT_EQ(service.get("/addip/192.0.2.9").status, 200);
  EXPECT_FALSE(reaches("10.200.0.1", service.port)) << nft({"list", "chain", "inet", "zaruvudu", "input"});
  nft({"delete", "chain", "inet", "zaruvudu", "forward"});
  EXPECT_EQ(service.get("/addip/192.0.2.10").status, 200);
  std::string forward = nft({"list", "chain", "inet", "zaruvudu", "forward"});
  EXPECT_NE(forward.find("vmap { 0.0.0.0 : jump v4s0"), std::string::npos) << forward;
  nft({"flush", "chain", "inet", "zaruvudu", "v4s2"});  // a shard's rule gone
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
  EXPECT_EQ(service.get("/addip/192.0.2.11").status, 200);
  EXPECT_FALSE(reaches("10.200.0.1", service.port)) << nft({"list", "chain", "inet", "zaruvudu", "v4s2"});
  EXPECT_NE(set("v4").find("10.200.0.2"), std::string::npos) << "the set kept its elements";
}

// A feed of n addresses from 10.<first>.0.0 on, one a line, each with the suffix.
std::string feed(int first, int n, const std::string& suffix = "") {
  // Counts through the last two octets and carries into the second: with first 100 and n 200000
  // the feed ends at 10.103.13.63. first plus the carry must stay within 255.
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "10." + std::to_string(first + i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256) + suffix + "\n";
  return out;
}

size_t countOf(const std::string& body, const std::string& what) {
  size_t count = 0;
  // Moves on by the length of what, so matches do not overlap. An empty what would never advance
  // and loop for good.
  for (size_t at = 0; (at = body.find(what, at)) != std::string::npos; at += what.size()) ++count;
  return count;
}

TEST_F(NftSets, AFeedPostedAgainSetsItsTimeoutsAnew) {
  RunningService service(tools, {"-backend", "nftables"});
  const int n = 200000;
  auto first = service.post("/addip", feed(100, n));
  ASSERT_EQ(first.status, 200) << first.body << service.log();
  // The usual hourly reload: everything is there already.
  auto again = service.post("/addip", feed(100, n, " 2h"));
  ASSERT_EQ(again.status, 200) << again.body << service.log().substr(service.log().size() - 2000);
  // 7 is below 64, so the last octet is also the number of the set.
  EXPECT_NE(set("v4s7").find("10.100.0.7 timeout 2h"), std::string::npos);
  // Half of it again, half new, without a timeout: permanent again.
  auto mixed = service.post("/addip", feed(101, n));
  ASSERT_EQ(mixed.status, 200) << mixed.body;
  auto listed = service.get("/blocked");
  EXPECT_EQ(countOf(listed.body, "\"address\""), size_t(4 * 65536 + 3392)) << listed.body.size();
  // Only the addresses under 10.100 are missing from the last feed, so they alone keep the 2h of
  // the second one.
  EXPECT_EQ(countOf(listed.body, "\"expires\""), size_t(65536));
}

TEST_F(NftSets, AFlushDuringABulkAddComesBeforeOrAfterAllOfIt) {
  RunningService service(tools, {"-backend", "nftables"});
  const int n = 300000;
  const std::string body = feed(100, n);
  // Three delays, so that the flush meets the bulk add at different stages. Each round starts from
  // an empty table.
  for (int delayMs : {100, 300, 600}) {
    ASSERT_EQ(service.get("/flushchain").status, 200);
    std::thread bulk([&] { EXPECT_EQ(service.post("/addip", body).status, 200); });
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    EXPECT_EQ(service.get("/flushchain").status, 200);
    bulk.join();
    size_t listed = countOf(service.get("/blocked").body, "\"address\"");
    // Nothing is left when the flush came after the add, and all 300000 when it came before. A
    // number between the two would mean that the add became visible in parts.
    EXPECT_TRUE(listed == 0 || listed == size_t(n)) << listed << " listed, flush after " << delayMs << " ms";
  }
}

// n addresses <first>.x.y.z whose low 6 bits are 0: all in one of the
// sets that single addresses are spread over, which the kernel then lists
// in many parts.
std::string oneSetFeed(int first, int n) {
  std::string out;
  for (long i = 0; i < n; ++i) {
    // Steps of 64 leave the low 6 bits at 0 and count through the last three octets: i = 4 gives
    // 256, so x.0.1.0. Those 24 bits hold 262144 such addresses, and a larger n would repeat them.
    long j = i * 64;
    out += std::to_string(first) + "." + std::to_string(j >> 16 & 255) + "." + std::to_string(j >> 8 & 255) + "." +
           std::to_string(j & 255) + "\n";
  }
  return out;
}

TEST_F(NftSets, AListingDuringABulkRemovalHasEveryoneBlockedThroughoutOrIsCut) {
  RunningService service(tools, {"-backend", "nftables"});
  // The addresses that stay begin with 50, those that go with 60, and all of them share set 0, so
  // the removal works on the very set that is being listed.
  const int kept = 20000, removed = 150000;
  ASSERT_EQ(service.post("/addip", oneSetFeed(50, kept)).status, 200);
  const std::string going = oneSetFeed(60, removed);
  int complete = 0, cut = 0;
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(service.post("/addip", going).status, 200);
    std::atomic<bool> done{false};
    std::thread removal([&] {
      // The removal starts 0, 50 and 100 ms into the rounds, so that it meets the listings at
      // different points.
      std::this_thread::sleep_for(std::chrono::milliseconds(50 * round));
      EXPECT_EQ(service.post("/removeip", going).status, 200);
      done = true;
    });
    // Ends once the removal has been answered, or after 20 listings if that takes longer.
    for (int listing = 0; listing < 20 && !done; ++listing) {
      auto listed = service.get("/blocked");
      // A complete listing ends in "]}" and a newline. The status alone does not tell, as it is
      // sent before the entries. The size is checked first because substr with a start beyond the
      // end throws.
      bool whole = listed.status == 200 && listed.body.size() >= 3 &&
                   listed.body.substr(listed.body.size() - 3) == "]}\n";
      if (!whole) {
        // A cut listing is allowed, since the client can see that it is incomplete; what must not
        // happen is a complete one that lacks entries.
        ++cut;
        continue;
      }
      ++complete;
      // The quote before 50 ties the match to the start of an address. How many of the 60s appear
      // is left open, as they are being removed meanwhile.
      EXPECT_EQ(countOf(listed.body, "\"50."), size_t(kept)) << "a complete listing misses what stayed blocked";
    }
    removal.join();
  }
  auto after = service.get("/blocked");
  EXPECT_EQ(countOf(after.body, "\"address\""), size_t(kept));
  // For information only: how often a listing is cut depends on timing, so no number is demanded.
  std::cerr << complete << " complete listings, " << cut << " cut\n";
}

TEST_F(NftSets, RemovingWhatWasNeverBlockedMakesNothing) {
  RunningService service(tools, {"-backend", "nftables"});
  // No table yet: a removal makes none.
  EXPECT_EQ(service.get("/removeip/192.0.2.1").status, 200);
  EXPECT_EQ(service.post("/removeip", "198.51.100.0/24\n").status, 200);
  EXPECT_EQ(nft({"list", "tables"}).find("zaruvudu"), std::string::npos) << nft({"list", "tables"});
  EXPECT_EQ(service.get("/addip/192.0.2.1").status, 200);
  const std::string before = nft({"list", "table", "inet", "zaruvudu"});
  std::string ranges;
  // Ranges are kept in a set for each prefix length, such as v4_24, and none exists yet. 23
  // lengths of IPv4 are asked for singly and 23 of IPv6, /40 to /62, in one body; none of them may
  // leave an empty set or a rule behind.
  for (int prefix = 8; prefix <= 30; ++prefix) {
    EXPECT_EQ(service.get("/removeip/10.0.0.0/" + std::to_string(prefix)).status, 200);
    ranges += "2001:db8::/" + std::to_string(prefix + 32) + "\n";
  }
  EXPECT_EQ(service.post("/removeip", ranges + "203.0.113.0/24\n").status, 200);
  EXPECT_EQ(nft({"list", "table", "inet", "zaruvudu"}), before);
}

TEST_F(NftSets, MappedIPv6AddressesBlockTheirIPv4Address) {
  RunningService service(tools, {"-backend", "nftables"});
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
  auto added = service.get("/addip/::ffff:10.200.0.2");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_FALSE(reaches("10.200.0.1", service.port)) << set("v4");
  EXPECT_NE(service.get("/blocked").body.find("{\"address\":\"10.200.0.2\"}"), std::string::npos);
  EXPECT_EQ(service.get("/removeip/::ffff:10.200.0.2").status, 200);
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
  // A mapped range is the IPv4 range; the guard sees IPv4.
  EXPECT_EQ(service.post("/addip", "::ffff:10.200.0.2/127\n").status, 200);
  EXPECT_FALSE(reaches("10.200.0.1", service.port));
  EXPECT_NE(set("v4_31").find("10.200.0.2"), std::string::npos) << set("v4_31");
  EXPECT_EQ(service.get("/removeip/::ffff:a00:0/104").status, 200);  // 10.0.0.0/8: nothing there
  EXPECT_EQ(service.post("/removeip", "::ffff:10.200.0.2/127\n").status, 200);
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
  const std::string allowlist = "{\"error\":\"address is on the allowlist\"}\n\n";
  const std::string own = "{\"error\":\"address is the caller's own\"}\n\n";
  for (const auto& [guarded, answer] : {std::pair{"/addip/::ffff:10.200.0.1", allowlist},
                                        {"/addip/::ffff:10.200.0.0/120", allowlist},
                                        {"/addip/::ffff:127.0.0.1", own},
                                        {"/addip/::ffff:0:0/96", own}}) {
    auto refused = service.get(guarded);
    EXPECT_EQ(refused.status, 400) << guarded;
    EXPECT_EQ(refused.body, answer) << guarded;
  }
}

// A table of the layout before shards: one set a family for single
// addresses, a range set, and what else is given.
std::string oneSetTable(const std::string& more = "") {
  // The given text goes in after the sets, as a chain in it may refer to them. v4 ends up with
  // 3002 elements and v6 with one, the 3003 that the service reports as moved; the range set holds
  // one more, so a listing shows 3004.
  std::string old =
      "table inet zaruvudu {\n"
      "  set v4 { type ipv4_addr; flags timeout; }\n"
      "  set v6 { type ipv6_addr; flags timeout; }\n"
      "  set v4_24 { type ipv4_addr; flags timeout; }\n" +
      more +
      "  chain input { type filter hook input priority filter - 10; ip saddr @v4 counter reject; "
      "ip6 saddr @v6 counter reject; ip saddr and 255.255.255.0 @v4_24 counter reject; }\n"
      "  chain forward { type filter hook forward priority filter - 10; ip saddr @v4 counter reject; "
      "ip6 saddr @v6 counter reject; ip saddr and 255.255.255.0 @v4_24 counter reject; }\n"
      "}\n"
      "add element inet zaruvudu v4 { 10.200.0.2, 192.0.2.9 timeout 1h }\n"
      "add element inet zaruvudu v6 { 2001:db8::5 timeout 10m }\n"
      "add element inet zaruvudu v4_24 { 198.51.100.0 }\n";
  for (int i = 0; i < 3000; ++i) old += "add element inet zaruvudu v4 { 10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250) + " }\n";
  return old;
}

TEST_F(NftSets, ATableWithOneSetAFamilyIsSplitAtStartKeepingElementsAndTimeLeft) {
  TempDir dir;
  std::string old = oneSetTable();
  writeFile(dir.file("old.nft"), old);
  must({"/usr/sbin/nft", "-f", dir.file("old.nft")});

  // No request is sent before the checks below, so the move must have happened while the service
  // started.
  RunningService service(tools, {"-backend", "nftables"});
  EXPECT_NE(service.log().find("inet zaruvudu: 3003 addresses moved to 64 sets a family"), std::string::npos)
      << service.log();
  // Blocked throughout, without a request.
  EXPECT_FALSE(reaches("10.200.0.1", service.port));
  std::string table = nft({"list", "table", "inet", "zaruvudu"});
  // The brace matters: "set v4 {" does not match the new sets such as v4s0, nor the range set
  // v4_24, which stays.
  EXPECT_EQ(table.find("set v4 {"), std::string::npos) << "the one set is gone";
  EXPECT_EQ(table.find("set v6 {"), std::string::npos);
  auto listed = service.get("/blocked").body;
  EXPECT_EQ(countOf(listed, "\"address\""), 3004u);
  for (const char* entry : {"{\"address\":\"10.200.0.2\"}", "{\"address\":\"198.51.100.0/24\"}"})
    EXPECT_NE(listed.find(entry), std::string::npos) << entry;
  // The time each had left, to the second it was moved in.
  for (const auto& [address, seconds] : {std::pair{"192.0.2.9", 3600}, {"2001:db8::5", 600}}) {
    const std::string entry = std::string("{\"address\":\"") + address + "\",\"expires\":";
    size_t at = listed.find(entry);
    ASSERT_NE(at, std::string::npos) << entry;
    int left = std::stoi(listed.substr(at + entry.size()));
    EXPECT_LE(left, seconds) << address;
    EXPECT_GE(left, seconds - 10) << address;
  }
  EXPECT_NE(set("v4s9").find("192.0.2.9 timeout"), std::string::npos) << set("v4s9");
  EXPECT_EQ(service.get("/removeip/10.200.0.2").status, 200);
  EXPECT_TRUE(reaches("10.200.0.1", service.port));
}

// What the move to shards relies on to send a transaction for a later
// generation than it was read at: the kernel's word of each commit names
// the tables it touched, elements alone among them.
TEST_F(NftSets, TheKernelsWordOfACommitNamesTheTablesItTouched) {
  NetlinkNftReader reader;
  must({"/usr/sbin/nft", "add table inet zaruvudu; add set inet zaruvudu v4 { type ipv4_addr; }"});
  // Each object listens for one table's name. Both start before the commits that are measured,
  // since a listener is not told of commits made before it joined.
  NetlinkNftCommits ours, busy;
  ASSERT_TRUE(ours.start("zaruvudu"));
  ASSERT_TRUE(busy.start("busy"));
  auto generationNow = [&] {
    auto g = reader.generation();
    EXPECT_TRUE(g);
    return g ? *g : 0;
  };
  // Each nft call below is one commit and raises the kernel's generation, so the four numbers mark
  // the bounds between a commit to busy, one to zaruvudu and again one to busy.
  const std::uint32_t start = generationNow();
  must({"/usr/sbin/nft", "add table ip busy; add set ip busy s { type ipv4_addr; }"});
  const std::uint32_t other = generationNow();
  must({"/usr/sbin/nft", "add element inet zaruvudu v4 { 192.0.2.1 }"});
  const std::uint32_t mine = generationNow();
  must({"/usr/sbin/nft", "add element ip busy s { 192.0.2.1 }"});
  const std::uint32_t otherAgain = generationNow();
  const auto wait = std::chrono::seconds(2);
  struct Case {
    NetlinkNftCommits* commits;
    std::uint32_t after, upto;
    bool touched;
  };
  // The span leaves out its first generation and takes in its last: from mine to otherAgain
  // nothing touched zaruvudu, although the commit that led to mine did. A span that starts where
  // it ends holds no commit. The spans are asked for out of order, so an answer must not use up
  // what was heard.
  for (const Case& c : std::vector<Case>{{&ours, start, other, false},
                                         {&busy, start, other, true},
                                         {&ours, start, mine, true},
                                         {&ours, other, mine, true},
                                         {&busy, other, mine, false},
                                         {&ours, mine, otherAgain, false},
                                         {&ours, otherAgain, otherAgain, false}}) {
    auto touched = c.commits->touched(c.after, c.upto, wait);
    ASSERT_TRUE(touched) << touched.error().text;
    EXPECT_EQ(*touched, c.touched) << (c.commits == &ours ? "zaruvudu " : "busy ") << c.after << ".." << c.upto;
  }
  // A generation that does not come is waited for no longer than asked.
  auto late = ours.touched(otherAgain, otherAgain + 1, std::chrono::milliseconds(100));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().cause, "late");
  nft({"delete", "table", "ip", "busy"});
  nft({"delete", "table", "inet", "zaruvudu"});
}

// Another program's table, changed by three threads all the while (a
// commit every few milliseconds, as on a busy host) from when it is made
// (once it has changed a few times) until stop() or its end.
class BusyTable {
 public:
  BusyTable() {
    must({"/usr/sbin/nft", "add table ip busy; add set ip busy s { type ipv4_addr; }"});
    // Each thread has a third octet of its own, so none of them adds or deletes another's
    // elements.
    for (int t = 0; t < 3; ++t)
      threads_.emplace_back([this, t] {
        for (int i = 0; i < 20000 && !done_; ++i) {
          const std::string element = "{ 172.16." + std::to_string(t) + "." + std::to_string(i % 250) + " }";
          // Goes round in blocks of 250: passes 0 to 249 add the elements, 250 to 499 delete them,
          // and so on. Each delete thus finds what the block before it added, and each command is
          // a real change.
          run({"/usr/sbin/nft", (i / 250 % 2 ? "delete" : "add") + std::string(" element ip busy s ") + element});
          ++changes_;
        }
      });
    // Returns once 30 commands have been run, or after 1000 waits of 5 ms, so a test starts with
    // the changes already under way.
    for (int waited = 0; changes_ < 30 && waited < 1000; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~BusyTable() {
    // The threads must have ended before the table goes, or their commands would run against a
    // table that is no longer there.
    stop();
    run({"/usr/sbin/nft", "delete", "table", "ip", "busy"});
  }
  int changes() const { return changes_; }
  void stop() {
    done_ = true;
    // joinable makes a second stop() harmless: a test may call it, and the destructor calls it
    // again.
    for (auto& thread : threads_)
      if (thread.joinable()) thread.join();
  }

 private:
  // Atomic because the test's thread sets or reads them while the three threads run.
  std::atomic<bool> done_{false};
  std::atomic<int> changes_{0};
  std::vector<std::thread> threads_;
};

// Another program's table changes all the while (a commit every few
// milliseconds, as on a busy host): the move is made all the same, sent
// for a later generation than it was read at when only that table
// changed meanwhile.
TEST_F(NftSets, ATableIsSplitAtStartWhileAnotherTableChangesAllTheTime) {
  TempDir dir;
  std::string old = oneSetTable();
  for (int i = 0; i < 60000; ++i)
    old += "add element inet zaruvudu v4 { 10." + std::to_string(10 + i / 62500) + "." + std::to_string(i / 250 % 250) +
           "." + std::to_string(i % 250) + " }\n";
  writeFile(dir.file("old.nft"), old);
  must({"/usr/sbin/nft", "-f", dir.file("old.nft")});
  BusyTable busy;
  {
    RunningService service(tools, {"-backend", "nftables"});
    const int during = busy.changes();
    EXPECT_EQ(service.get("/addip/192.0.2.77").status, 200) << service.log();
    busy.stop();
    // Guards the test itself: without commits to the other table before the first add was
    // answered, it would pass without showing anything.
    EXPECT_GT(busy.changes() - during, 0) << "the other table did not change while the service started";
    EXPECT_NE(service.log().find("inet zaruvudu: 63003 addresses moved to 64 sets a family"), std::string::npos)
        << service.log();
    EXPECT_EQ(countOf(service.get("/blocked").body, "\"address\""), 63005u);
    EXPECT_FALSE(reaches("10.200.0.1", service.port));
  }
}

// Another program's table changes every few milliseconds: the kernel
// marks every dump of a large set across its commits interrupted, yet no
// commit touched this table; such a listing is whole all the same.
TEST_F(NftSets, AListingIsWholeWhileAnotherTableChangesAllTheTime) {
  RunningService service(tools, {"-backend", "nftables"});
  // This add makes the table; the set of ranges is then filled by nft directly, not through the
  // service.
  ASSERT_EQ(service.get("/addip/192.0.2.1").status, 200);
  TempDir dir;
  const int ranges = 40000;
  std::string many = "add set inet zaruvudu v4_24 { type ipv4_addr; flags timeout; }\n";
  for (int i = 0; i < ranges; i += 1000) {
    many += "add element inet zaruvudu v4_24 { ";
    for (int j = i; j < i + 1000; ++j)
      many += (j > i ? ", 10." : "10.") + std::to_string(j / 256) + "." + std::to_string(j % 256) + ".0";
    many += " }\n";
  }
  writeFile(dir.file("many.nft"), many);
  must({"/usr/sbin/nft", "-f", dir.file("many.nft")});
  BusyTable busy;
  for (int listing = 0; listing < 2; ++listing) {
    const int before = busy.changes();
    auto listed = service.get("/blocked");
    EXPECT_EQ(listed.status, 200) << listed.body.substr(0, 200) << service.log();
    EXPECT_EQ(countOf(listed.body, "\"address\""), size_t(ranges) + 1);
    // If no other commit had come during the listing, a whole answer would prove nothing.
    EXPECT_GT(busy.changes() - before, 0) << "the other table did not change during the listing";
  }
}

// Each listing holds whole readings of sets while it writes: clients that
// ask for a large listing and read none of it hold a few at most, and one
// more is told to come back, not queued without end.
TEST_F(NftSets, ListingsAtOnceAreBoundedAndOneMoreIsToldToComeBack) {
  RunningService service(tools, {"-backend", "nftables"});
  // Has the service make the table and its 64 sets, which the file below fills without asking the
  // service.
  ASSERT_EQ(service.get("/addip/192.0.2.1").status, 200);
  TempDir dir;
  const int entries = 300000;  // some 7 MB listed, more than a connection's buffers hold
  std::string many;
  for (int shard = 0; shard < 64; ++shard) {
    std::string line;
    // Steps of 64 from the shard's number keep the low 6 bits equal to it. The service finds
    // single addresses by those bits, so elements written past it have to be in the matching set.
    for (int i = shard; i < entries; i += 64) {
      line += (line.empty() ? "" : ", ") + std::string("10.") + std::to_string(i >> 16) + "." +
              std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
      // Starts a new command once the line passes 60000 characters; the second condition writes
      // out the rest with the last address of the shard.
      if (line.size() > 60000 || i + 64 >= entries) {
        many += "add element inet zaruvudu v4s" + std::to_string(shard) + " { " + line + " }\n";
        line.clear();
      }
    }
  }
  writeFile(dir.file("many.nft"), many);
  must({"/usr/sbin/nft", "-f", dir.file("many.nft")});
  // Clients that read nothing, each with a small window.
  std::vector<int> stuck;
  for (int i = 0; i < 4; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int window = 4096;
    sockaddr_in addr = loopbackAddress(service.port);
    // Must be set before connect: the receive window offered at the handshake depends on it. With
    // a small one the service soon has nowhere to write and its listings stay open.
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string ask = "GET /blocked HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    stuck.push_back(fd);
  }
  // Gives the four listings time to begin and to stall before one more is asked for.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto asked = Clock::now();
  auto refused = service.get("/blocked");
  const auto waited = Clock::now() - asked;
  EXPECT_EQ(refused.status, 503) << refused.body.substr(0, 200);
  // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a failure prints the first 200 characters
  // and not a listing of several megabytes.
  EXPECT_TRUE(refused.body == "{\"error\":\"too many listings under way\"}\n\n") << refused.body.substr(0, 200);
  EXPECT_EQ(refused.header("retry-after"), "5");
  // The refusal does not come at once: the request first waits some seconds for one of the others
  // to end.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_NE(service.log().find("error listing blocked addresses too many listings under way"), std::string::npos)
      << service.log();
  // Gone, they give their turns back.
  for (int fd : stuck) ::close(fd);
  auto listed = service.get("/blocked");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(countOf(listed.body, "\"address\""), size_t(entries) + 1);
}

// The kernel refuses the last part of the move (an operator's chain of
// their own in the table looks the old set up, so it cannot be taken
// away): nothing of it is done, the old table goes on refusing, and the
// service says so.
TEST_F(NftSets, AMoveTheKernelRefusesLeavesTheOldTableAsItWas) {
  TempDir dir;
  // The kernel does not delete a set that a rule refers to, so this chain blocks the last step of
  // the move, taking v4 away.
  writeFile(dir.file("old.nft"), oneSetTable("  chain mine { ip saddr @v4 counter accept; }\n"));
  must({"/usr/sbin/nft", "-f", dir.file("old.nft")});
  // -s leaves out counters and the time left, which change by themselves, so that two listings can
  // be compared as text.
  const std::string before = nft({"-s", "list", "table", "inet", "zaruvudu"});
  // The last of the 3000 addresses: the old table was loaded to its end.
  ASSERT_NE(before.find("10.9.11.249"), std::string::npos) << before.substr(0, 2000);

  RunningService service(tools, {"-backend", "nftables"});
  auto refused = service.get("/addip/192.0.2.77");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "{\"error\":\"error initializing nftables\"}\n\n");
  const std::string log = service.log();
  EXPECT_NE(log.find("inet zaruvudu: addresses not moved to 64 sets a family, the table is as it was: netlink: "),
            std::string::npos)
      << log;
  // The failure's own line says "addresses not moved" and does not match this, so a match would
  // mean that success was reported too.
  EXPECT_EQ(log.find("addresses moved"), std::string::npos) << log;
  const std::string after = nft({"-s", "list", "table", "inet", "zaruvudu"});
  EXPECT_TRUE(after == before) << "the table changed: " << after.size() << " bytes listed, " << before.size()
                               << " before; shard sets: " << (after.find("set v4s0 {") != std::string::npos);
  EXPECT_FALSE(reaches("10.200.0.1", service.port));

  // Not tried again while nothing changed, nor after commits to other
  // tables only (on a busy host, every request would wait for the whole
  // table to be read again); tried again, and done, once the operator has
  // taken their chain away.
  EXPECT_EQ(service.get("/addip/192.0.2.77").status, 500);
  // Two commits that raise the kernel's generation but touch another table; the next request must
  // not take them for a reason to try the move again.
  must({"/usr/sbin/nft", "add table ip elsewhere"});
  must({"/usr/sbin/nft", "add chain ip elsewhere c"});
  EXPECT_EQ(service.get("/addip/192.0.2.77").status, 500);
  // Three requests were refused so far, yet the failure is logged once: the later ones were
  // answered without another attempt.
  EXPECT_EQ(countOf(service.log(), "addresses not moved"), 1u) << service.log();
  nft({"delete", "table", "ip", "elsewhere"});
  // This commit does touch the table, and it removes the last reference to v4, so the next request
  // tries the move again and gets through.
  must({"/usr/sbin/nft", "delete", "chain", "inet", "zaruvudu", "mine"});
  EXPECT_EQ(service.get("/addip/192.0.2.77").status, 200) << service.log();
  EXPECT_NE(service.log().find("inet zaruvudu: 3003 addresses moved to 64 sets a family"), std::string::npos)
      << service.log();
  EXPECT_EQ(countOf(service.get("/blocked").body, "\"address\""), 3005u);
  EXPECT_FALSE(reaches("10.200.0.1", service.port));
}

}  // namespace
