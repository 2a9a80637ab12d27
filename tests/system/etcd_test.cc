// The etcd client against a real etcd (Debian's etcd-server) in this
// namespace: one member, and three for failing over.
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "tests/system/harness.h"
#include "fleet/etcd_client.h"
#include "fleet/etcd_grpc.h"
#include "fleet/etcd_watch_grpc.h"

namespace {

using Clock = std::chrono::steady_clock;

// One etcd member on 127.0.0.1 at client port `client` and peer port
// client + 1, of the cluster given (name=peer URL list).
std::unique_ptr<Service> startMember(const TempDir& dir, const std::string& name, int client,
                                     const std::string& cluster) {
  const std::string c = "http://127.0.0.1:" + std::to_string(client);
  const std::string p = "http://127.0.0.1:" + std::to_string(client + 1);
  return std::make_unique<Service>(
      std::vector<std::string>{"--name", name, "--data-dir", dir.file(name), "--listen-client-urls", c,
                               "--advertise-client-urls", c, "--listen-peer-urls", p,
                               "--initial-advertise-peer-urls", p, "--initial-cluster", cluster,
                               "--initial-cluster-state", "new", "--log-level", "error"},
      "/usr/bin:/bin", "/usr/bin/etcd");
}

bool waitHealthy(EtcdClient& client) {
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline) {
    if (client.put("/health", "x")) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A CA, and a server and a client certificate it signed (for 127.0.0.1),
// in dir.
bool makeCertificates(const TempDir& dir) {
  return makeTestCA(dir, "ca").empty() && makeTestCertificate(dir, "server", "ca", "/CN=server", true).empty() &&
         makeTestCertificate(dir, "client", "ca", "/CN=client", false).empty();
}

class Etcd : public ::testing::Test {
 protected:
  void SetUp() override {
    port = nextPort();
    nextPort();  // the peer port
    member = startMember(dir, "one", port, "one=http://127.0.0.1:" + std::to_string(port + 1));
    EtcdOptions options;
    options.endpoints = {"http://127.0.0.1:" + std::to_string(port)};
    options.callTimeout = std::chrono::milliseconds(2000);
    auto made = EtcdClient::create(options);
    ASSERT_TRUE(made) << made.error().text;
    client = std::move(*made);
    ASSERT_TRUE(waitHealthy(*client)) << member->stderrText();
  }
  TempDir dir;
  int port = 0;
  std::unique_ptr<Service> member;
  std::unique_ptr<EtcdClient> client;
};

TEST_F(Etcd, PutsRangesInPagesAndDeletes) {
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(client->put("/z/" + std::to_string(100 + i), "v" + std::to_string(i)));
  ASSERT_TRUE(client->put("/zz", "outside the prefix"));
  std::vector<std::string> keys;
  std::string from;
  std::int64_t revision = 0;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = client->range("/z/", from, 10, revision);
    ASSERT_TRUE(page) << page.error().text;
    if (revision == 0) revision = page->revision;
    for (const auto& kv : page->kvs) keys.push_back(kv.key);
    if (!page->more) break;
    from = page->kvs.back().key + std::string(1, '\0');
  }
  ASSERT_EQ(keys.size(), 25u);
  EXPECT_EQ(keys.front(), "/z/100");
  EXPECT_EQ(keys.back(), "/z/124");
  ASSERT_TRUE(client->remove("/z/100"));
  EXPECT_EQ(client->range("/z/", "", 0, 0)->kvs.size(), 24u);
  ASSERT_TRUE(client->removeRange("/z/", prefixEnd("/z/")));
  EXPECT_TRUE(client->range("/z/", "", 0, 0)->kvs.empty());
  EXPECT_EQ(client->range("/zz", "", 0, 0)->kvs.size(), 1u);
  // Bytes of any value survive the trip.
  const std::string binary("\0\xff{\"}\n", 6);
  ASSERT_TRUE(client->put("/b", binary));
  EXPECT_EQ(client->range("/b", "", 0, 0)->kvs.at(0).value, binary);
  // A transaction tells which of its changes changed a key: not the
  // delete of one that is not there, nor one made only at a revision the
  // key is no longer at.
  auto kept = client->put("/t/kept", "1");
  auto at = client->put("/t/at", "1");
  ASSERT_TRUE(kept && at);
  ASSERT_TRUE(client->put("/t/gone", "1"));
  std::vector<bool> changed;
  auto applied = client->apply({{"/t/absent", true}, {"/t/gone", true}, {"/t/new", false, "1"},
                                {"/t/kept", true, "", 0, *kept - 1}, {"/t/at", true, "", 0, *at}},
                               &changed);
  ASSERT_TRUE(applied) << applied.error().text;
  EXPECT_EQ(changed, (std::vector<bool>{false, true, true, false, true}));
}

// The keys under a prefix whose last change lies between two revisions:
// none from outside the prefix, none changed again since.
TEST_F(Etcd, ChangedKeysAreThoseLastChangedBetweenTwoRevisions) {
  auto a = client->put("/m/a", "1");
  auto b = client->put("/m/b", "1");
  auto outside = client->put("/mm", "outside the prefix");
  auto c = client->put("/m/c", "1");
  auto again = client->put("/m/a", "2");
  ASSERT_TRUE(a && b && outside && c && again);
  struct Case {
    std::int64_t after, upTo, limit;
    std::vector<std::string> keys;
  };
  for (const Case& k : std::vector<Case>{
           {*a - 1, *c, 0, {"/m/b", "/m/c"}},  // a was changed again after c
           {*b, *outside, 0, {}},
           {*a - 1, *a, 0, {}},
           {*c, *again, 0, {"/m/a"}},
           {*a - 1, *again, 1, {"/m/a"}},
           {*again, *again + 5, 0, {}},
       }) {
    auto page = client->changedKeys("/m/", k.after, k.upTo, k.limit);
    ASSERT_TRUE(page) << page.error().text;
    std::vector<std::string> keys;
    for (const auto& kv : page->kvs) keys.push_back(kv.key);
    EXPECT_EQ(keys, k.keys) << k.after << ".." << k.upTo;
    EXPECT_EQ(page->revision, *again);
    for (const auto& kv : page->kvs) EXPECT_TRUE(kv.modRevision > k.after && kv.modRevision <= k.upTo) << kv.key;
  }
}

TEST_F(Etcd, AWatchSeesChangesInOrderAndALeaseExpires) {
  auto start = client->put("/w/a", "1");
  ASSERT_TRUE(start);
  auto lease = client->grantLease(2);
  ASSERT_TRUE(lease) << lease.error().text;
  ASSERT_TRUE(client->put("/w/b", "2", *lease));
  ASSERT_TRUE(client->remove("/w/a"));
  std::vector<std::string> seen;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  auto ended = client->watch(
      "/w/", *start,
      [&](const std::vector<EtcdEvent>& events, const EtcdClient::Header&) {
        for (const auto& e : events) seen.push_back((e.deleted ? "-" : "+") + e.key);
        return seen.size() < 4;  // a, b, -a, and -b when the lease ends
      },
      [&] { return Clock::now() > deadline; });
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_EQ(seen, (std::vector<std::string>{"+/w/a", "+/w/b", "-/w/a", "-/w/b"}));
}

TEST_F(Etcd, AWatchFromACompactedRevisionSaysSo) {
  auto first = client->put("/c/a", "1");
  ASSERT_TRUE(first);
  ASSERT_TRUE(client->put("/c/a", "2"));
  auto last = client->put("/c/a", "3");
  ASSERT_TRUE(last);
  auto compacted = Service({"--endpoints=127.0.0.1:" + std::to_string(port), "compaction", std::to_string(*last)},
                           "/usr/bin:/bin", "/usr/bin/etcdctl")
                       .waitExit(std::chrono::seconds(10));
  ASSERT_EQ(compacted, 0);
  auto ended = client->watch(
      "/c/", *first, [](const std::vector<EtcdEvent>&, const EtcdClient::Header&) { return true; }, [] { return false; });
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_TRUE(ended->compacted);
  EXPECT_EQ(ended->compactRevision, *last);
}

TEST(EtcdCluster, CallsGoToAMemberThatAnswers) {
  TempDir dir;
  int base = nextPort();
  for (int i = 1; i < 6; ++i) nextPort();  // a client and a peer port per member
  std::string cluster;
  for (int i = 0; i < 3; ++i)
    cluster += (i ? "," : "") + std::string("m") + std::to_string(i) + "=http://127.0.0.1:" + std::to_string(base + 2 * i + 1);
  std::vector<std::unique_ptr<Service>> members;
  for (int i = 0; i < 3; ++i) members.push_back(startMember(dir, "m" + std::to_string(i), base + 2 * i, cluster));
  EtcdOptions options;
  for (int i = 0; i < 3; ++i) options.endpoints.push_back("http://127.0.0.1:" + std::to_string(base + 2 * i));
  options.callTimeout = std::chrono::milliseconds(2000);
  auto client = EtcdClient::create(options);
  ASSERT_TRUE(client);
  ASSERT_TRUE(waitHealthy(**client));
  members[0]->stop();  // the endpoint tried first
  // If it led, the others elect a new leader first (about a second).
  Result<std::int64_t> put = Error{"not tried"};
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline && !(put = (*client)->put("/k", "v")))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(put) << put.error().text;
  EXPECT_EQ((*client)->range("/k", "", 0, 0)->kvs.size(), 1u);
}

// A member serving c over TLS that requires client certificates (the
// files of makeCertificates), its peer port the next one; and a client's
// options for it.
std::unique_ptr<Service> tlsMember(const TempDir& dir, const std::string& c) {
  const std::string p = "http://127.0.0.1:" + std::to_string(nextPort());
  return std::make_unique<Service>(
      std::vector<std::string>{"--name", "t", "--data-dir", dir.file("data"), "--listen-client-urls", c,
                               "--advertise-client-urls", c, "--listen-peer-urls", p, "--initial-advertise-peer-urls",
                               p, "--initial-cluster", "t=" + p, "--cert-file", dir.file("server.pem"), "--key-file",
                               dir.file("server.key"), "--client-cert-auth", "--trusted-ca-file", dir.file("ca.pem"),
                               "--log-level", "error"},
      "/usr/bin:/bin", "/usr/bin/etcd");
}

EtcdOptions tlsOptions(const TempDir& dir, const std::string& c) {
  EtcdOptions options;
  options.endpoints = {c};
  options.ca = dir.file("ca.pem");
  options.certificate = dir.file("client.pem");
  options.key = dir.file("client.key");
  options.callTimeout = std::chrono::milliseconds(2000);
  return options;
}

// etcd over TLS that requires client certificates, with a CA made here.
TEST(EtcdTls, ClientCertificatesAreShownAndTheServerIsVerified) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  const std::string c = "https://127.0.0.1:" + std::to_string(nextPort());
  auto member = tlsMember(dir, c);
  EtcdOptions options = tlsOptions(dir, c);
  auto client = EtcdClient::create(options);
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE(waitHealthy(**client)) << member->stderrText();
  EXPECT_EQ((*client)->range("/health", "", 0, 0)->kvs.size(), 1u);

  options.certificate = options.key = "";
  auto without = EtcdClient::create(options);
  ASSERT_TRUE(without);
  EXPECT_FALSE((*without)->put("/x", "y")) << "no client certificate, no answer";
  options.certificate = dir.file("client.pem");
  options.key = dir.file("client.key");
  options.ca = dir.file("client.pem");  // a CA that did not sign the server's certificate
  auto wrongCA = EtcdClient::create(options);
  ASSERT_TRUE(wrongCA);
  auto refused = (*wrongCA)->put("/x", "y");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text.find("certificate verify failed"), std::string::npos) << refused.error().text;
}

// The watch over gRPC, on a member over TLS with client certificates:
// the events as they were made, the cluster's ID, a compacted revision,
// and refusals, each within its time.
TEST(EtcdGrpcWatch, EventsCompactionAndRefusalsOverTls) {
  TempDir dir;
  ASSERT_TRUE(makeCertificates(dir));
  const std::string c = "https://127.0.0.1:" + std::to_string(nextPort());
  auto member = tlsMember(dir, c);
  EtcdOptions options = tlsOptions(dir, c);
  auto client = EtcdClient::create(options);
  ASSERT_TRUE(client) << client.error().text;
  ASSERT_TRUE(waitHealthy(**client)) << member->stderrText();
  auto first = (*client)->put("/w/a", "1");
  ASSERT_TRUE(first);
  ASSERT_TRUE((*client)->put("/w/b", std::string("2\0\xff", 3)));
  ASSERT_TRUE((*client)->remove("/w/a"));
  ASSERT_TRUE((*client)->put("/x/outside", "3"));
  const auto clusterId = (*client)->range("/w/", "", 0, 0)->clusterId;

  auto watch = EtcdGrpcWatch::create(options);
  ASSERT_TRUE(watch) << watch.error().text;
  std::vector<EtcdEvent> seen;
  EtcdWatch::Header header;
  auto ended = (*watch)->watch(
      "/w/", *first,
      [&](const std::vector<EtcdEvent>& events, const EtcdWatch::Header& h) {
        seen.insert(seen.end(), events.begin(), events.end());
        header = h;
        return seen.size() < 3;
      },
      [] { return false; });
  ASSERT_TRUE(ended) << ended.error().text;
  EXPECT_FALSE(ended->compacted);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].key, "/w/a");
  EXPECT_EQ(seen[0].value, "1");
  EXPECT_FALSE(seen[0].deleted);
  EXPECT_EQ(seen[0].modRevision, *first);
  EXPECT_EQ(seen[1].value, std::string("2\0\xff", 3)) << "bytes as they are";
  EXPECT_TRUE(seen[2].deleted);
  EXPECT_EQ(seen[2].key, "/w/a");
  EXPECT_EQ(seen[2].modRevision, *first + 2);
  EXPECT_EQ(header.clusterId, clusterId);
  EXPECT_GE(header.revision, *first + 3);

  // A revision compacted away: the watch ends and says so.
  Service compact({"--endpoints=" + c, "--cacert=" + dir.file("ca.pem"), "--cert=" + dir.file("client.pem"),
                   "--key=" + dir.file("client.key"), "compaction", std::to_string(*first + 2)},
                  "/usr/bin:/bin", "/usr/bin/etcdctl");
  ASSERT_EQ(compact.waitExit(std::chrono::seconds(10)), 0) << compact.stderrText();
  auto compacted = (*watch)->watch("/w/", *first, [](const auto&, const auto&) { return true; }, [] { return false; });
  ASSERT_TRUE(compacted) << compacted.error().text;
  EXPECT_TRUE(compacted->compacted);
  EXPECT_EQ(compacted->compactRevision, *first + 2);

  // Nothing to tell: `stop` ends it within about a second.
  auto asked = Clock::now();
  auto stopped = (*watch)->watch("/w/", 0, [](const auto&, const auto&) { return true; },
                                 [&] { return Clock::now() - asked > std::chrono::seconds(2); });
  EXPECT_TRUE(stopped) << stopped.error().text;
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(4));

  // No client certificate, or a CA that did not sign the server's: no
  // watch, within the call's time.
  for (int wrong = 0; wrong < 2; ++wrong) {
    EtcdOptions bad = options;
    if (wrong == 0) bad.certificate = bad.key = "";
    if (wrong == 1) bad.ca = dir.file("client.pem");
    auto refused = EtcdGrpcWatch::create(bad);
    ASSERT_TRUE(refused) << refused.error().text;
    auto began = Clock::now();
    auto none = (*refused)->watch("/w/", 0, [](const auto&, const auto&) { return true; }, [] { return false; });
    EXPECT_FALSE(none) << wrong;
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(4)) << wrong;
  }
}

// One member that serves its clients on 127.0.0.1 and ::1 at `client`
// (peer port client + 1), and what a client's connections told of the
// addresses they reached.
struct TwoFamilyMember {
  explicit TwoFamilyMember(const TempDir& dir) : client(nextPort()) {
    nextPort();
    const std::string port = std::to_string(client);
    const std::string p = "http://127.0.0.1:" + std::to_string(client + 1);
    member = std::make_unique<Service>(
        std::vector<std::string>{"--name", "two", "--data-dir", dir.file("two"), "--listen-client-urls",
                                 "http://127.0.0.1:" + port + ",http://[::1]:" + port, "--advertise-client-urls",
                                 "http://127.0.0.1:" + port, "--listen-peer-urls", p, "--initial-advertise-peer-urls", p,
                                 "--initial-cluster", "two=" + p, "--initial-cluster-state", "new", "--log-level", "error"},
        "/usr/bin:/bin", "/usr/bin/etcd");
  }
  EtcdOptions options(const std::string& host) {
    EtcdOptions o;
    o.endpoints = {"http://" + host + ":" + std::to_string(client)};
    o.callTimeout = std::chrono::milliseconds(2000);
    o.reached = [this](const std::string& endpoint, const std::string& address) {
      std::lock_guard<std::mutex> hold(lock);
      told.insert(endpoint + " " + address);
    };
    return o;
  }
  std::set<std::string> taken() {
    std::lock_guard<std::mutex> hold(lock);
    return std::exchange(told, {});
  }
  int client;
  std::unique_ptr<Service> member;
  std::mutex lock;
  std::set<std::string> told;
};

// Each way of the client to etcd tells of the address it reached: the
// calls over gRPC, and the watch through the gateway; of either family.
TEST(EtcdReached, CallsAndTheGatewayWatchTellTheAddressTheyReached) {
  TempDir dir;
  TwoFamilyMember two(dir);
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto client = EtcdClient::create(two.options(host));
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(waitHealthy(**client)) << two.member->stderrText();
    const std::string url = "http://" + host + ":" + std::to_string(two.client);
    const std::string address = host == "[::1]" ? "::1" : host;
    EXPECT_EQ(two.taken(), std::set<std::string>{url + " " + address}) << "the calls";
    auto ended = (*client)->watch(
        "/h", 0, [](const std::vector<EtcdEvent>&, const EtcdClient::Header&) { return false; }, [] { return false; });
    ASSERT_TRUE(ended) << ended.error().text;
    EXPECT_EQ(two.taken(), std::set<std::string>{url + " " + address}) << "the watch";
  }
}

// The watch over gRPC tells of the address it reached too.
TEST(EtcdGrpcWatch, TellsTheAddressItReached) {
  TempDir dir;
  TwoFamilyMember two(dir);
  for (const std::string host : {"127.0.0.1", "[::1]"}) {
    auto client = EtcdClient::create(two.options("127.0.0.1"));
    ASSERT_TRUE(client) << client.error().text;
    ASSERT_TRUE(waitHealthy(**client)) << two.member->stderrText();
    two.taken();
    auto watch = EtcdGrpcWatch::create(two.options(host));
    ASSERT_TRUE(watch) << watch.error().text;
    auto ended = (*watch)->watch(
        "/h", 0, [](const std::vector<EtcdEvent>&, const EtcdWatch::Header&) { return false; }, [] { return false; });
    ASSERT_TRUE(ended) << ended.error().text;
    const std::string url = "http://" + host + ":" + std::to_string(two.client);
    EXPECT_EQ(two.taken(), std::set<std::string>{url + " " + (host == "[::1]" ? "::1" : host)});
  }
}

// The address in a gRPC peer, however gRPC writes it; nothing for what is
// not one.
TEST(EtcdReached, TheAddressIsReadFromTheGrpcPeer) {
  const std::pair<const char*, const char*> cases[] = {
      {"ipv4:192.0.2.1:2379", "192.0.2.1"},
      {"ipv6:[2001:db8::1]:2379", "2001:db8::1"},
      {"ipv6:%5B::1%5D:2379", "::1"},
      {"ipv6:[fe80::1%25eth0]:2379", "fe80::1"},
      {"ipv6:%5Bfe80::1%25eth0%5D:2379", "fe80::1"},
      {"unix:/run/etcd.sock", ""},
      {"", ""},
      {"ipv4:", ""},
      {"ipv6:::1:2379", ""},
      {"ipv6:[]:2379", ""},
      {"dns:etcd.example:2379", ""},
  };
  for (const auto& [peer, address] : cases) EXPECT_EQ(grpcPeerAddress(peer), address) << peer;
}

TEST(EtcdOptionsCheck, EndpointsMustBeUrls) {
  for (const char* wrong : {"127.0.0.1:2379", "ftp://x:1", "http://x", "http://x:1/path"}) {
    EtcdOptions options;
    options.endpoints = {wrong};
    EXPECT_FALSE(EtcdClient::create(options)) << wrong;
  }
  EXPECT_EQ(prefixEnd("/zaruvudu/"), "/zaruvudu0");
  EXPECT_EQ(base64Decode(base64Encode(std::string("\0\1\2xyz", 6))).value(), std::string("\0\1\2xyz", 6));
}

}  // namespace
