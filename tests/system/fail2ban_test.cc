// The fail2ban action shipped with the package, run by Debian's real
// fail2ban: a jail on a log file written here bans an address through
// zaruvuductl, real packets from it (a second namespace) are refused, and
// the unban after the bantime lets them through again. Both back ends.
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/client_harness.h"
#include "tests/system/harness.h"

namespace {

using namespace client_tests;
using Clock = std::chrono::steady_clock;

// Drives a real fail2ban against the running service and judges the outcome by packets sent from
// another network namespace. The suite setup builds that namespace and its link with must, and the
// constructor clears firewall state before the test. The test then runs once per back end: it
// writes login failures to the log, waits for the ban, and waits again for its end. Changes happen
// in other processes, so within polls for them; list gives the service's view and reaches gives
// what the packets meet.
void must(const std::vector<std::string>& argv) {
  auto r = run(argv);
  ASSERT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.out << r.err;
}

// A second namespace "peer" joined to this one by a veth pair: here
// 10.201.0.1, there 10.201.0.2.
class Fail2ban : public ::testing::Test {
 protected:
  // Built once for the suite, as the namespace and link names can exist only once. A failed
  // assertion leaves must alone, so the later commands still run.
  static void SetUpTestSuite() {
    must({"/usr/sbin/ip", "netns", "add", "peer"});
    must({"/usr/sbin/ip", "link", "add", "f2b0", "type", "veth", "peer", "name", "f2b1"});
    // Moved before it is configured: an interface loses its addresses and goes down when it
    // changes namespace.
    must({"/usr/sbin/ip", "link", "set", "f2b1", "netns", "peer"});
    must({"/usr/sbin/ip", "addr", "add", "10.201.0.1/24", "dev", "f2b0"});
    must({"/usr/sbin/ip", "link", "set", "f2b0", "up"});
    must({"/usr/sbin/ip", "netns", "exec", "peer", "/usr/sbin/ip", "addr", "add", "10.201.0.2/24", "dev", "f2b1"});
    must({"/usr/sbin/ip", "netns", "exec", "peer", "/usr/sbin/ip", "link", "set", "f2b1", "up"});
    must({"/usr/sbin/ip", "netns", "exec", "peer", "/usr/sbin/ip", "link", "set", "lo", "up"});
  }
  Fail2ban() {
    resetFirewall();
    // Run without must, since the table may not exist and the delete then fails.
    run({"/usr/sbin/nft", "delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  // Whether the peer reaches the service (an answer of any status).
  bool reaches(int port) {
    // Only 400 counts, the answer to the malformed address abc; with no answer inside 2 seconds
    // curl prints 000.
    auto r = run({"/usr/sbin/ip", "netns", "exec", "peer", "/usr/bin/curl", "-s", "-m", "2", "-o", "/dev/null", "-w",
                  "%{http_code}", "http://10.201.0.1:" + std::to_string(port) + "/addip/abc"});
    return r.out == "400";
  }
  std::string list(const RunningService& service) {
    return ctl({"--url", "http://127.0.0.1:" + std::to_string(service.port), "list"}).out;
  }
  template <class Predicate>
  bool within(std::chrono::seconds limit, Predicate done) {
    for (auto deadline = Clock::now() + limit; Clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // One last look, for a change that came during the final sleep.
    return done();
  }
  ToolDir tools;
};

TEST_F(Fail2ban, BansThroughTheServiceAndUnbansAfterTheBantime) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {{"chain", {}}, {"sets", {"-backend", "nftables"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService service(tools, c.args);
    TempDir dir;
    const int bantime = 4;
    const std::string conf = writeFail2banConfig(dir, "http://127.0.0.1:" + std::to_string(service.port), bantime);
    Service fail2ban({"-f", "-x", "-c", conf}, "/usr/sbin:/usr/bin:/sbin:/bin", "/usr/bin/fail2ban-server");
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return readFile(dir.file("fail2ban.log")).find("Jail 'test' started") != std::string::npos; }))
        << fail2ban.stderrText() << readFile(dir.file("fail2ban.log"));
    // Shows that the path works before the ban; otherwise the refusal below would prove nothing.
    ASSERT_TRUE(reaches(service.port));
    // Two failures are not enough; the third bans.
    writeFile(dir.file("auth.log"), "login failed from 10.201.0.2\nlogin failed from 10.201.0.2\n");
    // Absence can't be polled for, so this gives fail2ban time to act wrongly.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(list(service).find("10.201.0.2"), std::string::npos);
    EXPECT_TRUE(reaches(service.port));
    writeFile(dir.file("auth.log"), "login failed from 10.201.0.2\nlogin failed from 10.201.0.2\n"
                                    "login failed from 10.201.0.2\n");
    const auto banned = Clock::now();
    std::string listed;
    EXPECT_TRUE(within(std::chrono::seconds(15), [&] {
      listed = list(service);
      return listed.find("10.201.0.2") != std::string::npos;
    })) << readFile(dir.file("fail2ban.log")) << service.log();
    // Asked as soon as the address is listed, well inside the 4 second bantime.
    EXPECT_FALSE(reaches(service.port)) << "packets from a banned address get through";
    if (c.args.empty())
      EXPECT_NE(listed.find("10.201.0.2                never"), std::string::npos) << "the chain takes no timeout: " << listed;
    else
      EXPECT_TRUE(listed.find(" 4s") != std::string::npos || listed.find(" 3s") != std::string::npos)
          << "the bantime is the timeout: " << listed;
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return reaches(service.port); }))
        << readFile(dir.file("fail2ban.log")) << service.log();
    // The clock started before the ban did, so even with a second of slack at least 3 seconds must
    // have passed.
    EXPECT_GE(Clock::now() - banned, std::chrono::seconds(bantime - 1));
    // Polled separately, as packets may pass before fail2ban has logged the unban.
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
      return readFile(dir.file("fail2ban.log")).find("Unban 10.201.0.2") != std::string::npos;
    }));
    // Read last, when ban and unban have both run, so an error from either would show.
    EXPECT_EQ(readFile(dir.file("fail2ban.log")).find("ERROR"), std::string::npos) << readFile(dir.file("fail2ban.log"));
  }
}

}  // namespace
