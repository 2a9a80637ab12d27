// The parts of the rule manager that need no tool; its runs are exercised
// against fake and real tools in the system tests.
#include "host/iptables_tool.h"

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

TEST(ParseToolVersion, FirstVWithThreeNumbers) {
  struct Case {
    std::string text;
    bool found;
    int major, minor, patch;
  };
  // The search goes on past a "v" that three numbers don't follow: in the third row it passes
  // "version" and "v2.0" and settles on 1.4.19.
  const Case cases[] = {
      {"iptables v1.8.9 (nf_tables)\n", true, 1, 8, 9},
      {"iptables v1.4.21\n", true, 1, 4, 21},
      {"version v2.0 then v1.4.19", true, 1, 4, 19},
      {"v10.20.30", true, 10, 20, 30},
      {"iptables 1.8.9", false, 0, 0, 0},
      {"iptables v1.8", false, 0, 0, 0},
      {"iptables v.1.8.9", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto version = parseToolVersion(c.text);
    ASSERT_EQ(version.has_value(), c.found) << c.text;
    if (!version) continue;
    EXPECT_EQ(version->major, c.major) << c.text;
    EXPECT_EQ(version->minor, c.minor) << c.text;
    EXPECT_EQ(version->patch, c.patch) << c.text;
  }
}

TEST(ToolVersion, Thresholds) {
  EXPECT_TRUE((ToolVersion{1, 4, 20}).atLeast(1, 4, 20));
  EXPECT_TRUE((ToolVersion{1, 8, 9}).atLeast(1, 4, 20));
  EXPECT_FALSE((ToolVersion{1, 4, 19}).atLeast(1, 4, 20));
  EXPECT_FALSE((ToolVersion{1, 3, 99}).atLeast(1, 4, 11));
}

TEST(RunFailure, NamesTheRunItsStatusAndTheToolsWords) {
  RunSpec spec{"/usr/sbin/iptables", {"-t", "filter", "-N", "X", "--wait"}, {}, {}};
  RunOutcome outcome;
  outcome.exitStatus = 1;
  outcome.err = "iptables: Chain already exists.\n";
  EXPECT_EQ(runFailure(spec, outcome).text,
            "running [/usr/sbin/iptables -t filter -N X --wait]: exit status 1: "
            "iptables: Chain already exists.\n");
  // A negative status is printed as it is, and with no error output the text simply ends after the
  // colon and blank.
  outcome.exitStatus = -1;
  outcome.err = "";
  EXPECT_EQ(runFailure(spec, outcome).text,
            "running [/usr/sbin/iptables -t filter -N X --wait]: exit status -1: ");
}

TEST(PrintedRule, AsTheToolListsIt) {
  // A single address gains /32, a destination of 0/0 disappears because it matches everything, and
  // REJECT gains its default reply type. DROP and a jump to a chain stay as given.
  EXPECT_EQ(printedRule("ZOVAZODUROV", {"-s", "10.0.0.1", "-d", "0/0", "-j", "REJECT"}),
            "-A ZOVAZODUROV -s 10.0.0.1/32 -j REJECT --reject-with icmp-port-unreachable");
  EXPECT_EQ(printedRule("C", {"-s", "10.0.0.0/8", "-d", "1.2.3.4", "-j", "DROP"}),
            "-A C -s 10.0.0.0/8 -d 1.2.3.4/32 -j DROP");
  EXPECT_EQ(printedRule("INPUT", {"-j", "ZOVAZODUROV"}), "-A INPUT -j ZOVAZODUROV");
}

}  // namespace

// Requests whose tool runs timed out together probe the lock at once: none
// may take another's probe for a holder. A holder that takes it as the
// tools do is seen.
TEST(XtablesLockHeld, ProbesDoNotSeeEachOtherAndAHolderIsSeen) {
  // mkstemp writes the chosen name over the X's, so this must be a writable array.
  char path[] = "/tmp/xtables-lock-test-XXXXXX";
  int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  std::atomic<int> seenHeld{0};
  std::vector<std::thread> probes;
  for (int t = 0; t < 4; ++t)
    probes.emplace_back([&] {
      for (int i = 0; i < 5000; ++i)
        if (xtablesLockHeld(path)) ++seenHeld;
    });
  for (auto& p : probes) p.join();
  // Nobody holds the lock yet, so any count here would be one probe mistaking another for a
  // holder.
  EXPECT_EQ(seenHeld.load(), 0);

  // flock belongs to the open file description, so this separate open conflicts with the probe's
  // own even within one process.
  int holder = ::open(path, O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  EXPECT_TRUE(xtablesLockHeld(path));
  ::close(holder);
  // Closing the only descriptor released the lock; the file still exists.
  EXPECT_FALSE(xtablesLockHeld(path));
  ::unlink(path);
}
