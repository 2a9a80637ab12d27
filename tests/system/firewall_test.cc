// Against the real tool of one back end (ZARUVUDU_BACKEND picks it; each
// back end runs in its own namespace): what the endpoints leave in the
// filter table.
#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/harness.h"
#include "host/process.h"

namespace {

using Lines = std::vector<std::string>;

// Sends HTTP requests to a running service and checks what they leave in the kernel's filter
// table. The constructor resets the firewall and links the real tool into the directory the
// service runs it from. The tests then list the rules themselves through chain, managedRules and
// expectHookedOnce, so a success answer counts only if the table bears it out. The table outlives
// a service: several tests let one service go out of scope and start another with a different
// -target on the rules it left.
class RealFirewall : public ::testing::Test {
 protected:
  RealFirewall() {
    resetFirewall();
    ToolDir::linkRealTool(tools);
  }
  // With -w the listing waits for the xtables lock instead of failing while another run of the
  // tool holds it.
  Lines chain(const std::string& name) { return lines(iptables({"-w", "-S", name})); }
  Lines managedRules() {
    Lines rules = chain("ZOVAZODUROV");
    // A listing without lines is left alone, as there is no first element to erase. An empty
    // result therefore doesn't prove that the chain exists; a hook does, since a jump needs its
    // chain.
    if (!rules.empty()) rules.erase(rules.begin());  // "-N ZOVAZODUROV"
    return rules;
  }
  void expectHookedOnce() {
    for (std::string builtin : {"INPUT", "FORWARD"}) {
      Lines rules = chain(builtin);
      ASSERT_GE(rules.size(), 2u) << builtin;
      EXPECT_EQ(rules[1], "-A " + builtin + " -j ZOVAZODUROV") << builtin;
      EXPECT_EQ(std::count(rules.begin(), rules.end(), "-A " + builtin + " -j ZOVAZODUROV"), 1)
          << builtin;
    }
  }
  ToolDir tools;
};

TEST_F(RealFirewall, FirstFlushCreatesAndHooksTheChain) {
  iptables({"-w", "-A", "INPUT", "-s", "192.0.2.1", "-j", "ACCEPT"});  // someone else's rule
  RunningService service(tools);
  auto answer = service.get("/flushchain");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"success\":\"flushed\"}\n");
  expectHookedOnce();
  // After the policy and the jump: the foreign rule is kept, but now comes second.
  EXPECT_EQ(chain("INPUT")[2], "-A INPUT -s 192.0.2.1/32 -j ACCEPT");
  EXPECT_TRUE(managedRules().empty());

  // A second flush finds the chain and its hooks in place and must not add them again.
  EXPECT_EQ(service.get("/flushchain").status, 200);
  expectHookedOnce();
  auto log = service.log();
  EXPECT_NE(log.find("IPTABLES doesn't contain ZOVAZODUROV. Creating now..."), std::string::npos);
  // Equal first and last positions mean the message was logged once; the check above has ruled out
  // that it is missing.
  EXPECT_EQ(log.find("Creating now..."), log.rfind("Creating now..."));
  EXPECT_NE(log.find("ZOVAZODUROV chain flushed."), std::string::npos);
}

TEST_F(RealFirewall, FlushEmptiesTheChainWhateverTheTarget) {
  {
    // The inner scope ends this service before the next starts, while its REJECT rule stays in the
    // table.
    RunningService reject(tools);
    EXPECT_EQ(reject.get("/addip/203.0.113.7").status, 200);
  }
  RunningService drop(tools, {"-target", "DROP"});
  EXPECT_EQ(drop.get("/addip/203.0.113.8").status, 200);
  // One REJECT rule from the first service and one DROP rule from this one; the flush must take
  // both.
  EXPECT_EQ(managedRules().size(), 2u);
  EXPECT_EQ(drop.get("/flushchain").status, 200);
  EXPECT_TRUE(managedRules().empty());
  expectHookedOnce();
}

TEST_F(RealFirewall, UnhookedChainIsHookedAgainAndKeepsItsRules) {
  RunningService service(tools);
  EXPECT_EQ(service.get("/addip/203.0.113.7").status, 200);
  // Takes the jump out of INPUT only. FORWARD keeps its own and the chain keeps its rule, so the
  // next add has to restore one hook without doubling the other.
  iptables({"-w", "-F", "INPUT"});  // e.g. a firewall reload
  EXPECT_EQ(service.get("/addip/203.0.113.9").status, 200);
  expectHookedOnce();
  EXPECT_EQ(managedRules(), (Lines{"-A ZOVAZODUROV -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable",
                                   "-A ZOVAZODUROV -s 203.0.113.9/32 -j REJECT --reject-with icmp-port-unreachable"}));
}

TEST_F(RealFirewall, AddTwiceLeavesOneRuleAndRemoveIsIdempotent) {
  RunningService service(tools);
  // The second round finds the rule already there and must give the same answer as the first.
  for (int i = 0; i < 2; ++i) {
    auto answer = service.get("/addip/203.0.113.7");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"success\":\"added\"}\n");
    EXPECT_EQ(answer.header("content-type"), "application/json");
  }
  EXPECT_EQ(managedRules(), (Lines{"-A ZOVAZODUROV -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable"}));
  expectHookedOnce();

  // The second round has nothing left to remove, which still counts as success.
  for (int i = 0; i < 2; ++i) {
    auto answer = service.get("/removeip/203.0.113.7");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"success\":\"removed\"}\n");
  }
  EXPECT_TRUE(managedRules().empty());
  EXPECT_EQ(service.get("/removeip/198.51.100.1").status, 200);  // never added

  auto log = service.log();
  EXPECT_NE(log.find(" processing addIPAddress 203.0.113.7\n"), std::string::npos);
  EXPECT_NE(log.find(" 203.0.113.7 is a valid ip address\n"), std::string::npos);
  EXPECT_NE(log.find(" processing removeIPAddress 203.0.113.7\n"), std::string::npos);
}

TEST_F(RealFirewall, RulesStandInTheOrderAddressesWereFirstAdded) {
  RunningService service(tools);
  // The last address repeats the second: it must keep its place between .3 and .2, neither doubled
  // nor moved to the end.
  for (std::string a : {"10.0.0.3", "10.0.0.1", "10.0.0.2", "10.0.0.1"})
    EXPECT_EQ(service.get("/addip/" + a).status, 200);
  EXPECT_EQ(managedRules(), (Lines{"-A ZOVAZODUROV -s 10.0.0.3/32 -j REJECT --reject-with icmp-port-unreachable",
                                   "-A ZOVAZODUROV -s 10.0.0.1/32 -j REJECT --reject-with icmp-port-unreachable",
                                   "-A ZOVAZODUROV -s 10.0.0.2/32 -j REJECT --reject-with icmp-port-unreachable"}));
}

TEST_F(RealFirewall, WorksWithTenThousandRulesInTheChain) {
  RunningService service(tools);
  // Creates the chain, which the restore input below appends to but does not declare.
  EXPECT_EQ(service.get("/flushchain").status, 200);
  std::string restore = "*filter\n";
  for (int i = 0; i < 10000; ++i)
    restore += "-A ZOVAZODUROV -s 172.16." + std::to_string(i / 250) + "." +
               std::to_string(i % 250 + 1) + "/32 -j REJECT\n";
  restore += "COMMIT\n";
  TempDir dir;
  writeFile(dir.file("rules"), restore);
  RunSpec load;
  load.path = realToolPath() + "-restore";
  // Without --noflush the restore would empty the table first and take the hooks with it.
  load.args = {"--noflush", dir.file("rules")};
  auto loaded = runProcess(load);
  ASSERT_TRUE(loaded && loaded->exitStatus == 0) << (loaded ? loaded->err : loaded.error().text);

  EXPECT_EQ(service.get("/addip/203.0.113.7").status, 200);
  EXPECT_EQ(service.get("/addip/172.16.0.1").status, 200);  // already there
  // The 10000 loaded rules and one new one: the service must recognise a rule that it did not add
  // itself.
  EXPECT_EQ(managedRules().size(), 10001u);
  EXPECT_EQ(service.get("/removeip/203.0.113.7").status, 200);
  EXPECT_EQ(managedRules().size(), 10000u);
  expectHookedOnce();
}

TEST_F(RealFirewall, TheTargetIsPartOfTheRule) {
  {
    RunningService reject(tools);
    EXPECT_EQ(reject.get("/addip/203.0.113.7").status, 200);
  }
  RunningService drop(tools, {"-target", "DROP"});
  // The same address under another target is another rule, so it is appended. The older REJECT
  // stands first and still decides what happens to the packets.
  EXPECT_EQ(drop.get("/addip/203.0.113.7").status, 200);
  EXPECT_EQ(managedRules(), (Lines{"-A ZOVAZODUROV -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable",
                                   "-A ZOVAZODUROV -s 203.0.113.7/32 -j DROP"}));
  EXPECT_EQ(drop.get("/addip/203.0.113.8").status, 200);
  EXPECT_EQ(managedRules().back(), "-A ZOVAZODUROV -s 203.0.113.8/32 -j DROP");
}

TEST_F(RealFirewall, UnknownTargetFailsWithTheToolsMessageInTheLog) {
  RunningService service(tools, {"-target", "NOSUCHTARGET"});
  const std::pair<std::string, std::string> cases[] = {
      {"/addip/203.0.113.7", "error adding address"},
      {"/removeip/203.0.113.7", "error removing address"},
  };
  // Both endpoints begin with the -C check, so the log names that command for the removal too. Its
  // exit status 2 is a usage error, unlike the 1 for a rule that isn't there, and so must fail the
  // request instead of leading on to an add.
  for (const auto& [target, text] : cases) {
    auto answer = service.get(target);
    EXPECT_EQ(answer.status, 400) << target;
    EXPECT_EQ(answer.body, "{\"error\":\"" + text + "\"}\n\n") << target;
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8");
    auto log = service.log();
    EXPECT_NE(log.find(" " + text + " running [" + tools.path() +
                       "/iptables -t filter -C ZOVAZODUROV -s 203.0.113.7 -d 0/0 -j NOSUCHTARGET "
                       "--wait]: exit status 2: "),
              std::string::npos)
        << log;
  }
  EXPECT_TRUE(managedRules().empty());
}

TEST_F(RealFirewall, LeadingZerosReachTheFirewallAsDecimal) {
  RunningService service(tools);
  // Read as decimal, 010 is 10; read as octal it would be 8, and a different host would be
  // blocked. The log keeps the address as it was sent.
  EXPECT_EQ(service.get("/addip/010.0.0.1").status, 200);
  EXPECT_EQ(service.get("/addip/192.168.001.010").status, 200);
  EXPECT_EQ(managedRules(), (Lines{"-A ZOVAZODUROV -s 10.0.0.1/32 -j REJECT --reject-with icmp-port-unreachable",
                                   "-A ZOVAZODUROV -s 192.168.1.10/32 -j REJECT --reject-with icmp-port-unreachable"}));
  EXPECT_NE(service.log().find(" processing addIPAddress 010.0.0.1\n"), std::string::npos);
  // The removal reads the zeros in the same way and so finds the rule for 10.0.0.1. The next
  // request finds it gone and succeeds all the same.
  EXPECT_EQ(service.get("/removeip/010.0.0.1").status, 200);
  EXPECT_EQ(service.get("/removeip/10.0.0.1").status, 200);
  EXPECT_EQ(managedRules(), (Lines{"-A ZOVAZODUROV -s 192.168.1.10/32 -j REJECT --reject-with icmp-port-unreachable"}));
}

TEST_F(RealFirewall, TheBlockIsReal) {
  int target = nextPort();
  int listener = listenLoopback(target);
  ASSERT_GE(listener, 0);

  RunningService service(tools, {"-allow", "none"});
  EXPECT_TRUE(connectsFrom("127.0.0.2", target));
  EXPECT_EQ(service.get("/addip/127.0.0.2").status, 200);
  EXPECT_FALSE(connectsFrom("127.0.0.2", target));
  // A neighbouring source still connects, so the rule stops one address and not the port.
  EXPECT_TRUE(connectsFrom("127.0.0.3", target));
  EXPECT_EQ(service.get("/removeip/127.0.0.2").status, 200);
  EXPECT_TRUE(connectsFrom("127.0.0.2", target));
  ::close(listener);
}

TEST_F(RealFirewall, ConcurrentRequestsLeaveWhatTheirSuccessesImply) {
  RunningService service(tools);
  // Fresh table: every first request finds the chain missing at once.
  constexpr int kClients = 16;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    // c is copied, because the loop changes it while the threads run; the rest is shared by
    // reference and outlives the joins.
    clients.emplace_back([&, c] {
      // Everyone adds the shared address; each adds its own two and removes one.
      std::string own = "10.1." + std::to_string(c) + ".";
      for (const std::string& target :
           {std::string("/addip/10.9.9.9"), "/addip/" + own + "1", "/addip/" + own + "2",
            "/removeip/" + own + "1", std::string("/addip/10.9.9.9")}) {
        if (service.get(target).status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  expectHookedOnce();
  Lines rules = managedRules();
  // The threads finish in no fixed order, so both lists are sorted before they are compared: 16
  // rules ending in .2 and the shared one, 17 in all.
  std::sort(rules.begin(), rules.end());
  Lines want{"-A ZOVAZODUROV -s 10.9.9.9/32 -j REJECT --reject-with icmp-port-unreachable"};
  for (int c = 0; c < kClients; ++c)
    want.push_back("-A ZOVAZODUROV -s 10.1." + std::to_string(c) + ".2/32 -j REJECT --reject-with icmp-port-unreachable");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rules, want);
  auto log = service.log();
  // Many requests may find the chain missing together, yet the creation must not be logged twice.
  EXPECT_EQ(log.find("Creating now..."), log.rfind("Creating now..."));
}

TEST_F(RealFirewall, FiftyConcurrentAddsOfOneAddressLeaveOneRule) {
  RunningService service(tools);
  // With the chain already made, the adds compete only over checking for the rule and appending
  // it. Two that both checked before either appended would leave two rules.
  EXPECT_EQ(service.get("/flushchain").status, 200);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 50; ++c)
    clients.emplace_back([&] {
      if (service.get("/addip/198.51.100.50").status != 200) ++failures;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(managedRules(),
            (Lines{"-A ZOVAZODUROV -s 198.51.100.50/32 -j REJECT --reject-with icmp-port-unreachable"}));
}

TEST_F(RealFirewall, FlushesAndAddsInterleaveCleanly) {
  RunningService service(tools);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&, c] {
      for (int i = 0; i < 6; ++i) {
        // Client 0 flushes at i = 0, 2 and 4 and adds at 1, 3 and 5; the other seven only add.
        std::string target = (c == 0 && i % 2 == 0) ? "/flushchain"
                                                     : "/addip/10.2." + std::to_string(c) + "." +
                                                           std::to_string(i);
        if (service.get(target).status != 200) ++failures;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures, 0);
  expectHookedOnce();
  Lines rules = managedRules();
  // Which adds outlive the last flush depends on timing, so the test asks only that no rule stands
  // twice.
  EXPECT_EQ(std::set<std::string>(rules.begin(), rules.end()).size(), rules.size());
}

}  // namespace

namespace {

TEST_F(RealFirewall, ABusyXtablesLockIsReportedAsSuch) {
  if (backendName() != "legacy") GTEST_SKIP() << "only the legacy back end takes the xtables lock";
  RunningService service(tools);
  // Makes the chain while the lock is free, so that only the add below meets the held lock.
  EXPECT_EQ(service.get("/flushchain").status, 200);
  int held = ::open("/run/xtables.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // another process's, as the service sees it
  // Blocks for about 30 seconds, until the service gives up on the tool. The lock must stay held
  // until this returns, or the add would go through.
  auto answer = service.get("/addip/203.0.113.9");
  ::close(held);
  // 503 and not 400: the request was sound and may succeed later, as the last one here does once
  // the lock is released.
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "{\"error\":\"xtables lock held by another process\"}\n\n");
  EXPECT_NE(service.log().find("timed out after 30s; killed: xtables lock held by another process"),
            std::string::npos)
      << service.log();
  EXPECT_EQ(service.get("/addip/203.0.113.9").status, 200);
}

TEST_F(RealFirewall, BulkChangesAreOneRestoreRunAndTheListingReadsTheChain) {
  RunningService service(tools);
  EXPECT_EQ(service.get("/addip/192.0.2.1").status, 200);
  std::string feed = "192.0.2.1\n";  // there already: not added twice
  for (int i = 0; i < 2000; ++i) feed += "172.16." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\n";
  feed += "172.16.0.1\n";  // twice in the body
  EXPECT_EQ(service.post("/addip", feed).status, 200) << service.log();
  EXPECT_EQ(managedRules().size(), 2001u);
  EXPECT_EQ(service.post("/addip", "10.0.0.1\n2001:db8::1\n").body,
            "{\"error\":\"line 2: only valid ipv4 address supported\"}\n\n");
  EXPECT_EQ(service.post("/addip", "10.0.0.1 1h\n").body,
            "{\"error\":\"line 1: timeouts need -backend nftables\"}\n\n");
  EXPECT_EQ(managedRules().size(), 2001u) << "a refused body changes nothing";

  auto listed = service.get("/blocked");
  EXPECT_EQ(listed.status, 200);
  // rfind from position 0 tests for a prefix. The order is that of the chain: the address added
  // first, then the body's.
  EXPECT_EQ(listed.body.rfind("{\"blocked\":[{\"address\":\"192.0.2.1\"},{\"address\":\"172.16.0.1\"}", 0), 0u)
      << listed.body.substr(0, 200);
  EXPECT_EQ(service.post("/removeip", feed).status, 200);
  EXPECT_TRUE(managedRules().empty());
  EXPECT_EQ(service.get("/blocked").body, "{\"blocked\":[]}\n");
}

// An address added while the service ran with another -target: "removed"
// means no rule for it is left, and its packets pass again.
TEST_F(RealFirewall, RemovalTakesOutTheRulesOfEveryTarget) {
  int target = nextPort();
  int listener = listenLoopback(target);
  ASSERT_GE(listener, 0);
  {
    // Leaves three REJECT rules that a service with the DROP target does not find by checking for
    // its own rule.
    RunningService reject(tools, {"-allow", "none"});
    for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"})
      EXPECT_EQ(reject.get(std::string("/addip/") + address).status, 200);
  }
  EXPECT_FALSE(connectsFrom("127.0.0.2", target));
  RunningService drop(tools, {"-target", "DROP", "-allow", "none"});
  // The real tool behind a script that counts its runs.
  tools.writeFake("exec " + realToolPath() + " \"$@\"\n");
  // Counts the runs that list the whole chain, which grow costly with many rules.
  auto listings = [&] {
    auto calls = tools.calls();
    return std::count(calls.begin(), calls.end(), "-t filter -S ZOVAZODUROV --wait");
  };
  EXPECT_EQ(drop.get("/addip/127.0.0.5").status, 200);
  EXPECT_EQ(drop.get("/removeip/127.0.0.5").status, 200);
  EXPECT_EQ(listings(), 0) << "a rule of this target is found by the check alone";
  // The check for a DROP rule misses here, so the chain is listed once and the REJECT rule found
  // there is deleted.
  auto answer = drop.get("/removeip/127.0.0.2");
  EXPECT_EQ(listings(), 1) << "one listing finds the rules of other targets";
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"success\":\"removed\"}\n");
  EXPECT_TRUE(connectsFrom("127.0.0.2", target)) << "the address is reachable after \"removed\"";
  // The bulk removal must find rules of other targets as well.
  EXPECT_EQ(drop.post("/removeip", "127.0.0.3\n").status, 200);
  EXPECT_TRUE(connectsFrom("127.0.0.3", target));
  // Only the address that nobody asked to remove is left, still with its old target.
  EXPECT_EQ(managedRules(), (Lines{"-A ZOVAZODUROV -s 127.0.0.4/32 -j REJECT --reject-with icmp-port-unreachable"}));
  // Removing what was never there still succeeds and changes nothing.
  EXPECT_EQ(drop.get("/removeip/198.51.100.1").status, 200);
  EXPECT_EQ(managedRules().size(), 1u);
  ::close(listener);
}

}  // namespace
