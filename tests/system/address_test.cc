// The address endpoints' tool runs, against a fake tool.
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace {

using Calls = std::vector<std::string>;

// The doubled backslashes leave a literal backslash-n in the string, which the shell's printf in
// the fake tool turns into a newline. The tests paste this text between single quotes and use it
// as printf's format, so it must hold no quote and no percent sign. It describes a chain that
// exists and is already jumped to from both INPUT and FORWARD.
const std::string kListing =
    "-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N ZOVAZODUROV\\n-A INPUT -j ZOVAZODUROV\\n"
    "-A FORWARD -j ZOVAZODUROV\\n";

// Each request answers 200 and makes exactly the listing, then its calls.
struct CallCase {
  std::string target;
  Calls calls;
};
// Cases run in order against one service, but the fake keeps no state: an address appended by one
// case is still absent in the next.
void expectCalls(const RunningService& service, ToolDir& tools, const std::string& listing,
                 const std::vector<CallCase>& cases) {
  for (const CallCase& c : cases) {
    // Drops the runs of earlier requests, such as the version run set off by the flush; the
    // comparison below is exact.
    tools.clearCalls();
    EXPECT_EQ(service.get(c.target).status, 200) << c.target;
    Calls want{listing};
    want.insert(want.end(), c.calls.begin(), c.calls.end());
    // Order and number both count, so one extra or swapped tool run fails the case.
    EXPECT_EQ(tools.calls(), want) << c.target;
  }
}

TEST(AddressFakeTool, CheckThenAppendOrDelete) {
  ToolDir tools;
  // 1.2.3.4 is present; everything else is absent.
  tools.writeFake("case \"$*\" in\n"
                  "  --version) echo 'iptables v1.8.9';;\n"
                  "  \"-t filter -S --wait\") printf -- '" + kListing + "';;\n"
                  "  *\"-C ZOVAZODUROV -s 1.2.3.4 \"*) exit 0;;\n"
                  "  *\" -C \"*) exit 1;;\n"
                  "esac\n");
  RunningService service(tools);
  const std::string rule = " -s 1.2.3.4 -d 0/0 -j REJECT --wait";
  const std::string other = " -s 5.6.7.8 -d 0/0 -j REJECT --wait";
  EXPECT_EQ(service.get("/flushchain").status, 200);  // the version is known from here on
  expectCalls(service, tools, "-t filter -S --wait",
              {
                  {"/addip/1.2.3.4", {"-t filter -C ZOVAZODUROV" + rule}},
                  {"/addip/5.6.7.8",
                   {"-t filter -C ZOVAZODUROV" + other, "-t filter -A ZOVAZODUROV" + other}},
                  {"/removeip/1.2.3.4",
                   {"-t filter -C ZOVAZODUROV" + rule, "-t filter -D ZOVAZODUROV" + rule}},
                  // Not there with this target: one listing looks for rules of others.
                  {"/removeip/5.6.7.8", {"-t filter -C ZOVAZODUROV" + other, "-t filter -S ZOVAZODUROV --wait"}},
              });
}

TEST(AddressFakeTool, ToolsWithoutCheckAreAskedForTheChainsListing) {
  ToolDir tools;
  tools.writeFake("case \"$*\" in\n"
                  "  --version) echo 'iptables v1.4.10';;\n"
                  "  \"-t filter -S\") printf -- '" + kListing + "';;\n"
                  "  \"-t filter -S ZOVAZODUROV\") printf -- '-N ZOVAZODUROV\\n"
                  "-A ZOVAZODUROV -s 1.2.3.4/32 -j REJECT --reject-with icmp-port-unreachable\\n"
                  "-A ZOVAZODUROV -s 1.2.3.5/32 -j DROP\\n';;\n"
                  "  *\" -C \"*) echo 'no -C here' >&2; exit 2;;\n"
                  "esac\n");
  RunningService service(tools);
  EXPECT_EQ(service.get("/flushchain").status, 200);
  // A matching REJECT rule is deleted in this spelling, while a rule with another target is
  // deleted as the listing spells it, with /32 and its own target.
  const std::string r4 = " -s 1.2.3.4 -d 0/0 -j REJECT";
  const std::string r5 = " -s 1.2.3.5 -d 0/0 -j REJECT";
  expectCalls(service, tools, "-t filter -S",
              {
                  {"/addip/1.2.3.4", {"-t filter -S ZOVAZODUROV"}},
                  {"/addip/1.2.3.5", {"-t filter -S ZOVAZODUROV", "-t filter -A ZOVAZODUROV" + r5}},
                  {"/removeip/1.2.3.4", {"-t filter -S ZOVAZODUROV", "-t filter -D ZOVAZODUROV" + r4}},
                  // 1.2.3.5 has a rule of another target: it goes too.
                  {"/removeip/1.2.3.5",
                   {"-t filter -S ZOVAZODUROV", "-t filter -S ZOVAZODUROV",
                    "-t filter -D ZOVAZODUROV -s 1.2.3.5/32 -j DROP"}},
              });
}

// Exit status 1 from -C means the rule is absent, as in the tests above; status 2 is a failure and
// must reach the client as an error.
TEST(AddressFakeTool, FailedCheckRunAnswers400AndLogsTheTool) {
  ToolDir tools;
  tools.writeFake("case \"$*\" in\n"
                  "  --version) echo 'iptables v1.8.9';;\n"
                  "  \"-t filter -S --wait\") printf -- '" + kListing + "';;\n"
                  "  *\" -C \"*) echo 'iptables: bad rule.' >&2; exit 2;;\n"
                  "esac\n");
  RunningService service(tools);
  const std::pair<std::string, std::string> cases[] = {
      {"/addip/010.0.0.1", "error adding address"},
      {"/removeip/010.0.0.1", "error removing address"},
  };
  for (const auto& [target, text] : cases) {
    auto answer = service.get(target);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "{\"error\":\"" + text + "\"}\n\n");
    EXPECT_NE(service.log().find(" " + text + " running [" + tools.path() +
                                 "/iptables -t filter -C ZOVAZODUROV -s 10.0.0.1 -d 0/0 -j REJECT"
                                 " --wait]: exit status 2: iptables: bad rule.\n\n"),
              std::string::npos)
        << service.log();
  }
}

TEST(AddressFakeTool, InvalidAddressMakesNoToolRunAtAll) {
  ToolDir tools;
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools);
  for (std::string address : {"::1", "1.2.3", "256.0.0.1", "abc"}) {
    auto answer = service.get("/addip/" + address);
    EXPECT_EQ(answer.status, 400) << address;
    EXPECT_EQ(answer.body, "{\"error\":\"only valid ipv4 address supported\"}\n\n");
    EXPECT_EQ(service.get("/removeip/" + address).status, 400) << address;
    auto log = service.log();
    EXPECT_NE(log.find(" processing addIPAddress " + address + "\n"), std::string::npos);
    EXPECT_NE(log.find(" " + address + " is not a valid ipv4 address\n"), std::string::npos);
  }
  // The calls are never cleared in this test, so this covers the service's start and all eight
  // requests.
  EXPECT_TRUE(tools.calls().empty());  // not even the version run
}

// A tool run that never ends is killed after a bounded time (tens of
// seconds, so this test is slow by design).
TEST(StuckTool, IsKilledAndDelaysOnlyRequestsForItsAddress) {
  ToolDir tools;
  tools.writeFake("case \"$*\" in\n"
                  "  --version) echo 'iptables v1.8.9';;\n"
                  "  \"-t filter -S --wait\") printf -- '" + kListing + "';;\n"
                  "  *\"-C ZOVAZODUROV -s 1.1.1.1 \"*) exec sleep 3600;;\n"
                  "  *\" -C \"*) exit 1;;\n"
                  "esac\n");
  RunningService service(tools);
  using Clock = std::chrono::steady_clock;
  auto started = Clock::now();
  HttpAnswer stuck;
  // The thread writes stuck by reference, so nothing may read it before the join. The loop below
  // waits for three calls, the version, the listing and the hanging check, and gives up after 500
  // steps of 10 ms, about 5 seconds.
  std::thread first([&] { stuck = service.get("/addip/1.1.1.1"); });
  // Once the stuck run has started, other addresses and a flush go on.
  for (int i = 0; i < 500 && tools.calls().size() < 3; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // EXPECT_EQ lets the lambda go on and return its duration; an ASSERT would not compile in a
  // function that returns a value.
  auto timed = [&](const std::string& target, int status) {
    auto t0 = Clock::now();
    EXPECT_EQ(service.get(target).status, status) << target;
    return Clock::now() - t0;
  };
  EXPECT_LT(timed("/addip/2.2.2.2", 200), std::chrono::seconds(3));
  EXPECT_LT(timed("/removeip/2.2.2.2", 200), std::chrono::seconds(3));
  // The stuck run may last 30 seconds, so a flush that ends within 8 has gone ahead without it.
  auto flushTook = timed("/flushchain", 200);
  EXPECT_GE(flushTook, std::chrono::seconds(4));  // it waited for the stuck run...
  EXPECT_LT(flushTook, std::chrono::seconds(8));  // ...for the named bound only
  // Even at their upper limits the four timed requests add up to 3 + 3 + 8 + 3 = 17 seconds, so
  // this one still overlaps the stuck run.
  EXPECT_LT(timed("/addip/3.3.3.3", 200), std::chrono::seconds(3));
  first.join();

  EXPECT_EQ(stuck.status, 400);
  EXPECT_EQ(stuck.body, "{\"error\":\"error adding address\"}\n\n");
  // Leaves slack over the 30 second timeout, yet is far below the hour the sleep would take.
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
  EXPECT_NE(service.log().find("-t filter -C ZOVAZODUROV -s 1.1.1.1 -d 0/0 -j REJECT --wait]: "
                               "timed out after 30s; killed\n"),
            std::string::npos)
      << service.log();
  // The service must still answer after a tool run was killed.
  EXPECT_EQ(service.get("/addip/2.2.2.2").status, 200);
}

}  // namespace
