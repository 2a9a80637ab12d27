// Fleet mode with etcd given by name: a member in a namespace of its own
// (10.78.0.20, later 10.78.0.21) and a host (10.78.0.10), joined by a
// bridge in this test's namespace (10.78.0.1). The name is one of an
// /etc/hosts the test writes, bind-mounted over /etc/hosts in the host's
// own mount namespace only (made by ip netns exec, a child of this test's
// private one).
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "host/process.h"
#include "tests/system/commands.h"
#include "tests/system/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kIp = "/usr/sbin/ip";
const char* const kName = "etcd1.test";
const char* const kRelayName = "relay.test";

using namespace fleet_commands;

class FleetNames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    must({kIp, "link", "add", "br1", "type", "bridge"});
    must({kIp, "addr", "add", "10.78.0.1/24", "dev", "br1"});
    must({kIp, "link", "set", "br1", "up"});
    attach("m", "10.78.0.20");
    attach("h", "10.78.0.10");
    namesAt("10.78.0.20");
    // Every address the member's namespace has, whichever the name gives.
    member_ = std::make_unique<Service>(
        std::vector<std::string>{"netns", "exec", "m", "/usr/bin/etcd", "--name", "m", "--data-dir", dir_->file("m"),
                                 "--listen-client-urls", "http://0.0.0.0:2379", "--advertise-client-urls",
                                 std::string("http://") + kName + ":2379", "--listen-peer-urls", "http://127.0.0.1:2380",
                                 "--initial-advertise-peer-urls", "http://127.0.0.1:2380", "--initial-cluster",
                                 "m=http://127.0.0.1:2380", "--initial-cluster-state", "new", "--log-level", "error"},
        "/usr/bin:/bin", kIp);
    ASSERT_TRUE(eventually([] { return etcdctl("10.78.0.20", {"put", "/ready", "1"}).find("OK") != std::string::npos; },
                           std::chrono::seconds(30)));
  }
  static void TearDownTestSuite() {
    member_.reset();
    delete dir_;
  }
  static void attach(const std::string& ns, const std::string& address) { attachToBridge("br1", ns, address); }
  // What the name gives from now on (the file is written in place: the
  // bind mount holds its inode).
  static void namesAt(const std::string& address, const std::string& relay = "10.78.0.30") {
    writeFile(dir_->file("hosts"),
              "127.0.0.1 localhost\n" + address + " " + kName + "\n" + relay + " " + kRelayName + "\n");
  }
  // A service in the host's namespace that sees the test's /etc/hosts.
  static std::unique_ptr<Service> host(const std::string& log, std::vector<std::string> args) {
    std::vector<std::string> argv{"netns",  "exec", "h", "/bin/sh", "-c", "mount --bind \"$0\" /etc/hosts && exec \"$@\"",
                                  dir_->file("hosts"), ZARUVUDU_BINARY, "-backend", "nftables", "-port", "8082",
                                  "-log", dir_->file(log)};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Service>(argv, "/usr/sbin:/usr/bin:/bin", kIp);
  }
  static std::string etcdctl(const std::string& at, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/etcdctl", "--endpoints=http://" + at + ":2379", "--command-timeout=3s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  static HttpAnswer get(const std::string& target) {
    return parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "--max-time", "15", "http://10.78.0.10:8082" + target}));
  }
  static HttpAnswer post(const std::string& target, const std::string& body) {
    return parseHttpAnswer(
        run({"/usr/bin/curl", "-s", "-i", "--max-time", "15", "--data-binary", body, "http://10.78.0.10:8082" + target}));
  }
  static bool holds(const std::string& element) {
    std::string s = run({kIp, "netns", "exec", "h", "/usr/sbin/nft", "list", "table", "inet", "zaruvudu"});
    for (const char* after : {",", " }", " timeout", " expires"})
      if (s.find(" " + element + after) != std::string::npos || s.find("{ " + element + after) != std::string::npos)
        return true;
    return false;
  }
  // An entry of a guarded address put through the member at `at`, then
  // another: the first is skipped with its line (in the host's `log`),
  // the second applied.
  static void skippedThenApplied(const std::string& at, const std::string& guarded, const std::string& next,
                                 const std::function<std::string()>& log) {
    etcdctl(at, {"put", "/zaruvudu/blocked/" + guarded, "{}"});
    etcdctl(at, {"put", "/zaruvudu/blocked/" + next, "{}"});
    EXPECT_TRUE(eventually([&] { return holds(next); }, std::chrono::seconds(20))) << log();
    EXPECT_FALSE(holds(guarded));
    EXPECT_NE(log().find("fleet: not applying /zaruvudu/blocked/" + guarded +
                         ": it would lock this host out (etcd endpoint (" + guarded + "))"),
              std::string::npos)
        << log();
  }
  static double metric(const std::string& name) {
    std::string text = get("/metrics").body;
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
  }
  // Whether the host has a connection to the address and port (from a
  // socket of either family).
  static bool connectedTo(const std::string& address, const std::string& port = "2379") {
    const std::string out = run({kIp, "netns", "exec", "h", "/usr/bin/ss", "-Htn", "state", "established"});
    return out.find(" " + address + ":" + port) != std::string::npos ||
           out.find(":" + address + "]:" + port) != std::string::npos;
  }
  // A namespace's address, first of its subnet, gives way to another: the
  // name gives the new one, the old one goes unless `keepOld`, and the
  // host's connections to the old one end (as they would, late, by their
  // keepalives).
  static void move(const std::string& ns, const std::string& from, const std::string& to, const std::string& port,
                   bool keepOld = false) {
    // The new address stays when the old one goes.
    must({kIp, "netns", "exec", ns, "/usr/sbin/sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1"});
    must({kIp, "-n", ns, "addr", "add", to + "/24", "dev", "eth0"});
    if (ns == "m") namesAt(to);
    else namesAt("10.78.0.20", to);
    if (!keepOld) must({kIp, "-n", ns, "addr", "del", from + "/24", "dev", "eth0"});
    run({kIp, "netns", "exec", "h", "/usr/bin/ss", "-K", "dport", "=", ":" + port});
  }

  static TempDir* dir_;
  static std::unique_ptr<Service> member_;
};
TempDir* FleetNames::dir_ = nullptr;
std::unique_ptr<Service> FleetNames::member_;

// The member moves (the name now gives another address, and the old one
// is gone): once the host reaches it there, that address is the fleet's
// etcd, on the API and for what etcd holds, with -allow none too; the
// address the name gave at start stays guarded.
TEST_F(FleetNames, AMemberThatMovedIsGuardedWhereTheHostReachesIt) {
  auto service = host("moved.log", {"-fleet", std::string("http://") + kName + ":2379", "-allow", "none", "-metrics"});
  auto log = [] { return readFile(dir_->file("moved.log")); };
  ASSERT_TRUE(eventually([&] { return log().find("in step with etcd") != std::string::npos; }, std::chrono::seconds(20)))
      << log() << service->stderrText();
  const std::string refusal = "{\"error\":\"address is the fleet's etcd\"}\n\n";
  EXPECT_EQ(get("/addip/10.78.0.20").body, refusal);
  EXPECT_EQ(log().find("is now at"), std::string::npos) << "nothing learnt while the name gives what it gave: " << log();

  move("m", "10.78.0.20", "10.78.0.21", "2379");
  const std::string learnt = std::string("fleet: etcd http://") + kName +
                             ":2379 is now at 10.78.0.21: never blocking it (etcd endpoint (10.78.0.21))";
  EXPECT_TRUE(eventually([&] { return connectedTo("10.78.0.21") && log().find(learnt) != std::string::npos; },
                         std::chrono::seconds(30)))
      << log();

  for (const std::string target : {"/addip/10.78.0.21", "/addip/10.78.0.16/28", "/addip/10.78.0.20"}) {
    auto refused = get(target);
    EXPECT_EQ(refused.status, 400) << target << refused.body;
    EXPECT_EQ(refused.body, refusal) << target;
  }
  EXPECT_NE(log().find("10.78.0.21 holds the fleet's etcd (etcd endpoint (10.78.0.21)); not blocking it"),
            std::string::npos)
      << log();
  auto bulk = post("/addip", "192.0.2.35\n10.78.0.21\n");
  EXPECT_EQ(bulk.status, 400);
  EXPECT_NE(bulk.body.find("line 2: address is the fleet's etcd (etcd endpoint (10.78.0.21))"), std::string::npos)
      << bulk.body;

  // What etcd holds: skipped, said once, counted; what comes after it
  // is applied.
  skippedThenApplied("10.78.0.21", "10.78.0.21", "192.0.2.33", log);
  EXPECT_EQ(metric("zaruvudu_fleet_skipped_entries"), 1);
  EXPECT_TRUE(connectedTo("10.78.0.21")) << "the host still reaches its etcd";
  // The calls reach it there too (they find the new address when they
  // next resolve the name).
  EXPECT_TRUE(eventually([] { return get("/addip/192.0.2.34").status == 200; }, std::chrono::seconds(60))) << log();
  const std::string said = log();
  size_t lines = 0;
  for (size_t at = said.find(learnt); at != std::string::npos; at = said.find(learnt, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << "said once: " << said;

  etcdctl("10.78.0.21", {"del", "--prefix", "/zaruvudu/"});
  service.reset();
  // Back where it was, for what follows.
  must({kIp, "-n", "m", "addr", "add", "10.78.0.20/24", "dev", "eth0"});
  namesAt("10.78.0.20");
}

// The same for the relay of the watch (-fleet-watch) given by name: once
// the watch reaches it at its new address, that address is the fleet's
// etcd too.
TEST_F(FleetNames, ARelayThatMovedIsGuardedWhereTheWatchReachesIt) {
  attach("p", "10.78.0.30");
  Service proxy({"netns", "exec", "p", "/usr/bin/etcd", "grpc-proxy", "start", "--endpoints", "10.78.0.20:2379",
                 "--listen-addr", "0.0.0.0:23790"},
                "/usr/bin:/bin", kIp);
  auto service = host("relayed.log", {"-fleet", "http://10.78.0.20:2379", "-fleet-watch",
                                      std::string("http://") + kRelayName + ":23790", "-allow", "none"});
  auto log = [] { return readFile(dir_->file("relayed.log")); };
  ASSERT_TRUE(eventually([&] { return log().find("in step with etcd") != std::string::npos && connectedTo("10.78.0.30", "23790"); },
                         std::chrono::seconds(20)))
      << log() << service->stderrText();
  // The relay keeps its old address: its own connections to the member
  // leave from it.
  move("p", "10.78.0.30", "10.78.0.31", "23790", true);
  const std::string learnt = std::string("fleet: etcd http://") + kRelayName +
                             ":23790 is now at 10.78.0.31: never blocking it (etcd endpoint (10.78.0.31))";
  EXPECT_TRUE(eventually([&] { return connectedTo("10.78.0.31", "23790") && log().find(learnt) != std::string::npos; },
                         std::chrono::seconds(30)))
      << log();
  auto refused = get("/addip/10.78.0.31");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.body, "{\"error\":\"address is the fleet's etcd\"}\n\n");
  skippedThenApplied("10.78.0.20", "10.78.0.31", "192.0.2.36", log);
  EXPECT_TRUE(connectedTo("10.78.0.31", "23790")) << "the watch is still on the relay";
  etcdctl("10.78.0.20", {"del", "--prefix", "/zaruvudu/"});
  service.reset();
}

// A name that does not resolve at start is refused, as before.
TEST_F(FleetNames, ANameThatDoesNotResolveAtStartIsRefused) {
  auto refused = host("unresolved.log", {"-fleet", "http://nosuch.test:2379"});
  EXPECT_EQ(refused->waitExit(std::chrono::seconds(30)), 2) << refused->stderrText();
  EXPECT_NE(refused->stderrText().find("-fleet: etcd http://nosuch.test:2379: "), std::string::npos)
      << refused->stderrText();
}

}  // namespace
