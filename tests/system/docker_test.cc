// Docker's published ports and blocks: the real daemon from Debian's
// docker.io, started here with data and exec roots of its own, a container
// from an image imported from busybox-static (no registry), and real
// packets from a second namespace. Docker's daemon re-creates its chains and
// puts its jumps first in FORWARD when it starts again: the block must hold
// through that.
#include <algorithm>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/client_harness.h"
#include "tests/system/harness.h"

namespace {

using namespace client_tests;
using Clock = std::chrono::steady_clock;

const char* const kIp = "/usr/sbin/ip";

void must(const std::vector<std::string>& argv) {
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.out << r.err;
}

template <class Predicate>
bool within(std::chrono::seconds limit, Predicate done) {
  for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return done();
}

// "outside" holds 10.202.0.2 (to be blocked) and 10.202.0.3; this
// namespace 10.202.0.1, where the container's port is published.
class Docker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::access("/usr/sbin/dockerd", X_OK), 0) << "no dockerd: scripts/install-deps --all installs docker.io";
    ASSERT_EQ(::access("/bin/busybox", X_OK), 0) << "no busybox: scripts/install-deps --all installs busybox-static";
    must({kIp, "netns", "add", "outside"});
    must({kIp, "link", "add", "dk0", "type", "veth", "peer", "name", "dk1", "netns", "outside"});
    must({kIp, "addr", "add", "10.202.0.1/24", "dev", "dk0"});
    must({kIp, "link", "set", "dk0", "up"});
    must({kIp, "-n", "outside", "addr", "add", "10.202.0.2/24", "dev", "dk1"});
    must({kIp, "-n", "outside", "addr", "add", "10.202.0.3/24", "dev", "dk1"});
    must({kIp, "-n", "outside", "link", "set", "dk1", "up"});
    must({kIp, "-n", "outside", "link", "set", "lo", "up"});
  }
  Docker() {
    resetFirewall();
    run({"/usr/sbin/nft", "delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  ~Docker() override {
    if (daemon) {
      docker({"rm", "-f", "web"});
      stopDaemon();
    }
  }
  Ran docker(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/docker", "-H", "unix://" + dir.file("docker.sock")});
    return run(args, "", std::chrono::seconds(60));
  }
  // dockerd, with the same iptables as the service (the back end's).
  void startDaemon() {
    daemon = std::make_unique<Service>(
        std::vector<std::string>{"--data-root", dir.file("data"), "--exec-root", dir.file("exec"), "--pidfile",
                                 dir.file("docker.pid"), "-H", "unix://" + dir.file("docker.sock"), "--storage-driver",
                                 "vfs", "--userland-proxy=false"},
        tools.path() + ":/usr/sbin:/usr/bin:/sbin:/bin", "/usr/sbin/dockerd");
    ASSERT_TRUE(within(std::chrono::seconds(60), [&] { return docker({"info"}).status == 0; })) << daemon->stderrText();
  }
  void stopDaemon() {
    ::kill(daemon->pid(), SIGTERM);
    EXPECT_NE(daemon->waitExit(std::chrono::seconds(30)), -1000) << "dockerd did not stop";
    daemon.reset();
  }
  // The container's page from the outside address `from`.
  bool reaches(const std::string& from) {
    auto r = run({kIp, "netns", "exec", "outside", "/usr/bin/curl", "-s", "-m", "2", "--interface", from,
                  "http://10.202.0.1:8080/"});
    return r.out == "hello\n";
  }
  void startContainer() {
    must({"/usr/bin/mkdir", "-p", dir.file("image/bin"), dir.file("image/www")});
    must({"/usr/bin/cp", "/bin/busybox", dir.file("image/bin/busybox")});
    writeFile(dir.file("image/www/index.html"), "hello\n");
    must({"/usr/bin/tar", "-C", dir.file("image"), "-cf", dir.file("image.tar"), "."});
    auto imported = docker({"import", dir.file("image.tar"), "zaruvudu-test:busybox"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    auto started = docker({"run", "-d", "--restart", "always", "--name", "web", "-p", "8080:80", "zaruvudu-test:busybox",
                           "/bin/busybox", "httpd", "-f", "-p", "80", "-h", "/www"});
    ASSERT_EQ(started.status, 0) << started.err;
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return reaches("10.202.0.2"); })) << docker({"ps", "-a"}).out;
  }
  TempDir dir;
  ToolDir tools;
  std::unique_ptr<Service> daemon;
};


TEST_F(Docker, ABlockHoldsForPublishedPortsThroughARestartOfTheDaemon) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool dockerUser;  // the chain's jump in DOCKER-USER too, as an operator may have put it
  };
  const Case cases[] = {{"sets", {"-backend", "nftables"}, false}, {"chain", {}, false}, {"chain and DOCKER-USER", {}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resetFirewall();
    const bool chain = c.args.empty();
    RunningService service(tools, c.args);
    const std::string url = "http://127.0.0.1:" + std::to_string(service.port);
    startDaemon();
    startContainer();
    if (HasFatalFailure()) return;
    auto added = ctl({"--url", url, "add", "10.202.0.2"});
    ASSERT_EQ(added.status, 0) << added.err;
    if (c.dockerUser) must({realToolPath(), "-w", "-I", "DOCKER-USER", "-j", "ZOVAZODUROV"});
    EXPECT_FALSE(reaches("10.202.0.2")) << "a blocked address reaches a published port";
    EXPECT_TRUE(reaches("10.202.0.3"));

    // Docker's daemon again: its chains made anew, its jumps first. With
    // no change asked of the service, the chain's jump is back on top
    // within the service's look between changes.
    stopDaemon();
    startDaemon();
    EXPECT_TRUE(within(std::chrono::seconds(30), [&] { return reaches("10.202.0.3"); })) << docker({"ps", "-a"}).out;
    EXPECT_TRUE(within(std::chrono::seconds(15), [&] { return !reaches("10.202.0.2"); }))
        << "after a restart of Docker, a blocked address reaches a published port:\n"
        << iptables({"-S", "FORWARD"});
    if (chain) {
      // First, and once: Docker's jumps stay below it, and nothing else moved.
      auto forwardRules = [] {
        std::vector<std::string> rules;
        for (const std::string& line : lines(iptables({"-S", "FORWARD"})))
          if (line.rfind("-A ", 0) == 0) rules.push_back(line);
        return rules;
      };
      const std::string jump = "-A FORWARD -j ZOVAZODUROV";
      EXPECT_TRUE(within(std::chrono::seconds(15), [&] { auto r = forwardRules(); return !r.empty() && r.front() == jump; }))
          << iptables({"-S", "FORWARD"});
      auto rules = forwardRules();
      EXPECT_EQ(std::count(rules.begin(), rules.end(), jump), 1);
      EXPECT_GT(rules.size(), 1u) << "Docker's jumps are gone";
      EXPECT_NE(service.log().find("ZOVAZODUROV is not the first rule of FORWARD. Moving it to the top..."),
                std::string::npos);
    }
    EXPECT_TRUE(reaches("10.202.0.3"));
    EXPECT_FALSE(reaches("10.202.0.2"));
    EXPECT_EQ(ctl({"--url", url, "remove", "10.202.0.2"}).status, 0);
    EXPECT_TRUE(reaches("10.202.0.2"));
    docker({"rm", "-f", "web"});
    stopDaemon();
    ::system(("/usr/bin/rm -rf " + dir.file("data") + " " + dir.file("exec")).c_str());
  }
}

}  // namespace
