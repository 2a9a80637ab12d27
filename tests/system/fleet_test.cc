// Fleet mode on a real cluster: three etcd members and three hosts, each
// in a network namespace of its own with its own firewall, joined by a
// bridge in this test's namespace (10.77.0.1); an "outside" namespace
// sends the real packets that a block is about.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/system/client_harness.h"
#include "tests/system/commands.h"
#include "tests/system/harness.h"
#include "host/process.h"

namespace {

using Clock = std::chrono::steady_clock;

using namespace fleet_commands;

const char* const kIp = "/usr/sbin/ip";

class Fleet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    must({kIp, "link", "add", "br0", "type", "bridge"});
    must({kIp, "addr", "add", "10.77.0.1/24", "dev", "br0"});
    must({kIp, "link", "set", "br0", "up"});
    for (int i = 0; i < 3; ++i) attach("e" + std::to_string(i), "10.77.0.2" + std::to_string(i));
    for (int i = 0; i < 4; ++i) attach("h" + std::to_string(i), "10.77.0.1" + std::to_string(i));
    attach("outside", "10.77.0.50");
    for (int i = 0; i < 3; ++i) startMember(i);
    // The cluster answers once a leader is elected.
    ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                           std::chrono::seconds(30)));
    for (int i = 0; i < 3; ++i) startHost(i);
  }
  static void TearDownTestSuite() {
    for (auto& h : hosts_) h.reset();
    for (auto& m : members_) m.reset();
    delete dir_;
  }
  static void attach(const std::string& ns, const std::string& address) { attachToBridge("br0", ns, address); }
  static std::string memberUrl(int i, int port) { return "http://10.77.0.2" + std::to_string(i) + ":" + std::to_string(port); }
  static std::string endpoints() { return memberUrl(0, 2379) + "," + memberUrl(1, 2379) + "," + memberUrl(2, 2379); }
  // A member stopped (SIGSTOP) until this ends, however the test ends:
  // every test after it needs the member.
  struct FrozenMember {
    explicit FrozenMember(int member) : pid(members_[member]->pid()) { frozen = ::kill(pid, SIGSTOP) == 0; }
    ~FrozenMember() { ::kill(pid, SIGCONT); }
    pid_t pid;
    bool frozen = false;
  };
  // etcdctl through the members other than this one.
  static std::string etcdctlThroughOthers(int member, std::vector<std::string> args) {
    std::string others;
    for (int i = 0; i < 3; ++i)
      if (i != member) others += (others.empty() ? "" : ",") + memberUrl(i, 2379);
    std::vector<std::string> argv{"/usr/bin/etcdctl", "--endpoints=" + others, "--command-timeout=3s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // Puts the key through the members other than this one (or deletes
  // it); true once etcd took it.
  static bool putThroughOthers(int member, const std::string& key, bool remove = false) {
    return eventually([&] {
      if (remove) return etcdctlThroughOthers(member, {"del", key}).find("1") == 0;
      return etcdctlThroughOthers(member, {"put", key, "{\"at\":1,\"host\":\"test\"}"}).find("OK") != std::string::npos;
    }, std::chrono::seconds(20));
  }
  static void startMember(int i) {
    std::string cluster;
    for (int k = 0; k < 3; ++k) cluster += (k ? "," : "") + std::string("e") + std::to_string(k) + "=" + memberUrl(k, 2380);
    members_[i] = std::make_unique<Service>(
        std::vector<std::string>{"netns", "exec", "e" + std::to_string(i), "/usr/bin/etcd", "--name",
                                 "e" + std::to_string(i), "--data-dir", dir_->file("e" + std::to_string(i)),
                                 "--listen-client-urls", memberUrl(i, 2379), "--advertise-client-urls",
                                 memberUrl(i, 2379), "--listen-peer-urls", memberUrl(i, 2380),
                                 "--initial-advertise-peer-urls", memberUrl(i, 2380), "--initial-cluster", cluster,
                                 "--initial-cluster-state", "new", "--log-level", "error"},
        "/usr/bin:/bin", kIp);
  }
  static void startHost(int i) {
    hosts_[i] = std::make_unique<Service>(
        std::vector<std::string>{"netns", "exec", "h" + std::to_string(i), ZARUVUDU_BINARY, "-backend", "nftables",
                                 "-port", "8082", "-log", dir_->file("host" + std::to_string(i) + ".log"), "-fleet",
                                 endpoints(), "-metrics"},
        "/usr/sbin:/usr/bin:/bin", kIp);
    ASSERT_TRUE(eventually([i] { return get(i, "/nosuchroute").status == 404; })) << hosts_[i]->stderrText();
  }
  // One more service in host i's namespace (h3: a host of its own, not
  // one of the three), on a port of its own, logging to name.log.
  static std::unique_ptr<Service> extraHost(int i, int port, const std::string& name, std::vector<std::string> args) {
    std::vector<std::string> argv{"netns", "exec", "h" + std::to_string(i), ZARUVUDU_BINARY, "-port",
                                  std::to_string(port), "-log", dir_->file(name + ".log")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Service>(argv, "/usr/sbin:/usr/bin:/bin", kIp);
  }
  static std::string etcdctl(std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/etcdctl", "--endpoints=" + endpoints(), "--command-timeout=3s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }
  // The member that leads, by etcdctl's endpoint status; -1 if none does.
  static int leaderMember() {
    const std::string status = etcdctl({"endpoint", "status", "--cluster", "-w", "simple"});
    for (int i = 0; i < 3; ++i) {
      size_t at = status.find(memberUrl(i, 2379));
      if (at != std::string::npos && status.substr(at, status.find('\n', at) - at).find(", true,") != std::string::npos)
        return i;
    }
    return -1;
  }
  static HttpAnswer get(int host, const std::string& target) {
    auto raw = run({"/usr/bin/curl", "-s", "-i", "--max-time", "15", "http://10.77.0.1" + std::to_string(host) + ":8082" + target});
    return parseHttpAnswer(raw);
  }
  // Whether the outside namespace reaches the host's port (a real packet).
  static bool outsideReaches(int host) {
    int status = 0;
    run({kIp, "netns", "exec", "outside", "/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "2",
         "http://10.77.0.1" + std::to_string(host) + ":8082/nosuchroute"},
        &status);
    return status == 0;
  }
  static HttpAnswer post(int host, const std::string& target, const std::string& body) {
    auto raw = run({"/usr/bin/curl", "-s", "-i", "--max-time", "15", "--data-binary", body,
                    "http://10.77.0.1" + std::to_string(host) + ":8082" + target});
    return parseHttpAnswer(raw);
  }
  // The named set, or (by default) the whole table: single addresses are
  // spread over sets by their low bits.
  static std::string set(int host, const std::string& name = "") {
    if (name.empty())
      return run({kIp, "netns", "exec", "h" + std::to_string(host), "/usr/sbin/nft", "list", "table", "inet", "zaruvudu"});
    return run({kIp, "netns", "exec", "h" + std::to_string(host), "/usr/sbin/nft", "list", "set", "inet", "zaruvudu", name});
  }
  static double metric(int host, const std::string& name) {
    std::string text = get(host, "/metrics").body;
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1 : std::stod(text.substr(at + name.size() + 2));
  }
  // Whether host h's set holds the element (followed by "," or " }" or a
  // timeout).
  static bool holds(int host, const std::string& element, const std::string& name = "") {
    std::string s = set(host, name);
    for (const char* after : {",", " }", " timeout", " expires"})
      if (s.find(" " + element + after) != std::string::npos || s.find("{ " + element + after) != std::string::npos) return true;
    return false;
  }
  // A marker put through host 0 after other changes, held by every host:
  // those changes have been seen by all.
  static void allHaveSeenEverything() {
    static int marker = 0;
    std::string address = "192.0.2." + std::to_string(200 + (marker++ % 50));
    ASSERT_EQ(get(0, "/addip/" + address).status, 200);
    for (int h = 0; h < 3; ++h) ASSERT_TRUE(eventually([&] { return holds(h, address); })) << h << set(h);
    ASSERT_EQ(get(0, "/removeip/" + address).status, 200);
  }
  // The member host h's watch is connected to (by its established
  // connections), or -1. The watch through a member's gateway is the
  // host's one IPv4 connection to it; gRPC's calls are on IPv6 sockets
  // ("[::ffff:10.77.0.20]:2379"), which this does not match.
  static int watchedMember(int host) {
    std::string out = run({kIp, "netns", "exec", "h" + std::to_string(host), "/usr/bin/ss", "-Htn", "state", "established"});
    for (int i = 0; i < 3; ++i)
      if (out.find("10.77.0.2" + std::to_string(i) + ":2379") != std::string::npos) return i;
    return -1;
  }
  // Breaks host h's watch for real: new connections to etcd refused, then
  // the member it watches ended (its connection closes), and the host's
  // other connections to etcd closed. The member that was ended.
  static int breakWatch(int host) {
    int watched = watchedMember(host);
    EXPECT_GE(watched, 0);
    if (watched < 0) return -1;
    must({kIp, "netns", "exec", "h" + std::to_string(host), "/usr/sbin/nft",
          "add table ip cut; add chain ip cut out { type filter hook output priority 0; }; add rule ip cut out ip daddr 10.77.0.20-10.77.0.22 ct state new drop"});
    members_[watched]->stop();
    // And every other connection of the host to etcd (a kept one, or the
    // watch when it was on another member) is ended from the host's side.
    run({kIp, "netns", "exec", "h" + std::to_string(host), "/usr/bin/ss", "-K", "dport", "=", ":2379"});
    EXPECT_TRUE(eventually([host] { return watchedMember(host) < 0; })) << "the watch has ended";
    return watched;
  }
  static void mendWatch(int host, int member) {
    startMember(member);
    must({kIp, "netns", "exec", "h" + std::to_string(host), "/usr/sbin/nft", "delete table ip cut"});
  }
  // A watch broken by breakWatch, mended however the test ends: the tests
  // after it need the host's way to etcd, and the member.
  struct BrokenWatch {
    int host = -1, member = -1;
    void mend() {
      if (member < 0) return;
      mendWatch(host, member);
      member = -1;
    }
    ~BrokenWatch() { mend(); }
  };
  // A change made through a host while a member is away: the member may
  // have led, and the others take a moment to elect another (a put done
  // twice is the same).
  static bool madeThrough(int host, const std::string& target) {
    return eventually([&] { return get(host, target).status == 200; }, std::chrono::seconds(20));
  }
  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  static std::string log(int host) { return readFile(dir_->file("host" + std::to_string(host) + ".log")); }

  static TempDir* dir_;
  static std::unique_ptr<Service> members_[3];
  static std::unique_ptr<Service> hosts_[3];
};
TempDir* Fleet::dir_ = nullptr;
std::unique_ptr<Service> Fleet::members_[3];
std::unique_ptr<Service> Fleet::hosts_[3];

TEST_F(Fleet, ABlockOnOneHostHoldsOnEveryHostAndSoDoesItsRemoval) {
  for (int h = 0; h < 3; ++h) EXPECT_TRUE(outsideReaches(h)) << h;
  auto added = get(0, "/addip/10.77.0.50");
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_FALSE(outsideReaches(0)) << "answered once this host holds it";
  for (int h : {1, 2}) EXPECT_TRUE(eventually([h] { return !outsideReaches(h); })) << "host " << h;
  EXPECT_NE(get(1, "/blocked").body.find("\"10.77.0.50\""), std::string::npos) << "listings read etcd";
  ASSERT_EQ(get(2, "/removeip/10.77.0.50").status, 200);
  EXPECT_TRUE(outsideReaches(2));
  for (int h : {0, 1}) EXPECT_TRUE(eventually([h] { return outsideReaches(h); })) << "host " << h;
}

TEST_F(Fleet, ARemovalThatABlockedRangeStillCoversIsRefusedAndEtcdKeepsTheAddress) {
  ASSERT_EQ(get(0, "/addip/10.200.0.0/16").status, 200);
  ASSERT_EQ(get(0, "/addip/10.200.0.2").status, 200);
  ASSERT_TRUE(eventually([] { return set(1, "v4_16").find("10.200.0.0") != std::string::npos; })) << set(1, "v4_16");
  auto refused = get(1, "/removeip/10.200.0.2");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(refused.body, "{\"error\":\"address is inside a blocked range\"}\n\n");
  EXPECT_EQ(post(1, "/removeip", "192.0.2.9\n10.200.0.2\n").status, 409) << "a bulk removal too";
  EXPECT_NE(etcdctl({"get", "--keys-only", "/zaruvudu/blocked/10.200.0.2"}).find("10.200.0.2"), std::string::npos);
  ASSERT_EQ(get(1, "/removeip/10.200.0.0/16").status, 200);
  ASSERT_TRUE(eventually([] { return set(2, "v4_16").find("10.200.0.0") == std::string::npos; }));
  EXPECT_NE(set(2).find("10.200.0.2"), std::string::npos) << "the address stays blocked on every host";
  ASSERT_EQ(get(2, "/removeip/10.200.0.2").status, 200);
  for (int h = 0; h < 3; ++h)
    EXPECT_TRUE(eventually([h] { return set(h).find("10.200.0.2") == std::string::npos; })) << "host " << h;
  for (int h = 0; h < 3; ++h) EXPECT_EQ(log(h).find("fleet: applying revision"), std::string::npos) << log(h);
}

// A delete that finds no key is given etcd's latest revision, which may
// be of a key the watch on the prefix never brings (another application's
// under another prefix): the removal of an address no host blocks, or of
// one whose timeout has ended it, is answered soon all the same.
TEST_F(Fleet, ARemovalOfWhatEtcdDoesNotHoldIsAnsweredSoonWhateverMovedItsRevision) {
  ASSERT_EQ(get(0, "/addip/192.0.2.78?timeout=1").status, 200);
  for (int h = 0; h < 3; ++h)
    ASSERT_TRUE(eventually([h] { return set(h).find("192.0.2.78") == std::string::npos; })) << "host " << h;
  for (const char* address : {"192.0.2.77", "192.0.2.78"}) {
    etcdctl({"put", "/elsewhere/key", address});
    const auto start = Clock::now();
    auto removed = get(1, std::string("/removeip/") + address);
    EXPECT_EQ(removed.status, 200) << address << ": " << removed.body;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << address;
  }
  // A bulk removal too, of such addresses alone or beside one that is
  // blocked (its own delete is the revision to wait for).
  ASSERT_EQ(get(0, "/addip/192.0.2.79").status, 200);
  for (const char* body : {"192.0.2.77\n192.0.2.78\n", "192.0.2.77\n192.0.2.79\n"}) {
    etcdctl({"put", "/elsewhere/key", body});
    const auto start = Clock::now();
    auto removed = post(2, "/removeip", body);
    EXPECT_EQ(removed.status, 200) << body << removed.body;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << body;
  }
  EXPECT_EQ(set(2).find("192.0.2.79"), std::string::npos) << set(2);
  etcdctl({"del", "/elsewhere/key"});
  // The key each host writes for this is no entry, and nothing to say.
  EXPECT_EQ(get(0, "/blocked").body, "{\"blocked\":[]}\n");
  for (int h = 0; h < 3; ++h) EXPECT_EQ(log(h).find("~step"), std::string::npos) << log(h);
}

// Hosts copy etcd, whatever wrote it: a key deleted while a range covers
// its address leaves every host's set too, and so does an element etcd
// never had when a host reads everything again.
TEST_F(Fleet, HostsDropWhatEtcdNoLongerHasEvenInsideABlockedRange) {
  ASSERT_EQ(get(0, "/addip/10.200.0.0/16").status, 200);
  ASSERT_EQ(get(0, "/addip/10.200.0.2").status, 200);
  for (int h = 0; h < 3; ++h) ASSERT_TRUE(eventually([h] { return set(h).find("10.200.0.2") != std::string::npos; }));
  etcdctl({"del", "/zaruvudu/blocked/10.200.0.2"});
  for (int h = 0; h < 3; ++h)
    EXPECT_TRUE(eventually([h] { return set(h).find("10.200.0.2") == std::string::npos; })) << "host " << h;
  hosts_[2].reset();
  must({kIp, "netns", "exec", "h2", "/usr/sbin/nft", "add element inet zaruvudu v4s3 { 10.200.0.3 }"});
  startHost(2);
  EXPECT_TRUE(eventually([] { return set(2).find("10.200.0.3") == std::string::npos; })) << set(2);
  EXPECT_EQ(get(2, "/addip/192.0.2.7").status, 200) << "in step, so it takes writes";
  for (int h = 0; h < 3; ++h) EXPECT_EQ(log(h).find("fleet: applying revision"), std::string::npos) << log(h);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

TEST_F(Fleet, AnExpiringBlockEndsEverywhere) {
  ASSERT_EQ(get(1, "/addip/10.77.0.50?timeout=2").status, 200);
  for (int h = 0; h < 3; ++h) EXPECT_TRUE(eventually([h] { return !outsideReaches(h); })) << h;
  for (int h = 0; h < 3; ++h) EXPECT_TRUE(eventually([h] { return outsideReaches(h); })) << h;
  EXPECT_EQ(get(0, "/blocked").body, "{\"blocked\":[]}\n");
}

TEST_F(Fleet, AHostCutOffFromEtcdKeepsItsRulesRefusesWritesAndCatchesUp) {
  ASSERT_EQ(get(0, "/addip/198.51.100.1").status, 200);
  ASSERT_EQ(get(0, "/addip/198.51.100.2").status, 200);
  ASSERT_TRUE(eventually([] { return set(2).find("198.51.100.2") != std::string::npos; }));
  // Host 2 can no longer reach any member.
  must({kIp, "netns", "exec", "h2", "/usr/sbin/nft", "add table ip cut; add chain ip cut out { type filter hook output priority 0; }; add rule ip cut out ip daddr 10.77.0.20-10.77.0.22 drop; add chain ip cut in { type filter hook input priority 0; }; add rule ip cut in ip saddr 10.77.0.20-10.77.0.22 drop"});
  auto refused = get(2, "/addip/198.51.100.3");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(refused.body, "{\"error\":\"fleet store unavailable\"}\n\n");
  EXPECT_EQ(set(2).find("198.51.100.3"), std::string::npos) << "no local change that the fleet does not have";
  EXPECT_TRUE(eventually([] { return log(2).find("fleet: etcd unreachable") != std::string::npos; },
                         std::chrono::seconds(30)))
      << "the outage is logged";
  // EXPECT, not ASSERT, while the cut stands: the tests after this one
  // need host 2's way to etcd back.
  EXPECT_EQ(get(1, "/removeip/198.51.100.1").status, 200);
  EXPECT_EQ(get(1, "/addip/198.51.100.4").status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_NE(set(2).find("198.51.100.1"), std::string::npos) << "rules are kept while etcd is away";
  must({kIp, "netns", "exec", "h2", "/usr/sbin/nft", "delete table ip cut"});
  EXPECT_TRUE(eventually([] {
    auto s = set(2);
    return s.find("198.51.100.1") == std::string::npos && s.find("198.51.100.4") != std::string::npos;
  }, std::chrono::seconds(40))) << set(2);
  const std::string said = log(2);
  size_t outages = 0;
  for (size_t at = said.find("fleet: etcd unreachable"); at != std::string::npos; at = said.find("fleet: etcd unreachable", at + 1)) ++outages;
  EXPECT_EQ(outages, 1u) << said;
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

TEST_F(Fleet, EveryAnsweredAddHoldsEverywhereThroughALeaderKill) {
  const int leader = leaderMember();
  ASSERT_GE(leader, 0) << etcdctl({"endpoint", "status", "--cluster", "-w", "simple"});
  std::vector<std::string> answered;
  for (int n = 0; n < 60; ++n) {
    if (n == 20) members_[leader]->stop();
    std::string address = "203.0.113." + std::to_string(n + 1);
    if (get(n % 3, "/addip/" + address).status == 200) answered.push_back(address);
  }
  EXPECT_GE(answered.size(), 40u) << "the cluster elects a new leader and goes on";
  for (int h = 0; h < 3; ++h) {
    EXPECT_TRUE(eventually([&] {
      std::string s = set(h);
      for (const auto& a : answered)
        if (s.find(a + ",") == std::string::npos && s.find(a + " }") == std::string::npos) return false;
      return true;
    })) << "host " << h << " lost an answered add: " << set(h);
  }
  std::printf("answered adds: %zu of 60, all on all three hosts\n", answered.size());
  startMember(leader);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// The member a host watches ended while the others go on: the watch goes
// on another member at once; etcd was never unreachable, and the host
// does not say it was.
TEST_F(Fleet, AHostWhoseWatchedMemberEndsWatchesAnotherWithoutAnOutage) {
  // All three members first (the test before restarted one).
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(eventually([i] {
      return run({"/usr/bin/curl", "-s", "--max-time", "2", memberUrl(i, 2379) + "/health"}).find("\"true\"") != std::string::npos;
    }, std::chrono::seconds(30))) << i;
  const int member = watchedMember(0);
  ASSERT_GE(member, 0);
  const size_t outages = count(log(0), "fleet: etcd unreachable");
  members_[member]->stop();
  ASSERT_TRUE(madeThrough(1, "/addip/198.18.10.1"));
  EXPECT_TRUE(eventually([] { return holds(0, "198.18.10.1"); })) << log(0);
  const int now = watchedMember(0);
  EXPECT_TRUE(now >= 0 && now != member) << now;
  EXPECT_EQ(count(log(0), "fleet: etcd unreachable"), outages) << log(0);
  EXPECT_EQ(metric(0, "zaruvudu_fleet_connected"), 1);
  startMember(member);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

TEST_F(Fleet, AHostBackFromACompactedAbsenceReadsEverythingAgain) {
  hosts_[2].reset();
  ASSERT_EQ(get(0, "/addip/192.0.2.1").status, 200);
  ASSERT_EQ(get(0, "/addip/192.0.2.2").status, 200);
  ASSERT_EQ(get(1, "/removeip/192.0.2.1").status, 200);
  std::string revision = etcdctl({"endpoint", "status", "-w", "fields"});
  size_t at = revision.find("\"Revision\" : ");
  ASSERT_NE(at, std::string::npos) << revision;
  std::string number = revision.substr(at + 13, revision.find('\n', at) - at - 13);
  etcdctl({"compaction", number});
  startHost(2);
  EXPECT_TRUE(eventually([] {
    auto s = set(2);
    return s.find("192.0.2.2") != std::string::npos && s.find("192.0.2.1,") == std::string::npos;
  })) << set(2);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
  for (int h = 0; h < 3; ++h)
    EXPECT_TRUE(eventually([h] { return set(h).find("192.0.2.2") == std::string::npos; })) << h;
}

// What host h's set says of one element: its text up to the next one
// ("192.0.2.9 timeout 40s expires 38s980ms"), "" when it holds none.
std::string elementIn(const std::string& set, const std::string& element) {
  for (const char* before : {" ", "{ "}) {
    size_t at = set.find(before + element + " ");
    if (at == std::string::npos) at = set.find(before + element + ",");
    if (at == std::string::npos) continue;
    at += std::string(before).size();
    std::string text = set.substr(at, set.find_first_of(",}", at) - at);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  return "";
}

// A host that was away while a timeout was made lasting, renewed or cut
// holds etcd's expiry once back, not its own older one (which would end
// the block early, or keep it too long, while its listing says otherwise).
TEST_F(Fleet, AHostBackFromAnAbsenceHoldsEtcdsExpiryNotItsOwn) {
  ASSERT_EQ(get(0, "/addip/192.0.2.9?timeout=40").status, 200);
  ASSERT_EQ(get(0, "/addip/192.0.2.10?timeout=40").status, 200);
  ASSERT_EQ(get(0, "/addip/192.0.2.11?timeout=3600").status, 200);
  ASSERT_EQ(get(0, "/addip/192.0.2.12").status, 200);
  ASSERT_EQ(get(0, "/addip/192.0.2.13?timeout=3600").status, 200);
  ASSERT_TRUE(eventually([] { return holds(2, "192.0.2.12") && holds(2, "192.0.2.13"); })) << set(2);
  const size_t reads = count(log(2), "in step with etcd at revision");
  hosts_[2].reset();
  ASSERT_EQ(get(0, "/addip/192.0.2.9").status, 200);                // for good
  ASSERT_EQ(get(0, "/addip/192.0.2.10?timeout=7200").status, 200);  // renewed
  ASSERT_EQ(get(0, "/addip/192.0.2.11?timeout=60").status, 200);    // cut
  ASSERT_EQ(get(0, "/addip/192.0.2.12?timeout=120").status, 200);   // made to end
  startHost(2);
  ASSERT_TRUE(eventually([&] { return count(log(2), "in step with etcd at revision") > reads; })) << log(2);
  std::string held = set(2);
  EXPECT_EQ(elementIn(held, "192.0.2.9"), "192.0.2.9") << held;
  EXPECT_NE(elementIn(held, "192.0.2.10").find("expires 1h59m"), std::string::npos) << held;
  EXPECT_TRUE(std::regex_search(elementIn(held, "192.0.2.11"), std::regex("expires [0-9]+s"))) << held;
  EXPECT_NE(elementIn(held, "192.0.2.12").find("expires 1m5"), std::string::npos) << held;
  EXPECT_NE(elementIn(held, "192.0.2.13").find("expires 59m"), std::string::npos) << held;
  // An entry whose expiry agrees is left as it is.
  const std::string all = log(2);
  const std::string last = all.substr(all.rfind("in step with etcd at revision"));
  EXPECT_NE(last.find(": 4 added, 0 removed"), std::string::npos) << last;
  ASSERT_EQ(get(0, "/flushchain").status, 200);
  for (int h = 0; h < 3; ++h) EXPECT_TRUE(eventually([h] { return !holds(h, "192.0.2.9"); })) << h;
}

// Fleet mode needs the set back end, and a host that cannot get in step
// says why from the first try on.
TEST_F(Fleet, AHostThatCannotBeInStepRefusesToStartOrSaysWhy) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-fleet", endpoints()},
        std::vector<std::string>{"-fleet", endpoints(), "-backend", "iptables"}}) {
    auto refused = extraHost(3, 8090, "refused", args);
    EXPECT_EQ(refused->waitExit(), 2) << refused->stderrText();
    EXPECT_NE(refused->stderrText().find("-fleet needs -backend nftables"), std::string::npos) << refused->stderrText();
  }
  auto away = extraHost(3, 8091, "away", {"-backend", "nftables", "-fleet", memberUrl(0, 2999)});
  EXPECT_TRUE(eventually([] { return readFile(dir_->file("away.log")).find("fleet: etcd unreachable (") != std::string::npos; }))
      << readFile(dir_->file("away.log"));
}

// The fleet's thread starts with the signals blocked: SIGHUP reopens the
// log and SIGTERM stops the service with its log line, as without a fleet.
TEST_F(Fleet, SignalsAreTheServicesNotTheFleetThreads) {
  auto host = extraHost(3, 8092, "signals", {"-backend", "nftables", "-fleet", endpoints()});
  const std::string logFile = dir_->file("signals.log");
  ASSERT_TRUE(eventually([&] { return readFile(logFile).find("in step with etcd") != std::string::npos; })) << readFile(logFile);
  ::rename(logFile.c_str(), (logFile + ".1").c_str());
  ASSERT_EQ(::kill(host->pid(), SIGHUP), 0);
  EXPECT_TRUE(eventually([&] { return readFile(logFile).find("Received SIGHUP; log file reopened") != std::string::npos; }))
      << readFile(logFile + ".1");
  EXPECT_EQ(parseHttpAnswer(run({kIp, "netns", "exec", "h3", "/usr/bin/curl", "-s", "-i", "--max-time", "5",
                                 "http://127.0.0.1:8092/nosuchroute"})).status, 404)
      << "still serving";
  ASSERT_EQ(::kill(host->pid(), SIGTERM), 0);
  EXPECT_EQ(host->waitExit(std::chrono::milliseconds(8000)), 0);
  EXPECT_NE(readFile(logFile).find("Received SIGTERM; stopping"), std::string::npos) << readFile(logFile);
}

// Each host checks what etcd holds against its own guard (loopback, its
// own addresses, the etcd members) and skips what would lock it out, with
// one log line per entry and a count; etcd's members are refused on the
// API too, even with -allow none.
TEST_F(Fleet, NoHostAppliesWhatWouldLockItOutOrCutItOffEtcd) {
  const std::vector<std::string> locking = {"127.0.0.1", "10.77.0.11", "10.77.0.20", "0.0.0.0/0"};
  for (const auto& key : locking) etcdctl({"put", "/zaruvudu/blocked/" + key, "{}"});
  etcdctl({"put", "/zaruvudu/blocked/192.0.2.33", "{}"});
  for (int h = 0; h < 3; ++h) EXPECT_TRUE(eventually([h] { return holds(h, "192.0.2.33"); })) << h << set(h);
  allHaveSeenEverything();
  EXPECT_FALSE(holds(1, "10.77.0.11")) << "host 1's own address: " << set(1);
  EXPECT_TRUE(holds(0, "10.77.0.11")) << "another host's address is no lock-out on host 0: " << set(0);
  for (int h = 0; h < 3; ++h) {
    EXPECT_FALSE(holds(h, "127.0.0.1")) << set(h);
    EXPECT_FALSE(holds(h, "10.77.0.20")) << set(h);
    EXPECT_EQ(set(h, "v4_0").find("0.0.0.0/0"), std::string::npos) << set(h, "v4_0");
    EXPECT_EQ(metric(h, "zaruvudu_fleet_skipped_entries"), h == 1 ? 4 : 3) << get(h, "/metrics").body;
    const std::string said = log(h);
    size_t lines = 0;
    for (size_t at = said.find("fleet: not applying /zaruvudu/blocked/0.0.0.0/0: it would lock this host out");
         at != std::string::npos; at = said.find("fleet: not applying /zaruvudu/blocked/0.0.0.0/0", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << said;
  }
  // The listing is of what the host blocks.
  const std::string listed = get(1, "/blocked").body;
  EXPECT_NE(listed.find("\"192.0.2.33\""), std::string::npos) << listed;
  for (const char* unapplied : {"\"127.0.0.1\"", "\"10.77.0.11\"", "\"0.0.0.0/0\""})
    EXPECT_EQ(listed.find(unapplied), std::string::npos) << unapplied << " is not blocked on host 1: " << listed;
  EXPECT_NE(get(0, "/blocked").body.find("\"10.77.0.11\""), std::string::npos) << "it is on host 0";
  // A host read anew from etcd skips them too, and still reaches etcd.
  hosts_[2].reset();
  startHost(2);
  EXPECT_TRUE(eventually([] { return holds(2, "192.0.2.33"); })) << set(2);
  EXPECT_EQ(set(2, "v4_0").find("0.0.0.0/0"), std::string::npos);
  EXPECT_FALSE(holds(2, "10.77.0.20"));
  EXPECT_EQ(get(2, "/addip/192.0.2.34").status, 200);
  for (const auto& key : locking) etcdctl({"del", "/zaruvudu/blocked/" + key});
  allHaveSeenEverything();
  for (int h = 0; h < 3; ++h) EXPECT_EQ(metric(h, "zaruvudu_fleet_skipped_entries"), 0) << h;

  // The API refuses etcd's members and what holds them, with any -allow.
  auto lax = extraHost(3, 8093, "lax", {"-backend", "nftables", "-fleet", endpoints(), "-allow", "none"});
  ASSERT_TRUE(eventually([] { return readFile(dir_->file("lax.log")).find("in step with etcd") != std::string::npos; }));
  for (const std::string target : {"/addip/10.77.0.21", "/addip/10.77.0.20/30", "/addip/10.77.0.16/28"}) {
    for (int host : {0, 3}) {
      auto raw = host == 0 ? get(0, target)
                           : parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "--max-time", "15", "http://10.77.0.13:8093" + target}));
      EXPECT_EQ(raw.status, 400) << host << target << raw.body;
      EXPECT_EQ(raw.body, "{\"error\":\"address is the fleet's etcd\"}\n\n") << host << target;
    }
  }
  auto bulk = post(0, "/addip", "192.0.2.35\n10.77.0.22\n");
  EXPECT_EQ(bulk.status, 400);
  EXPECT_NE(bulk.body.find("line 2: address is the fleet's etcd (etcd endpoint (10.77.0.22))"), std::string::npos) << bulk.body;
  EXPECT_EQ(etcdctl({"get", "--prefix", "--keys-only", "/zaruvudu/blocked/10.77"}).find("10.77"), std::string::npos);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// One bad entry does not stop the rest: an expiry past what the kernel
// takes is clamped; keys that name an address in another way than its
// canonical key are no entries (logged once, never applied, their
// deletion unblocks nothing); every log line is one entry.
TEST_F(Fleet, BadEntriesAreSkippedOrClampedAndTheRestIsApplied) {
  auto putKeys = [] {
    etcdctl({"put", "/zaruvudu/blocked/192.0.2.40", "{\"at\":1,\"expires\":9999999999}"});
    etcdctl({"put", "/zaruvudu/blocked/192.0.2.41", "not json"});
    for (const char* odd : {"010.0.0.1", "1.2.3.5/32", "2001:DB8::5", "::ffff:1.2.3.6", "nonsense", "10.1.2.3/8"})
      etcdctl({"put", std::string("/zaruvudu/blocked/") + odd, "{}"});
  };
  ASSERT_EQ(get(0, "/addip/10.0.0.1").status, 200);
  ASSERT_EQ(get(0, "/addip/1.2.3.5").status, 200);
  ASSERT_EQ(get(0, "/addip/2001:db8::5").status, 200);
  putKeys();
  allHaveSeenEverything();
  for (int h = 0; h < 3; ++h) {
    EXPECT_TRUE(holds(h, "192.0.2.40")) << h << set(h);
    EXPECT_NE(set(h).find("192.0.2.40 timeout 365d"), std::string::npos) << "clamped: " << set(h);
    EXPECT_TRUE(holds(h, "192.0.2.41")) << set(h);
    EXPECT_EQ(set(h, "v4_8").find("10.0.0.0/8"), std::string::npos) << "host bits set: no entry";
    EXPECT_FALSE(holds(h, "1.2.3.6") || holds(h, "::ffff:1.2.3.6")) << "an IPv4-mapped key is no entry: " << set(h);
  }
  EXPECT_NE(log(1).find("fleet: not applying /zaruvudu/blocked/010.0.0.1: not the canonical key of 10.0.0.1"), std::string::npos) << log(1);
  for (const char* odd : {"010.0.0.1", "1.2.3.5/32", "2001:DB8::5"}) etcdctl({"del", std::string("/zaruvudu/blocked/") + odd});
  allHaveSeenEverything();
  for (int h = 0; h < 3; ++h) {
    EXPECT_TRUE(holds(h, "10.0.0.1")) << "its canonical key stays: " << set(h);
    EXPECT_TRUE(holds(h, "1.2.3.5")) << set(h);
    EXPECT_TRUE(holds(h, "2001:db8::5")) << set(h);
  }
  // The same from a full read, which once retried for good.
  putKeys();
  hosts_[2].reset();
  startHost(2);
  EXPECT_TRUE(eventually([] { return holds(2, "192.0.2.40") && holds(2, "10.0.0.1"); })) << set(2);
  EXPECT_EQ(get(2, "/addip/192.0.2.42").status, 200) << "in step, so it takes writes";
  auto listed = get(1, "/blocked").body;
  EXPECT_EQ(listed.find("010.0.0.1"), std::string::npos) << listed;
  EXPECT_EQ(listed.find("\"10.0.0.1\""), listed.rfind("\"10.0.0.1\"")) << "listed once: " << listed;
  ASSERT_EQ(get(0, "/flushchain").status, 200);
  for (const char* odd : {"010.0.0.1", "1.2.3.5/32", "2001:DB8::5", "::ffff:1.2.3.6", "nonsense", "10.1.2.3/8"})
    EXPECT_NE(etcdctl({"get", "--keys-only", std::string("/zaruvudu/blocked/") + odd}).find(odd), std::string::npos)
        << "a flush deletes entries only: " << odd;
  etcdctl({"del", "--prefix", "/zaruvudu/blocked/"});
  for (int h = 0; h < 3; ++h)
    for (const std::string& line : lines(log(h)))
      EXPECT_TRUE(line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') << "host " << h << ": " << line;
}

// A flush deletes only this fleet's entries; a prefix is one with or
// without its last slash.
TEST_F(Fleet, APrefixIsAFolderAndAFlushDeletesOnlyItsEntries) {
  auto other = extraHost(3, 8094, "prefix", {"-backend", "nftables", "-fleet", endpoints(), "-fleet-prefix", "/z"});
  auto at = [](const std::string& target) {
    return parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "--max-time", "15", "http://10.77.0.13:8094" + target}));
  };
  ASSERT_TRUE(eventually([] { return readFile(dir_->file("prefix.log")).find("in step with etcd") != std::string::npos; }));
  ASSERT_EQ(at("/addip/192.0.2.51").status, 200);
  EXPECT_NE(etcdctl({"get", "--keys-only", "/z/blocked/192.0.2.51"}).find("/z/blocked/192.0.2.51"), std::string::npos);
  etcdctl({"put", "/z/blocked/blocked/192.0.2.52", "{}"});  // a fleet with the prefix /z/blocked/
  etcdctl({"put", "/z/blocked/meta/owner", "ops"});
  etcdctl({"put", "/zz/blocked/192.0.2.53", "{}"});
  ASSERT_EQ(at("/flushchain").status, 200);
  EXPECT_EQ(etcdctl({"get", "--keys-only", "/z/blocked/192.0.2.51"}).find("192.0.2.51"), std::string::npos);
  for (const char* kept : {"/z/blocked/blocked/192.0.2.52", "/z/blocked/meta/owner", "/zz/blocked/192.0.2.53"})
    EXPECT_NE(etcdctl({"get", "--keys-only", kept}).find(kept), std::string::npos) << kept;
  etcdctl({"del", "--prefix", "/z"});
}

// etcd committed it, this host does not hold it: the answer says so
// (202), and the lag shows; a bulk that etcd took in part says how much.
TEST_F(Fleet, AnswersTellCommittedFromHeldAndAPartialBulkSaysHowMuch) {
  // Host 2's table made one it cannot add to: a set of its own name for
  // another type.
  must({kIp, "netns", "exec", "h2", "/usr/sbin/nft",
        "add table inet zaruvudu; delete table inet zaruvudu; add table inet zaruvudu; add set inet zaruvudu v4s60 { type ipv6_addr; flags timeout; }"});
  auto answer = get(2, "/addip/192.0.2.60");
  EXPECT_EQ(answer.status, 202) << answer.body;
  EXPECT_EQ(answer.body, "{\"success\":\"committed; not yet held by this host's firewall\"}\n");
  EXPECT_NE(etcdctl({"get", "--keys-only", "/zaruvudu/blocked/192.0.2.60"}).find("192.0.2.60"), std::string::npos);
  for (int h : {0, 1}) EXPECT_TRUE(eventually([h] { return holds(h, "192.0.2.60"); })) << "the change stands: " << h;
  EXPECT_EQ(metric(2, "zaruvudu_fleet_skipped_entries"), 1) << get(2, "/metrics").body;
  // The client says it is done, and that this host does not hold it yet.
  int clientStatus = -1;
  const std::string said = run({kIp, "netns", "exec", "h2", ZARUVUDUCTL_BINARY, "--url", "http://10.77.0.12:8082", "add", "192.0.2.63"},
                               &clientStatus);
  EXPECT_EQ(clientStatus, 0) << said;
  EXPECT_NE(said.find("192.0.2.63 (committed; not yet held by this host's firewall)"), std::string::npos) << said;
  // A bulk change the firewall refuses as a whole: the host stays behind,
  // and says so.
  auto bulk = post(2, "/addip", "192.0.2.61\n192.0.2.62\n");
  EXPECT_EQ(bulk.status, 202) << bulk.body;
  EXPECT_GT(metric(2, "zaruvudu_fleet_lag_revisions"), 0) << get(2, "/metrics").body;
  EXPECT_NE(log(2).find("fleet: this host's firewall cannot get in step with etcd ("), std::string::npos) << log(2);
  hosts_[2].reset();
  must({kIp, "netns", "exec", "h2", "/usr/sbin/nft", "delete table inet zaruvudu"});
  startHost(2);
  EXPECT_TRUE(eventually([] { return holds(2, "192.0.2.60") && holds(2, "192.0.2.62"); })) << set(2);
  EXPECT_EQ(metric(2, "zaruvudu_fleet_lag_revisions"), 0);

  // Cut off from etcd while a bulk of 200,000 lines goes in.
  std::string body;
  for (int i = 0; i < 200'000; ++i)
    body += "10." + std::to_string(100 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
  const std::string file = dir_->file("bulk.txt");
  writeFile(file, body);
  std::thread cut([] {
    // Once the first entries are in etcd.
    eventually([] { return etcdctl({"get", "--keys-only", "/zaruvudu/blocked/10.100.0.0"}).find("10.100.0.0") != std::string::npos; },
               std::chrono::seconds(20));
    must({kIp, "netns", "exec", "h2", "/usr/sbin/nft", "add table ip cut; add chain ip cut out { type filter hook output priority 0; }; add rule ip cut out ip daddr 10.77.0.20-10.77.0.22 drop"});
  });
  auto raw = run({"/usr/bin/curl", "-s", "-i", "-H", "Expect:", "--max-time", "60", "--data-binary", "@" + file, "http://10.77.0.12:8082/addip"},
                 nullptr, std::chrono::seconds(70));
  cut.join();
  must({kIp, "netns", "exec", "h2", "/usr/sbin/nft", "delete table ip cut"});
  auto partial = parseHttpAnswer(raw);
  EXPECT_EQ(partial.status, 503) << partial.body;
  const std::string lead = "{\"error\":\"fleet store unavailable\",\"committed\":";
  ASSERT_EQ(partial.body.rfind(lead, 0), 0u) << partial.body;
  size_t committed = std::stoul(partial.body.substr(lead.size()));
  EXPECT_GT(committed, 0u);
  EXPECT_LT(committed, 200'000u);
  std::string count = etcdctl({"get", "--prefix", "--limit", "1", "-w", "json", "/zaruvudu/blocked/10.1"});
  // The first `committed` stand; with sixteen transactions of 128 in
  // flight, up to fifteen after them may have committed too (a transaction
  // taken later may reach etcd before the cut, one taken earlier not).
  const size_t at = count.find("\"count\":");
  ASSERT_NE(at, std::string::npos) << count;
  const size_t inEtcd = std::stoul(count.substr(at + 8));
  EXPECT_GE(inEtcd, committed) << count;
  EXPECT_LE(inEtcd, committed + 15 * 128) << count;
  size_t last = committed - 1;
  std::string lastKey = "/zaruvudu/blocked/10." + std::to_string(100 + last / 65536) + "." + std::to_string(last / 256 % 256) + "." + std::to_string(last % 256);
  EXPECT_NE(etcdctl({"get", "--keys-only", lastKey}).find(lastKey), std::string::npos) << "the first ones, in order";
  EXPECT_EQ(get(0, "/flushchain").status, 200);
}

// A flush that comes while a bulk change goes in, through the same host or
// another: the outcome is that of one order of the two (none of the bulk
// stands, or all of it), and both answer so.
TEST_F(Fleet, AFlushDuringABulkChangeLeavesAllOfItOrNone) {
  constexpr int kLines = 150'000;
  std::string body;
  for (int i = 0; i < kLines; ++i)
    body += "10." + std::to_string(120 + i / 65536) + "." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
  const std::string file = dir_->file("race.txt");
  writeFile(file, body);
  auto inEtcd = [] {
    std::string count = etcdctl({"get", "--prefix", "--limit", "1", "-w", "json", "/zaruvudu/blocked/10.12"});
    const size_t at = count.find("\"count\":");
    return at == std::string::npos ? 0 : std::stoul(count.substr(at + 8));
  };
  for (auto [flusher, after] : {std::pair{1, std::chrono::milliseconds(0)}, std::pair{0, std::chrono::milliseconds(200)}}) {
      SCOPED_TRACE("flush through host " + std::to_string(flusher) + ", " + std::to_string(after.count()) + " ms in");
      HttpAnswer flushed;
      std::thread flush([&] {
        eventually([] { return etcdctl({"get", "--keys-only", "/zaruvudu/blocked/10.120.0.0"}).find("10.120.0.0") != std::string::npos; },
                   std::chrono::seconds(20));
        std::this_thread::sleep_for(after);
        flushed = get(flusher, "/flushchain");
      });
      auto bulk = parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "-H", "Expect:", "--max-time", "60", "--data-binary",
                                       "@" + file, "http://10.77.0.11:8082/addip"},
                                      nullptr, std::chrono::seconds(70)));
      flush.join();
      EXPECT_EQ(flushed.status, 200) << flushed.body;
      EXPECT_EQ(bulk.status, 200) << bulk.body;
      const size_t stands = inEtcd();
      EXPECT_TRUE(stands == 0 || stands == kLines) << stands << " of " << kLines << " stand";
      // A flush of them all takes a while.
      ASSERT_EQ(parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "--max-time", "60", "http://10.77.0.10:8082/flushchain"},
                                    nullptr, std::chrono::seconds(70)))
                    .status,
                200);
    }
  // Host 1 started again: the tests after this one tell which member its
  // watch is on by its connections, and the bulk's are kept open.
  hosts_[1].reset();
  startHost(1);
}

// A watch that really breaks resumes from the last revision applied: the
// changes made meanwhile arrive, without reading everything again.
TEST_F(Fleet, ABrokenWatchResumesWhereItStopped) {
  ASSERT_EQ(get(1, "/addip/198.19.0.1").status, 200);
  ASSERT_TRUE(eventually([] { return holds(0, "198.19.0.1"); }));
  const size_t reads = count(log(0), "in step with etcd at revision");
  BrokenWatch broken{0, breakWatch(0)};
  const int member = broken.member;
  ASSERT_GE(member, 0);
  int other = (member + 1) % 3;
  ASSERT_TRUE(madeThrough(other == 0 ? 1 : other, "/addip/198.19.0.2"));
  ASSERT_TRUE(madeThrough(other == 0 ? 1 : other, "/removeip/198.19.0.1"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(holds(0, "198.19.0.2")) << "cut off: " << set(0);
  broken.mend();
  EXPECT_TRUE(eventually([] { return holds(0, "198.19.0.2") && !holds(0, "198.19.0.1"); }, std::chrono::seconds(30))) << set(0);
  EXPECT_EQ(count(log(0), "in step with etcd at revision"), reads) << "resumed, not read again: " << log(0);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// A watch that resumes from a compacted revision reads everything once,
// then goes on watching.
TEST_F(Fleet, AWatchBackAfterACompactionReadsEverythingOnceAndWatchesOn) {
  ASSERT_EQ(get(0, "/addip/198.19.1.1").status, 200);
  ASSERT_TRUE(eventually([] { return holds(2, "198.19.1.1"); }));
  BrokenWatch broken{2, breakWatch(2)};
  const int member = broken.member;
  ASSERT_GE(member, 0);
  int writer = member == 0 ? 1 : 0;
  ASSERT_TRUE(madeThrough(writer, "/addip/198.19.1.2"));
  ASSERT_TRUE(madeThrough(writer, "/removeip/198.19.1.1"));
  std::string status;
  for (int i = 0; i < 3 && status.find("\"Revision\" : ") == std::string::npos; ++i)
    if (i != member)
      status = run({"/usr/bin/etcdctl", "--endpoints=" + memberUrl(i, 2379), "endpoint", "status", "-w", "fields"});
  size_t at = status.find("\"Revision\" : ");
  ASSERT_NE(at, std::string::npos) << status;
  std::string revision = status.substr(at + 13, status.find('\n', at) - at - 13);
  run({"/usr/bin/etcdctl", "--endpoints=" + memberUrl(writer == 0 ? 1 : 0, 2379) + "," + memberUrl(2 - member == 0 ? 1 : 2, 2379),
       "compaction", revision});
  broken.mend();
  EXPECT_TRUE(eventually([] { return holds(2, "198.19.1.2") && !holds(2, "198.19.1.1"); }, std::chrono::seconds(30))) << set(2);
  ASSERT_EQ(get(0, "/addip/198.19.1.3").status, 200);
  EXPECT_TRUE(eventually([] { return holds(2, "198.19.1.3"); })) << "watching again: " << set(2);
  EXPECT_EQ(count(log(2), "was compacted away; reading everything again"), 1u) << log(2);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// An expiring block leaves etcd when its lease ends, not only the kernel.
TEST_F(Fleet, AnExpiringKeyLeavesEtcd) {
  ASSERT_EQ(get(1, "/addip/198.19.2.1?timeout=2").status, 200);
  EXPECT_NE(etcdctl({"get", "--keys-only", "/zaruvudu/blocked/198.19.2.1"}).find("198.19.2.1"), std::string::npos);
  EXPECT_TRUE(eventually([] {
    return etcdctl({"get", "--keys-only", "/zaruvudu/blocked/198.19.2.1"}).find("198.19.2.1") == std::string::npos;
  })) << "the lease ends the key";
}

// The fleet's listing reads etcd in pages of 10,000 keys: each entry once.
TEST_F(Fleet, TheListingNamesEachEntryOnceAcrossPages) {
  std::string body;
  for (int i = 0; i < 25'000; ++i) body += "10.60." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  const std::string file = dir_->file("list.txt");
  writeFile(file, body);
  auto added = parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "-H", "Expect:", "--max-time", "60", "--data-binary",
                                    "@" + file, "http://10.77.0.10:8082/addip"},
                                   nullptr, std::chrono::seconds(70)));
  ASSERT_EQ(added.status, 200) << added.body;
  run({"/usr/bin/curl", "-s", "--max-time", "30", "-o", dir_->file("listed.json"), "http://10.77.0.11:8082/blocked"});
  const std::string listed = readFile(dir_->file("listed.json"));
  std::set<std::string> seen;
  size_t entries = 0;
  for (size_t at = listed.find("\"address\":\""); at != std::string::npos; at = listed.find("\"address\":\"", at + 1)) {
    ++entries;
    seen.insert(listed.substr(at + 11, listed.find('"', at + 11) - at - 11));
  }
  EXPECT_EQ(entries, 25'000u);
  EXPECT_EQ(seen.size(), 25'000u);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// etcd wiped and made anew: its revision goes back, and each host reads
// everything again instead of answering for blocks its kernel never gets.
TEST_F(Fleet, AHostFollowsEtcdMadeAnew) {
  for (const char* address : {"198.19.3.1", "198.19.3.2"}) ASSERT_EQ(get(0, "/addip/" + std::string(address)).status, 200);
  // Revisions well past what the new cluster will have.
  for (int i = 0; i < 20; ++i) etcdctl({"put", "/filler", std::to_string(i)});
  for (int h = 0; h < 3; ++h) ASSERT_TRUE(eventually([h] { return holds(h, "198.19.3.2"); }));
  for (auto& m : members_) m->stop();
  for (int i = 0; i < 3; ++i) std::filesystem::remove_all(dir_->file("e" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) startMember(i);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  for (int h = 0; h < 3; ++h) {
    EXPECT_TRUE(eventually([h] { return !holds(h, "198.19.3.1") && !holds(h, "198.19.3.2"); }, std::chrono::seconds(30)))
        << "host " << h << ": " << set(h);
    EXPECT_NE(log(h).find("fleet: etcd's revision went back from"), std::string::npos) << log(h);
  }
  auto added = get(1, "/addip/198.19.3.3");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_TRUE(holds(1, "198.19.3.3")) << "answered once held: " << set(1);
  ASSERT_EQ(get(2, "/removeip/198.19.3.3").status, 200);
  EXPECT_FALSE(holds(2, "198.19.3.3"));
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// In the moments after etcd is made anew, before a host's watch has seen
// it, a write is given a revision of the new history that the host has
// long passed in the old one: it is answered only once the host holds it.
TEST_F(Fleet, AWriteJustAfterEtcdIsMadeAnewIsAnsweredOnlyOnceHeld) {
  // Revisions of the fleet's own keys, well past what the new cluster
  // will have.
  for (int i = 0; i < 30; ++i)
    etcdctl({"put", "/zaruvudu/blocked/198.19.5." + std::to_string(i), "{\"at\":1,\"host\":\"test\"}"});
  ASSERT_EQ(get(0, "/addip/198.19.4.200").status, 200);
  ASSERT_TRUE(eventually([] { return holds(1, "198.19.4.200"); }));
  for (auto& m : members_) m->stop();
  for (int i = 0; i < 3; ++i) std::filesystem::remove_all(dir_->file("e" + std::to_string(i)));
  // Long enough for the hosts' retries to back off to seconds apart: the
  // moment between etcd back and a host's watch seeing it is that long.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  for (int i = 0; i < 3; ++i) startMember(i);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  int answered = 0;
  for (int i = 0; i < 5; ++i) {
    const std::string address = "198.19.4." + std::to_string(i);
    auto added = get(1, "/addip/" + address);
    if (added.status != 200) {
      EXPECT_EQ(added.status, 202) << added.body;
      continue;
    }
    ++answered;
    EXPECT_TRUE(holds(1, address)) << address << " answered 200 before this host held it: " << set(1);
  }
  EXPECT_GT(answered, 0);
  EXPECT_TRUE(eventually([] { return !holds(1, "198.19.4.200") && !holds(1, "198.19.5.1"); }, std::chrono::seconds(30)))
      << set(1);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// A bulk change that a leader election interrupts goes on: every entry is
// committed, and the answer says so.
TEST_F(Fleet, ABulkGoesOnThroughALeaderElection) {
  const int leader = leaderMember();
  ASSERT_GE(leader, 0) << etcdctl({"endpoint", "status", "--cluster", "-w", "simple"});
  std::string body;
  for (int i = 0; i < 100'000; ++i) body += "10.70." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "\n";
  // 100,000 addresses from 10.70.0.0 on wrap at 65,536: 65,536 entries.
  const std::string file = dir_->file("election.txt");
  writeFile(file, body);
  const int host = (leader + 1) % 3;
  std::thread kill([leader] {
    eventually([] { return etcdctl({"get", "--keys-only", "/zaruvudu/blocked/10.70.0.0"}).find("10.70.0.0") != std::string::npos; },
               std::chrono::seconds(20));
    members_[leader]->stop();
  });
  auto raw = run({"/usr/bin/curl", "-s", "-i", "-H", "Expect:", "--max-time", "60", "--data-binary", "@" + file,
                  "http://10.77.0.1" + std::to_string(host) + ":8082/addip"},
                 nullptr, std::chrono::seconds(70));
  kill.join();
  auto answer = parseHttpAnswer(raw);
  EXPECT_TRUE(answer.status == 200 || answer.status == 202) << raw.substr(0, 300) << log(host).substr(log(host).size() > 3000 ? log(host).size() - 3000 : 0);
  std::string count = etcdctl({"get", "--prefix", "--limit", "1", "-w", "json", "/zaruvudu/blocked/10.70."});
  EXPECT_NE(count.find("\"count\":65536}"), std::string::npos) << count;
  startMember(leader);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; }, std::chrono::seconds(30)));
  // A flush of 65,536 entries takes its time on a slow machine (or under a
  // sanitizer): more than the 15 s of get().
  auto flushed = parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "--max-time", "120",
                                      "http://10.77.0.1" + std::to_string(host) + ":8082/flushchain"},
                                     nullptr, std::chrono::seconds(130)));
  EXPECT_EQ(flushed.status, 200);
}

// Hosts that watch through an etcd gRPC proxy (-fleet-watch): h3 and h4
// each run a host whose watch goes to the proxy in namespace p0
// (10.77.0.30:23790), which serves both with one watch of its own on a
// member; their reads and writes go to the members, as the others'.
class FleetProxy : public Fleet {
 protected:
  static void SetUpTestSuite() {
    Fleet::SetUpTestSuite();
    attach("p0", "10.77.0.30");
    attach("h4", "10.77.0.14");
    startProxy();
    for (int h : {3, 4}) startProxied(h);
  }
  static void TearDownTestSuite() {
    for (auto& h : proxied_) h.reset();
    proxy_.reset();
    Fleet::TearDownTestSuite();
  }
  static void startProxy() {
    proxy_ = std::make_unique<Service>(
        std::vector<std::string>{"netns", "exec", "p0", "/usr/bin/etcd", "grpc-proxy", "start", "--endpoints",
                                 "10.77.0.20:2379,10.77.0.21:2379,10.77.0.22:2379", "--listen-addr",
                                 "10.77.0.30:23790"},
        "/usr/bin:/bin", kIp);
    ASSERT_TRUE(eventually([] {
      return run({"/usr/bin/etcdctl", "--endpoints=http://10.77.0.30:23790", "--command-timeout=2s", "get", "/ready"})
                 .find("/ready") != std::string::npos;
    })) << "the proxy answers";
  }
  static void startProxied(int h) {
    proxied_[h - 3].reset();
    proxied_[h - 3] = std::make_unique<Service>(
        std::vector<std::string>{"netns", "exec", "h" + std::to_string(h), ZARUVUDU_BINARY, "-backend", "nftables",
                                 "-port", "8082", "-log", dir_->file("host" + std::to_string(h) + ".log"), "-fleet",
                                 endpoints(), "-fleet-watch", "http://10.77.0.30:23790", "-metrics"},
        "/usr/sbin:/usr/bin:/bin", kIp);
    ASSERT_TRUE(eventually([h] { return get(h, "/nosuchroute").status == 404; })) << proxied_[h - 3]->stderrText();
  }
  // Whether host h has a connection to the proxy (from a socket of
  // either family).
  static bool onProxy(int host) {
    std::string out = run({kIp, "netns", "exec", "h" + std::to_string(host), "/usr/bin/ss", "-Htn", "state", "established"});
    return out.find("10.77.0.30:23790") != std::string::npos || out.find("10.77.0.30]:23790") != std::string::npos;
  }
  static std::string revisionNow() {
    std::string status = etcdctl({"endpoint", "status", "-w", "fields"});
    size_t at = status.find("\"Revision\" : ");
    if (at == std::string::npos) return "";
    return status.substr(at + 13, status.find('\n', at) - at - 13);
  }

  static std::unique_ptr<Service> proxy_;
  static std::unique_ptr<Service> proxied_[2];
};
std::unique_ptr<Service> FleetProxy::proxy_;
std::unique_ptr<Service> FleetProxy::proxied_[2];

// A block made on one host refuses real packets on hosts that watch
// through the proxy, and a block made on one of those holds on the others.
TEST_F(FleetProxy, ABlockHoldsOnHostsThatWatchThroughTheProxy) {
  for (int h : {3, 4}) {
    ASSERT_TRUE(eventually([h] { return onProxy(h); })) << "host " << h << " watches through the proxy: " << log(h);
    ASSERT_TRUE(outsideReaches(h)) << h;
  }
  ASSERT_EQ(get(0, "/addip/10.77.0.50").status, 200);
  for (int h : {3, 4}) EXPECT_TRUE(eventually([h] { return !outsideReaches(h); })) << "host " << h << ": " << set(h);
  ASSERT_EQ(get(3, "/removeip/10.77.0.50").status, 200);
  EXPECT_TRUE(outsideReaches(3)) << "answered once this host holds it";
  for (int h : {0, 1, 2, 4}) EXPECT_TRUE(eventually([h] { return outsideReaches(h); })) << "host " << h;
  ASSERT_EQ(get(4, "/addip/198.18.7.7").status, 200);
  for (int h : {0, 3}) EXPECT_TRUE(eventually([h] { return holds(h, "198.18.7.7"); })) << "host " << h;
  // The proxy is never blocked, as the members are not.
  auto refused = get(3, "/addip/10.77.0.30");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("address is the fleet's etcd"), std::string::npos) << refused.body;
  ASSERT_EQ(get(0, "/flushchain").status, 200);
  for (int h : {3, 4}) EXPECT_TRUE(eventually([h] { return !holds(h, "198.18.7.7"); })) << "host " << h;
}

// The proxy ended, then started again: the watch resumes from the last
// revision applied, and the changes made meanwhile arrive without reading
// everything again. A proxy that stops answering (frozen) is noticed
// within seconds, and its changes arrive once it answers again.
TEST_F(FleetProxy, AWatchResumesThroughAProxyEndedOrFrozen) {
  ASSERT_EQ(get(0, "/addip/198.18.1.1").status, 200);
  for (int h : {3, 4}) ASSERT_TRUE(eventually([h] { return holds(h, "198.18.1.1") && onProxy(h); })) << h;
  const size_t reads = count(log(3), "in step with etcd at revision");
  proxy_->stop();
  ASSERT_EQ(get(1, "/addip/198.18.1.2").status, 200);
  ASSERT_EQ(get(1, "/removeip/198.18.1.1").status, 200);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(holds(3, "198.18.1.2")) << "cut off: " << set(3);
  EXPECT_NE(log(3).find("fleet: etcd unreachable"), std::string::npos) << log(3);
  startProxy();
  for (int h : {3, 4})
    EXPECT_TRUE(eventually([h] { return holds(h, "198.18.1.2") && !holds(h, "198.18.1.1"); }, std::chrono::seconds(30)))
        << h << set(h);
  EXPECT_EQ(count(log(3), "in step with etcd at revision"), reads) << "resumed, not read again: " << log(3);

  // Frozen: its connections stay open and say nothing.
  ASSERT_TRUE(eventually([] { return onProxy(3); }));
  const size_t outages = count(log(3), "fleet: etcd unreachable");
  ASSERT_EQ(::kill(proxy_->pid(), SIGSTOP), 0);
  ASSERT_EQ(get(1, "/addip/198.18.1.3").status, 200);
  EXPECT_TRUE(eventually([outages] { return count(log(3), "fleet: etcd unreachable") > outages; }, std::chrono::seconds(15)))
      << log(3);
  EXPECT_FALSE(holds(3, "198.18.1.3"));
  EXPECT_EQ(metric(3, "zaruvudu_fleet_connected"), 0);
  ASSERT_EQ(::kill(proxy_->pid(), SIGCONT), 0);
  EXPECT_TRUE(eventually([] { return holds(3, "198.18.1.3"); }, std::chrono::seconds(30))) << set(3);
  EXPECT_EQ(count(log(3), "in step with etcd at revision"), reads) << "resumed, not read again: " << log(3);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// A proxy in front of one member only, that member frozen: the others
// keep a quorum and take changes, while the proxy keeps its hosts' watches
// open and says nothing. A host behind it finds from the members that its
// watch is behind, says so, and reads everything from them; once the
// member is back, it follows on through the proxy.
TEST_F(FleetProxy, AHostBehindAProxyWhoseMemberIsFrozenReadsFromTheOthers) {
  int leader = leaderMember();
  const int member = (std::max(leader, 0) + 1) % 3;  // not the leader: the others need no election
  attach("p1", "10.77.0.31");
  attach("h5", "10.77.0.15");
  const std::string relay = "http://10.77.0.31:23790";
  Service proxy({"netns", "exec", "p1", "/usr/bin/etcd", "grpc-proxy", "start", "--endpoints",
                 "10.77.0.2" + std::to_string(member) + ":2379", "--listen-addr", "10.77.0.31:23790"},
                "/usr/bin:/bin", kIp);
  Service host({"netns", "exec", "h5", ZARUVUDU_BINARY, "-backend", "nftables", "-port", "8082", "-log",
                dir_->file("host5.log"), "-fleet", endpoints(), "-fleet-watch", relay, "-metrics"},
               "/usr/sbin:/usr/bin:/bin", kIp);
  ASSERT_TRUE(eventually([] { return get(5, "/nosuchroute").status == 404; })) << host.stderrText();
  ASSERT_EQ(get(0, "/addip/198.18.9.1").status, 200);
  ASSERT_TRUE(eventually([] { return holds(5, "198.18.9.1"); }, std::chrono::seconds(20))) << log(5);
  FrozenMember frozen(member);
  ASSERT_TRUE(frozen.frozen);
  // Put through the other members: a host that watches the frozen member
  // itself would not see its own change held.
  ASSERT_TRUE(putThroughOthers(member, "/zaruvudu/blocked/198.18.9.2"));
  const auto made = Clock::now();
  EXPECT_TRUE(eventually([] { return holds(5, "198.18.9.2"); }, std::chrono::seconds(40))) << set(5) << log(5);
  std::printf("held behind the proxy of a frozen member %.1f s after it was made\n",
              std::chrono::duration<double>(Clock::now() - made).count());
  EXPECT_NE(log(5).find("fleet: the watch through " + relay + " is behind etcd's members"), std::string::npos)
      << log(5);
  EXPECT_TRUE(eventually([] { return metric(5, "zaruvudu_fleet_applied_revision") >= metric(0, "zaruvudu_fleet_applied_revision"); }))
      << "what the metrics say follows the members";
  ASSERT_EQ(::kill(frozen.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(madeThrough(0, "/addip/198.18.9.3"));
  ASSERT_TRUE(madeThrough(0, "/removeip/198.18.9.1"));
  EXPECT_TRUE(eventually([] { return holds(5, "198.18.9.3") && !holds(5, "198.18.9.1"); }, std::chrono::seconds(30)))
      << "follows on: " << set(5) << log(5);
  EXPECT_TRUE(eventually([] {
    const std::string out = run({kIp, "netns", "exec", "h5", "/usr/bin/ss", "-Htn", "state", "established"});
    return out.find("10.77.0.31:23790") != std::string::npos || out.find("10.77.0.31]:23790") != std::string::npos;
  })) << "through the proxy: " << log(5);
  EXPECT_EQ(count(log(5), "is behind etcd's members"), 1u) << "said once: " << log(5);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// A watch through the proxy that resumes from a compacted revision reads
// everything once, then goes on watching.
TEST_F(FleetProxy, AWatchBackAfterACompactionReadsEverythingOnceAndWatchesOn) {
  ASSERT_EQ(get(0, "/addip/198.18.2.1").status, 200);
  ASSERT_TRUE(eventually([] { return holds(3, "198.18.2.1"); }));
  proxy_->stop();
  ASSERT_EQ(get(0, "/addip/198.18.2.2").status, 200);
  ASSERT_EQ(get(0, "/removeip/198.18.2.1").status, 200);
  const std::string revision = revisionNow();
  ASSERT_FALSE(revision.empty());
  etcdctl({"compaction", revision});
  startProxy();
  for (int h : {3, 4}) {
    EXPECT_TRUE(eventually([h] { return holds(h, "198.18.2.2") && !holds(h, "198.18.2.1"); }, std::chrono::seconds(30)))
        << h << set(h);
    EXPECT_EQ(count(log(h), "was compacted away; reading everything again"), 1u) << log(h);
  }
  ASSERT_EQ(get(0, "/addip/198.18.2.3").status, 200);
  for (int h : {3, 4}) EXPECT_TRUE(eventually([h] { return holds(h, "198.18.2.3"); })) << "watching again: " << set(h);
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// etcd wiped and made anew behind a proxy that stays: the hosts that watch
// through it read everything again too.
TEST_F(FleetProxy, AHostBehindTheProxyFollowsEtcdMadeAnew) {
  for (const char* address : {"198.18.3.1", "198.18.3.2"}) ASSERT_EQ(get(0, "/addip/" + std::string(address)).status, 200);
  for (int i = 0; i < 20; ++i) etcdctl({"put", "/filler", std::to_string(i)});
  for (int h : {3, 4}) ASSERT_TRUE(eventually([h] { return holds(h, "198.18.3.2"); }));
  for (auto& m : members_) m->stop();
  for (int i = 0; i < 3; ++i) std::filesystem::remove_all(dir_->file("e" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) startMember(i);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  for (int h : {3, 4}) {
    EXPECT_TRUE(eventually([h] { return !holds(h, "198.18.3.1") && !holds(h, "198.18.3.2"); }, std::chrono::seconds(60)))
        << "host " << h << ": " << set(h) << log(h);
  }
  ASSERT_EQ(get(0, "/addip/198.18.3.3").status, 200);
  for (int h : {3, 4}) EXPECT_TRUE(eventually([h] { return holds(h, "198.18.3.3"); }, std::chrono::seconds(30))) << h;
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// -fleet-watch that cannot be used: refused at start when it is wrong as
// given; when nothing there serves a watch (a port that refuses, one that
// speaks HTTP/1.1 only), said in the log as an outage, then passed over
// for the members' own watch, which brings the changes.
TEST_F(FleetProxy, AWatchURLThatCannotBeUsedIsRefusedOrSaid) {
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<std::string> fleet{"-backend", "nftables", "-fleet", endpoints()};
  auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = fleet;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  for (const Case& c : std::vector<Case>{
           {{"-backend", "nftables", "-fleet-watch", "http://10.77.0.30:23790"}, "-fleet-watch needs -fleet"},
           {with({"-fleet-watch", "10.77.0.30:23790"}), "-fleet-watch: etcd endpoint 10.77.0.30:23790: not an http"},
           {with({"-fleet-watch", "https://10.77.0.30:23790", "-fleet-ca", dir_->file("none.pem")}),
            "-fleet-watch: etcd CA " + dir_->file("none.pem")},
       }) {
    auto refused = extraHost(3, 8090, "refused", c.args);
    EXPECT_EQ(refused->waitExit(), 2) << refused->stderrText();
    EXPECT_NE(refused->stderrText().find(c.said), std::string::npos) << refused->stderrText();
  }
  // In a namespace of their own (one after the other): what they hold is
  // theirs.
  attach("h7", "10.77.0.17");
  int port = 8091;
  for (const std::string& url : {std::string("http://10.77.0.30:2999"), std::string("http://10.77.0.10:8082")}) {
    const std::string name = "nowatch" + std::to_string(port);
    auto host = extraHost(7, port++, name, with({"-fleet-watch", url}));
    EXPECT_TRUE(eventually([&] {
      return readFile(dir_->file(name + ".log")).find("fleet: etcd unreachable (etcd " + url) != std::string::npos;
    })) << readFile(dir_->file(name + ".log"));
    const std::string address = "198.18.5." + std::to_string(port - 8090);
    ASSERT_EQ(get(0, "/addip/" + address).status, 200);
    EXPECT_TRUE(eventually([&] { return holds(7, address); }, std::chrono::seconds(40)))
        << "the changes come from the members: " << readFile(dir_->file(name + ".log"));
    EXPECT_NE(readFile(dir_->file(name + ".log")).find("fleet: the watch through " + url + " has failed for"),
              std::string::npos)
        << readFile(dir_->file(name + ".log"));
  }
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// A relay that fails for a while (here: not there yet, its port refuses;
// then started; then ended) is passed over: the watch goes on the members
// themselves, said once, and back through the relay once it works again,
// said once too; the metric says which.
TEST_F(FleetProxy, AWatchWhoseRelayFailsGoesOnTheMembersAndBackOnceItWorks) {
  attach("h6", "10.77.0.16");
  const std::string relay = "http://10.77.0.30:23791";
  auto host = extraHost(6, 8082, "host6", {"-backend", "nftables", "-fleet", endpoints(), "-fleet-watch", relay, "-metrics"});
  auto throughRelay = [] {
    std::string out = run({kIp, "netns", "exec", "h6", "/usr/bin/ss", "-Htn", "state", "established"});
    return out.find("10.77.0.30:23791") != std::string::npos || out.find("10.77.0.30]:23791") != std::string::npos;
  };
  const std::string passedOver = "fleet: the watch through " + relay + " has failed for";
  ASSERT_TRUE(eventually([&] { return log(6).find("fleet: etcd unreachable (etcd " + relay) != std::string::npos; }))
      << log(6);
  ASSERT_EQ(get(0, "/addip/198.18.6.1").status, 200);
  EXPECT_EQ(metric(6, "zaruvudu_fleet_watch_on_members"), 0) << "not before the relay has failed for a while";
  EXPECT_TRUE(eventually([] { return holds(6, "198.18.6.1"); }, std::chrono::seconds(40))) << log(6);
  EXPECT_EQ(count(log(6), passedOver), 1u) << log(6);
  EXPECT_EQ(metric(6, "zaruvudu_fleet_watch_on_members"), 1);
  EXPECT_EQ(metric(6, "zaruvudu_fleet_connected"), 1);

  auto proxy = std::make_unique<Service>(
      std::vector<std::string>{"netns", "exec", "p0", "/usr/bin/etcd", "grpc-proxy", "start", "--endpoints",
                               "10.77.0.20:2379,10.77.0.21:2379,10.77.0.22:2379", "--listen-addr", "10.77.0.30:23791"},
      "/usr/bin:/bin", kIp);
  EXPECT_TRUE(eventually([&] { return log(6).find("fleet: the watch through " + relay + " works again") != std::string::npos; },
                         std::chrono::seconds(45)))
      << log(6);
  EXPECT_TRUE(eventually(throughRelay)) << log(6);
  EXPECT_EQ(metric(6, "zaruvudu_fleet_watch_on_members"), 0);
  ASSERT_EQ(get(0, "/addip/198.18.6.2").status, 200);
  EXPECT_TRUE(eventually([] { return holds(6, "198.18.6.2"); })) << log(6);

  // Ended: passed over again, after a while.
  proxy.reset();
  ASSERT_EQ(get(0, "/addip/198.18.6.3").status, 200);
  EXPECT_TRUE(eventually([] { return holds(6, "198.18.6.3"); }, std::chrono::seconds(40))) << log(6);
  EXPECT_EQ(count(log(6), passedOver), 2u) << log(6);
  EXPECT_EQ(count(log(6), "works again; watching through it"), 1u) << log(6);
  EXPECT_EQ(count(log(6), "in step with etcd at revision"), 1u) << "followed on, not read again: " << log(6);
  host.reset();
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// A host that watches a member directly, that member frozen (its
// connection stays open and says nothing) while the others go on, maybe
// electing a leader: the host finds from the others that its watch is
// behind, says so, reads everything from them and watches on; once the
// member is back, every host follows on.
TEST_F(Fleet, AHostWhoseWatchedMemberIsFrozenReadsFromTheOthers) {
  ASSERT_EQ(get(0, "/addip/198.18.8.1").status, 200);
  for (int h = 0; h < 3; ++h) ASSERT_TRUE(eventually([h] { return holds(h, "198.18.8.1"); })) << h;
  // The checks come further apart the longer the members take to answer
  // them: after the tests before (a prefix of tens of thousands of keys,
  // read while etcd took a bulk) one check is made first, so that the
  // next ones follow what the prefix costs now.
  const double checks = metric(1, "zaruvudu_fleet_watch_checks");
  ASSERT_TRUE(eventually([&] { return metric(1, "zaruvudu_fleet_watch_checks") > checks; }, std::chrono::seconds(150)));
  const int member = watchedMember(1);
  ASSERT_GE(member, 0);
  FrozenMember frozen(member);
  ASSERT_TRUE(frozen.frozen);
  ASSERT_TRUE(putThroughOthers(member, "/zaruvudu/blocked/198.18.8.2"));
  const auto made = Clock::now();
  // Found by the second check after it (one sees the members' revision,
  // the next the change behind it), at least 10 s apart.
  EXPECT_TRUE(eventually([] { return holds(1, "198.18.8.2"); }, std::chrono::seconds(60))) << set(1) << log(1);
  std::printf("held on a host whose member is frozen %.1f s after it was made\n",
              std::chrono::duration<double>(Clock::now() - made).count());
  EXPECT_NE(log(1).find("is behind etcd's members"), std::string::npos) << log(1);
  EXPECT_NE(watchedMember(1), member) << "watching another member";
  ASSERT_EQ(::kill(frozen.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  ASSERT_TRUE(madeThrough(1, "/removeip/198.18.8.2"));
  for (int h = 0; h < 3; ++h)
    EXPECT_TRUE(eventually([h] { return !holds(h, "198.18.8.2"); }, std::chrono::seconds(45))) << h << log(h);
  allHaveSeenEverything();
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// An add through a host whose watched member is frozen: the watch says
// nothing while the add, committed by the others, waits for it, so the
// host passes that member over and watches on another from what it holds
// (not reading everything: a fleet may hold millions): the add is held
// here and answered 200 in its time, not 202.
TEST_F(Fleet, AnAddThroughAHostWhoseWatchedMemberIsFrozenIsHeldBeforeItsAnswer) {
  const int member = watchedMember(2);
  ASSERT_GE(member, 0);
  const std::string passedOver = " waits for it; watching on another member from revision";
  const size_t behind = count(log(2), passedOver);
  const size_t reads = count(log(2), "in step with etcd at revision");
  FrozenMember frozen(member);
  ASSERT_TRUE(frozen.frozen);
  // A frozen leader: the others elect one first (a 503 until then).
  HttpAnswer added;
  eventually([&] { return (added = get(2, "/addip/198.18.8.3")).status != 503; }, std::chrono::seconds(30));
  EXPECT_EQ(added.status, 200) << added.body << log(2);
  EXPECT_TRUE(holds(2, "198.18.8.3")) << set(2);
  EXPECT_EQ(count(log(2), passedOver), behind + 1) << log(2);
  EXPECT_EQ(count(log(2), "in step with etcd at revision"), reads) << "watched on another member, not read again";
  ASSERT_EQ(::kill(frozen.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  allHaveSeenEverything();
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// A flush that finds nothing to delete is given the revision of its own
// mark, which the watch does not bring: the host answers once it holds
// what came before it (here an entry added and deleted while its watch
// was stuck), not at once while that is still to come.
TEST_F(Fleet, AFlushWithNothingToDeleteIsAnsweredOnceTheHostHoldsWhatCameBefore) {
  const int member = watchedMember(2);
  ASSERT_GE(member, 0);
  FrozenMember frozen(member);
  ASSERT_TRUE(frozen.frozen);
  ASSERT_TRUE(putThroughOthers(member, "/zaruvudu/blocked/198.18.8.5"));
  ASSERT_TRUE(putThroughOthers(member, "/zaruvudu/blocked/198.18.8.5", true));
  const std::string header = etcdctlThroughOthers(member, {"get", "/ready", "-w", "json"});
  const size_t at = header.find("\"revision\":");
  ASSERT_NE(at, std::string::npos) << header;
  const double deleted = std::stod(header.substr(at + 11));
  HttpAnswer flushed;
  eventually([&] { return (flushed = get(2, "/flushchain")).status != 503; }, std::chrono::seconds(30));
  EXPECT_EQ(flushed.status, 200) << flushed.body << log(2);
  EXPECT_GE(metric(2, "zaruvudu_fleet_applied_revision"), deleted) << log(2);
  ASSERT_EQ(::kill(frozen.pid, SIGCONT), 0);
  ASSERT_TRUE(eventually([] { return etcdctl({"put", "/ready", "1"}).find("OK") != std::string::npos; },
                         std::chrono::seconds(30)));
  allHaveSeenEverything();
}

// Single changes made at once through one host go to etcd together; one
// address added and removed by many clients at once is still one change
// at a time, in order, each answered for itself.
TEST_F(Fleet, ChangesMadeAtOnceThroughOneHostAreEachAnsweredAndHeld) {
  std::vector<std::thread> clients;
  std::atomic<int> failed{0};
  std::mutex lock;
  std::string failures;
  for (int c = 0; c < 12; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 8; ++i) {
        // Each client its own addresses, and two shared by all.
        std::string mine = "198.19.5." + std::to_string(c * 8 + i);
        std::string shared = "198.19.6." + std::to_string(i % 2);
        for (const std::string& target : {"/addip/" + mine, "/addip/" + shared, "/removeip/" + shared}) {
          auto answer = get(0, target);
          if (answer.status != 200) {
            ++failed;
            std::lock_guard<std::mutex> hold(lock);
            failures += target + ": " + std::to_string(answer.status) + " " + answer.body + "\n";
          }
        }
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed, 0) << failures;
  for (int h = 0; h < 3; ++h) {
    EXPECT_TRUE(eventually([h] { return holds(h, "198.19.5.0") && holds(h, "198.19.5.95"); })) << h << set(h);
    EXPECT_EQ(count(set(h), "198.19.5."), 96u) << set(h);
  }
  // The shared addresses end as etcd holds them, on every host.
  allHaveSeenEverything();
  const std::string kept = etcdctl({"get", "--prefix", "--keys-only", "/zaruvudu/blocked/198.19.6."});
  for (int h = 0; h < 3; ++h)
    for (const char* shared : {"198.19.6.0", "198.19.6.1"})
      EXPECT_EQ(holds(h, shared), kept.find(shared) != std::string::npos) << h << set(h) << kept;
  std::string listed = get(1, "/blocked").body;
  EXPECT_EQ(count(listed, "198.19.5."), 96u) << listed;
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

// The ranges etcd's members have served, all together.
double memberRanges() {
  double sum = 0;
  for (int i = 0; i < 3; ++i) {
    std::string text = run({"/usr/bin/curl", "-s", "--max-time", "5", "http://10.77.0.2" + std::to_string(i) + ":2379/metrics"});
    size_t at = text.find("\netcd_mvcc_range_total ");
    if (at != std::string::npos) sum += std::stod(text.substr(at + 23));
  }
  return sum;
}

// The checks of their watches the hosts have made (answered reads of the
// members), all together; the host on port 8095 in h3 as well when it runs.
double watchChecks(bool withPagesHost) {
  double sum = 0;
  std::vector<std::string> at{"10.77.0.10:8082", "10.77.0.11:8082", "10.77.0.12:8082"};
  if (withPagesHost) at.push_back("10.77.0.13:8095");
  for (const std::string& host : at) {
    std::string text = run({"/usr/bin/curl", "-s", "--max-time", "5", "http://" + host + "/metrics"});
    const std::string name = "\nzaruvudu_fleet_watch_checks ";
    size_t found = text.find(name);
    if (found != std::string::npos) sum += std::stod(text.substr(found + name.size()));
  }
  return sum;
}

// The ranges the members have served for anything but the hosts' checks
// of their watches: read again until no check came in between.
double memberRangesButChecks(bool withPagesHost) {
  double ranges = 0;
  for (int i = 0; i < 10; ++i) {
    const double checks = watchChecks(withPagesHost);
    ranges = memberRanges();
    if (watchChecks(withPagesHost) == checks) return ranges - checks;
  }
  return ranges;
}

// A page of the full read that fails (its answer cut off midway, then
// etcd out of reach for a while) is read again alone: the pages before it
// are not read again, and the host is in step once etcd answers.
TEST_F(Fleet, AFullReadTriesAFailedPageAloneWithoutTheOnesBefore) {
  std::string body;
  for (int i = 0; i < 50'000; ++i) body += "10.62." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
  const std::string file = dir_->file("pages.txt");
  writeFile(file, body);
  auto added = parseHttpAnswer(run({"/usr/bin/curl", "-s", "-i", "-H", "Expect:", "--max-time", "60", "--data-binary",
                                    "@" + file, "http://10.77.0.10:8082/addip"},
                                   nullptr, std::chrono::seconds(70)));
  ASSERT_EQ(added.status, 200) << added.body;
  // Five pages of 10,000 keys, about 0.75 MB each over gRPC: what etcd
  // sends past 2 MB is dropped, in the middle of the third.
  must({kIp, "netns", "exec", "h3", "/usr/sbin/nft",
        "add table ip cut; add quota ip cut q { over 2 mbytes }; "
        "add chain ip cut in { type filter hook input priority 0; }; add rule ip cut in tcp sport 2379 quota name q drop"});
  // Every host checks its watch against the members every while: those
  // reads are left out.
  const double before = memberRangesButChecks(false);
  auto host = extraHost(3, 8095, "pages", {"-backend", "nftables", "-fleet", endpoints(), "-metrics"});
  const std::string logFile = dir_->file("pages.log");
  // A page has 30 s, shared among the members.
  EXPECT_TRUE(eventually([&] { return readFile(logFile).find("trying that page again") != std::string::npos; },
                         std::chrono::seconds(60)))
      << readFile(logFile);
  must({kIp, "netns", "exec", "h3", "/usr/sbin/nft", "delete table ip cut"});
  EXPECT_TRUE(eventually([&] { return readFile(logFile).find("50000 blocked") != std::string::npos; }, std::chrono::seconds(30)))
      << readFile(logFile);
  const double ranges = memberRangesButChecks(true) - before;
  // Five pages, and the failed one tried again once or, when a second try
  // came before the cut was taken away, twice; reading from the first page
  // again would take at least eight.
  EXPECT_GE(ranges, 5) << readFile(logFile);
  EXPECT_LE(ranges, 7) << "the pages before the one that failed were read again: " << readFile(logFile);
  EXPECT_EQ(count(readFile(logFile), "in step with etcd at revision"), 1u) << readFile(logFile);
  host.reset();
  run({kIp, "netns", "exec", "h3", "/usr/sbin/nft", "delete table inet zaruvudu"});
  ASSERT_EQ(get(0, "/flushchain").status, 200);
}

}  // namespace

// fail2ban on one host bans through that host's service: the ban holds on
// every host, and so does the unban after the bantime.
TEST_F(Fleet, AFail2banBanOnOneHostHoldsOnEveryHost) {
  TempDir dir;
  const std::string conf = client_tests::writeFail2banConfig(dir, "http://127.0.0.1:8082", 8);
  Service fail2ban({"netns", "exec", "h0", "/usr/bin/fail2ban-server", "-f", "-x", "-c", conf},
                   "/usr/sbin:/usr/bin:/sbin:/bin", kIp);
  ASSERT_TRUE(eventually([&] { return readFile(dir.file("fail2ban.log")).find("Jail 'test' started") != std::string::npos; },
                         std::chrono::seconds(20)))
      << readFile(dir.file("fail2ban.log"));
  for (int h = 0; h < 3; ++h) ASSERT_TRUE(outsideReaches(h)) << h;
  writeFile(dir.file("auth.log"), "login failed from 10.77.0.50\nlogin failed from 10.77.0.50\nlogin failed from 10.77.0.50\n");
  for (int h : {1, 2, 0})
    EXPECT_TRUE(eventually([h] { return !outsideReaches(h); }, std::chrono::seconds(15)))
        << "host " << h << ": " << readFile(dir.file("fail2ban.log"));
  for (int h = 0; h < 3; ++h)
    EXPECT_TRUE(eventually([h] { return outsideReaches(h); }, std::chrono::seconds(20))) << "unban, host " << h;
  // The block's own expiry may end it a moment before fail2ban unbans.
  EXPECT_TRUE(eventually([&] { return readFile(dir.file("fail2ban.log")).find("Unban 10.77.0.50") != std::string::npos; },
                         std::chrono::seconds(15)))
      << readFile(dir.file("fail2ban.log"));
  EXPECT_EQ(readFile(dir.file("fail2ban.log")).find("ERROR"), std::string::npos) << readFile(dir.file("fail2ban.log"));
}
