// Start-up as an operator sees it: options, log destination, banner, exit
// statuses.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace {

// Group 1 is the message after the prefix, and it may be empty, as the banner's third line is.
const std::regex kEntry(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

// The messages of a log, without their date and time prefix.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (const std::string& line : lines(log)) {
    std::smatch m;
    // A line that does not match fails the test but still adds an empty string, so positions in
    // the result keep matching lines of the log.
    EXPECT_TRUE(std::regex_match(line, m, kEntry)) << "not a log entry: " << line;
    out.push_back(m[1]);
  }
  return out;
}

// The port is text because the service prints the option as given, even a value such as "abc" that
// it then cannot listen on.
std::vector<std::string> banner(const std::string& port) {
  return {"** Starting zaruvudu", "** Choose to be optimistic, it feels better.", "",
          "** API will listen on port " + port};
}

// A test's Service is a local of the test body, so it is destroyed before these members; the fake
// tool and the log directory outlast the process that uses them.
class Startup : public ::testing::Test {
 protected:
  Startup() { tools.writeFake(kHealthyFakeHost); }
  ToolDir tools;
  TempDir dir;
};

TEST_F(Startup, BannerGoesToTheLogFileOnly) {
  int port = nextPort();
  Service service({"-port", std::to_string(port), "-log", dir.file("z.log")}, tools.path());
  ASSERT_TRUE(service.waitListening(port));
  EXPECT_EQ(messages(readFile(dir.file("z.log"))), banner(std::to_string(port)));
  EXPECT_EQ(service.stderrText(), "");
  struct stat st;
  ASSERT_EQ(::stat(dir.file("z.log").c_str(), &st), 0);
  // The mask drops the file type bits, leaving owner read and write, and read for the rest.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(Startup, TheLogIsStampedInLocalTime) {
  // A zone far from UTC, spelled so that it needs no time zone data.
  const char* zone = "ZRV-05:30";
  std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
  ::setenv("TZ", zone, 1);
  ::tzset();
  int port = nextPort();
  // Started while TZ still holds the test zone, so that the child inherits it. POSIX reads the
  // sign backwards: "-05:30" lies five and a half hours ahead of UTC.
  Service service({"-port", std::to_string(port), "-log", dir.file("z.log")}, tools.path());
  // Taken right after the launch, not after the wait, to stay close to the moment of the first log
  // entry.
  const std::time_t now = std::time(nullptr);
  ASSERT_TRUE(service.waitListening(port));
  std::tm local{};
  ::localtime_r(&now, &local);
  ::setenv("TZ", saved.c_str(), 1);
  ::tzset();

  const std::string first = lines(readFile(dir.file("z.log"))).at(0);
  std::tm logged{};
  // strptime stops after the seconds and returns a pointer to the rest of the line; null means
  // that the line has no such prefix.
  ASSERT_NE(::strptime(first.c_str(), "%Y/%m/%d %H:%M:%S", &logged), nullptr) << first;
  // Both read as the same kind of broken-down time: at most a few seconds apart.
  logged.tm_isdst = local.tm_isdst = 0;
  // timegm reads both values as UTC, so the zone now in force plays no part. A log stamped in UTC
  // would be off by 19800 seconds, far beyond the tolerance.
  EXPECT_LE(std::abs(std::difftime(::timegm(&logged), ::timegm(&local))), 5.0) << first;
}

TEST_F(Startup, DashAndStdoutKeepTheLogOnStandardError) {
  // Either value leaves the log on standard error, so the captured text must be exactly the
  // banner.
  for (std::string value : {"-", "stdout"}) {
    int port = nextPort();
    Service service({"-log", value, "-port", std::to_string(port)}, tools.path());
    ASSERT_TRUE(service.waitListening(port)) << value;
    EXPECT_EQ(messages(service.stderrText()), banner(std::to_string(port))) << value;
  }
}

TEST_F(Startup, OtherSpellingsOpenAFileOfThatName) {
  // "./-" names a file called "-" in the temporary directory. The empty standard error checked
  // below shows that neither name is taken for the special values.
  for (std::string name : {"STDOUT", "./-"}) {
    int port = nextPort();
    Service service({"-log", dir.file(name), "-port", std::to_string(port)}, tools.path());
    ASSERT_TRUE(service.waitListening(port)) << name;
    EXPECT_EQ(messages(readFile(dir.file(name))), banner(std::to_string(port))) << name;
    EXPECT_EQ(service.stderrText(), "") << name;
  }
}

TEST_F(Startup, RestartAppendsToTheLog) {
  writeFile(dir.file("z.log"), "kept\n");
  // The service goes out of scope at the end of each round, so the second one opens a log that the
  // first has left behind.
  for (int round = 0; round < 2; ++round) {
    int port = nextPort();
    Service service({"-log", dir.file("z.log"), "-port", std::to_string(port)}, tools.path());
    ASSERT_TRUE(service.waitListening(port));
  }
  auto all = lines(readFile(dir.file("z.log")));
  // One line that was there before plus two banners of four. The lines are compared raw because
  // "kept" has no time prefix for messages() to strip.
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all[0], "kept");
}

TEST_F(Startup, UnopenableLogEndsWithStatus2AndNoBanner) {
  // A missing directory, an empty path and a path that is itself a directory.
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("missing/z.log"), "open " + dir.file("missing/z.log") + ": No such file or directory"},
      {"", "open : No such file or directory"},
      {dir.path(), "open " + dir.path() + ": Is a directory"},
  };
  for (const auto& [path, message] : cases) {
    Service service({"-log", path, "-port", std::to_string(nextPort())}, tools.path());
    EXPECT_EQ(service.waitExit(), 2) << path;
    // Comparing the whole list shows that the error is the only entry, so the log is opened before
    // any banner is written.
    EXPECT_EQ(messages(service.stderrText()), std::vector<std::string>{message}) << path;
  }
}

TEST_F(Startup, HelpAndOptionErrors) {
  // Compared byte for byte, so a new option, a changed default or different wording has to be
  // repeated here. The program name is the path it was started with.
  const std::string usage =
      "Usage of " ZARUVUDU_BINARY ":\n"
      "  -allow string\n"
      "    \taddresses and ranges never blocked (self: the host's own), or none (default \"self,127.0.0.0/8,::1\")\n"
      "  -backend string\n"
      "    \tfirewall back end: iptables (a rule per address) or nftables (sets) (default \"iptables\")\n"
      "  -fleet string\n"
      "    \tetcd client URLs, comma-separated: share one blocklist with a fleet\n"
      "  -fleet-ca string\n"
      "    \tPEM CA of the etcd servers (https endpoints)\n"
      "  -fleet-cert string\n"
      "    \tPEM client certificate for etcd\n"
      "  -fleet-key string\n"
      "    \tPEM key of -fleet-cert\n"
      "  -fleet-prefix string\n"
      "    \tthe fleet's key prefix in etcd (default \"/zaruvudu/\")\n"
      "  -fleet-watch string\n"
      "    \tetcd gRPC URLs, comma-separated, for the watch alone (an etcd grpc-proxy shared by many hosts)\n"
      "  -listen string\n"
      "    \tIPv4 or IPv6 address to listen on (default every local address)\n"
      "  -log string\n"
      "    \tlocation of log file or - for stdout (default \"/var/log/zaruvudu.log\")\n"
      "  -metrics\n"
      "    \tserve GET /metrics in the Prometheus text format\n"
      "  -port string\n"
      "    \tport to listen on (default \"8082\")\n"
      "  -target string\n"
      "    \ttarget chain for matching entries (default \"REJECT\")\n"
      "  -tls-cert string\n"
      "    \tPEM certificate chain: serve HTTPS\n"
      "  -tls-client-ca string\n"
      "    \tPEM CA that client certificates must be signed by\n"
      "  -tls-key string\n"
      "    \tPEM private key of -tls-cert\n"
      "  -token-file string\n"
      "    \tfile of bearer tokens that every request must carry one of\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrText;
  };
  // Help ends with status 0 but is still printed on standard error. In the last case -port is the
  // final argument and so has no value.
  const Case cases[] = {
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help"}, 0, usage},
      {{"-verbose"}, 2, "flag provided but not defined: -verbose\n" + usage},
      {{"-port"}, 2, "flag needs an argument: -port\n" + usage},
  };
  for (const Case& c : cases) {
    Service service(c.args, tools.path());
    EXPECT_EQ(service.waitExit(), c.status) << c.args[0];
    EXPECT_EQ(service.stderrText(), c.stderrText) << c.args[0];
  }
}

TEST_F(Startup, ListenerFailureIsLoggedAndEndsWithStatus1) {
  // The first service holds this port until the test ends, which is what makes the first case
  // below fail to bind.
  int port = nextPort();
  Service first({"-log", dir.file("first.log"), "-port", std::to_string(port)}, tools.path());
  ASSERT_TRUE(first.waitListening(port));

  // The last two reasons stop after the address, so the wording that follows is left open; they
  // are matched as prefixes.
  const std::pair<std::string, std::string> cases[] = {
      {std::to_string(port), "listen tcp 0.0.0.0:" + std::to_string(port) + ": Address already in use"},
      {"abc", "listen tcp 0.0.0.0:abc: "},
      {"99999", "listen tcp 0.0.0.0:99999: "},
  };
  for (const auto& [value, reason] : cases) {
    Service second({"-log", dir.file("second.log"), "-port", value}, tools.path());
    EXPECT_EQ(second.waitExit(), 1) << value;
    auto logged = messages(readFile(dir.file("second.log")));
    // Four banner lines and the failure. The check is fatal because the code below takes the first
    // four and indexes the fifth.
    ASSERT_EQ(logged.size(), 5u) << value;
    EXPECT_EQ(std::vector<std::string>(logged.begin(), logged.begin() + 4), banner(value));
    EXPECT_EQ(logged[4].rfind(reason, 0), 0u) << logged[4];
    // The service appends to an existing log, so without this the next case would find ten lines
    // instead of five.
    std::filesystem::remove(dir.file("second.log"));
  }
}

TEST_F(Startup, PortMayBeAServiceName) {
  Service service({"-log", dir.file("z.log"), "-port", "http"}, tools.path());
  // The name "http" stands for port 80 in the services database. Binding it needs privilege and a
  // free port on the test host.
  ASSERT_TRUE(service.waitListening(80));
  EXPECT_EQ(messages(readFile(dir.file("z.log"))).back(), "** API will listen on port http");
}

TEST_F(Startup, ArgumentsAfterTheFirstNonOptionAreIgnored) {
  int port = nextPort();
  Service service({"-log", dir.file("z.log"), "-port", std::to_string(port), "extra", "-target",
                   "DROP"},
                  tools.path());
  ASSERT_TRUE(service.waitListening(port));
  EXPECT_EQ(httpGet(port, "/addip/1.2.3.4").status, 200);
  // The request above makes the service call the fake tool, whose recorded arguments show which
  // target is in force.
  auto calls = tools.calls();
  ASSERT_FALSE(calls.empty());
  // Option parsing stops at "extra", so "-target DROP" has no effect and the rule gets the default
  // REJECT.
  EXPECT_EQ(calls.back(), "-t filter -A ZOVAZODUROV -s 1.2.3.4 -d 0/0 -j REJECT --wait");
}

}  // namespace
