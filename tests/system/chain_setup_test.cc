// Chain set-up, the endpoint preamble and the flush against a fake tool:
// exact tool runs, and the faults a real tool cannot be made to show.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace {

using Calls = std::vector<std::string>;

// A fake host whose filter listing is `listing`; "-N" of an existing chain
// says so with exit status 1, like the real tool.
std::string fakeHost(const std::string& listing, const std::string& extraCases = "",
                     const std::string& version = "iptables v1.8.9 (fake)") {
  // The shell takes the first pattern that matches, so `extraCases` can override the listing, "-N"
  // and "-C" but not "--version". By default "-C" exits with 1, the rule is not there, so an add
  // goes on to its "-A". The listing is the format of printf, which turns its backslash-n pairs
  // into line ends; "--" is needed because it starts with "-P".
  return "case \"$*\" in\n"
         "  --version) echo '" + version + "';;\n" + extraCases +
         "  \"-t filter -S\"|\"-t filter -S --wait\") printf -- '" + listing + "';;\n"
         "  *\" -N \"*) echo 'iptables: Chain already exists.' >&2; exit 1;;\n"
         "  *\" -C \"*) exit 1;;\n"
         "  *) exit 0;;\n"
         "esac\n";
}

// The chain exists and its jump is the first rule of both INPUT and FORWARD, so set-up has nothing
// to change. The doubled backslashes leave the line ends for the fake's printf to make.
const std::string kHooked =
    "-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-P OUTPUT ACCEPT\\n-N ZOVAZODUROV\\n"
    "-A INPUT -j ZOVAZODUROV\\n-A FORWARD -j ZOVAZODUROV\\n-A ZOVAZODUROV -s 9.9.9.9/32 -j REJECT\\n";
// The built-in chains alone: set-up has to create the chain and both jumps.
const std::string kNoManagedChain = "-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-P OUTPUT ACCEPT\\n";

// Each test puts a script in `tools`, starts the service on it, and compares the recorded tool
// runs and the log with exact lists. No real firewall takes part, so a listing stays as written
// whatever the service runs: an inserted jump does not show up in the next one.
class ChainSetup : public ::testing::Test {
 protected:
  // The log lines after the banner, without their date and time.
  std::vector<std::string> logged(const RunningService& service) {
    std::vector<std::string> out;
    auto all = service.logLines();
    // The banner is four lines, and the date and time with the space after them take 20
    // characters. Shorter lines are kept whole, since substr(20) throws when the string is shorter
    // than that.
    for (size_t i = 4; i < all.size(); ++i) out.push_back(all[i].size() >= 20 ? all[i].substr(20) : all[i]);
    return out;
  }
  std::string tool() const { return tools.path() + "/iptables"; }
  ToolDir tools;
};

TEST_F(ChainSetup, ExistingChainCostsOneListingAndTheVersionIsRemembered) {
  tools.writeFake(fakeHost(kHooked));
  RunningService service(tools);
  auto first = service.get("/flushchain");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"success\":\"flushed\"}\n");
  EXPECT_EQ(first.header("content-type"), "application/json");
  // The flush is the last two runs: it tries to create the chain, and when the tool answers that
  // the chain exists, empties it with "-F". The exit status 1 of that "-N" is therefore no
  // failure, and the request still answers 200.
  EXPECT_EQ(tools.calls(), (Calls{"--version", "-t filter -S --wait",
                                  "-t filter -N ZOVAZODUROV --wait",
                                  "-t filter -F ZOVAZODUROV --wait"}));
  EXPECT_EQ(logged(service), (Calls{"processing flushChain", "ZOVAZODUROV chain flushed."}));

  // The same service again: the listing is read for each request, but the version is not asked for
  // a second time.
  tools.clearCalls();
  EXPECT_EQ(service.get("/flushchain").status, 200);
  EXPECT_EQ(tools.calls(), (Calls{"-t filter -S --wait", "-t filter -N ZOVAZODUROV --wait",
                                  "-t filter -F ZOVAZODUROV --wait"}));

  // A replaced tool is a new tool: its version is read again.
  tools.writeFake(fakeHost(kHooked));
  // Clearing the record makes front() the first run of the next request, not one left from the
  // last.
  tools.clearCalls();
  EXPECT_EQ(service.get("/flushchain").status, 200);
  EXPECT_EQ(tools.calls().front(), "--version");

  // So is one rewritten in place (same file, new contents and time).
  struct stat before;
  ASSERT_EQ(::stat(tool().c_str(), &before), 0);
  std::string script = readFile(tool());
  // The marker comes from fakeHost's default version string. Without it find() would give npos,
  // and replace() would throw.
  script.replace(script.find("(fake)"), 6, "(rewritten in place)");
  // File times advance in coarse steps, so a rewrite right after the last one could carry the same
  // time. The pause keeps the two apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    // Truncating without replacing keeps the inode, which the check below confirms; otherwise this
    // would repeat the replaced-tool case. The descriptor has to be closed before the next
    // request, because running a file that is open for writing can fail with "text file busy".
    int fd = ::open(tool().c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, script.data(), script.size()), static_cast<ssize_t>(script.size()));
    ::close(fd);
  }
  struct stat after;
  ASSERT_EQ(::stat(tool().c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  tools.clearCalls();
  EXPECT_EQ(service.get("/flushchain").status, 200);
  EXPECT_EQ(tools.calls().front(), "--version");
}

TEST_F(ChainSetup, MissingChainIsCreatedAndHookedAtTheTop) {
  // This "-N" case comes before fakeHost's own and succeeds each time, as on a host without the
  // chain.
  tools.writeFake(fakeHost(kNoManagedChain, "  *\" -N \"*) exit 0;;\n"));
  RunningService service(tools);
  EXPECT_EQ(service.get("/flushchain").status, 200);
  // The first "-N" and the two inserts are the set-up; the last "-N" is the flush's own. As this
  // fake lets it succeed too, the chain counts as new and no "-F" follows. Position 1 puts each
  // jump above whatever rules are there.
  EXPECT_EQ(tools.calls(), (Calls{"--version", "-t filter -S --wait",
                                  "-t filter -N ZOVAZODUROV --wait",
                                  "-t filter -I INPUT 1 -j ZOVAZODUROV --wait",
                                  "-t filter -I FORWARD 1 -j ZOVAZODUROV --wait",
                                  "-t filter -N ZOVAZODUROV --wait"}));
  EXPECT_EQ(logged(service),
            (Calls{"processing flushChain", "IPTABLES doesn't contain ZOVAZODUROV. Creating now...",
                   "ZOVAZODUROV chain flushed."}));
}

TEST_F(ChainSetup, NamesAreComparedExactly) {
  // The chain and its jump are listed in lower case only, and chain names are case-sensitive. The
  // listing also has no OUTPUT policy, which set-up does not ask for: the flush still answers 200.
  tools.writeFake(fakeHost(
      "-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N zovazodurov\\n-A INPUT -j zovazodurov\\n",
      "  *\" -N \"*) exit 0;;\n"));
  RunningService service(tools);
  EXPECT_EQ(service.get("/flushchain").status, 200);
  auto calls = tools.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[2], "-t filter -N ZOVAZODUROV --wait");
}

TEST_F(ChainSetup, UnhookedChainIsHookedAgainWithoutFlushingIt) {
  tools.writeFake(fakeHost(
      "-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N ZOVAZODUROV\\n-A FORWARD -j ZOVAZODUROV\\n"
      "-A ZOVAZODUROV -s 9.9.9.9/32 -j REJECT\\n"));
  RunningService service(tools);
  EXPECT_EQ(service.get("/addip/1.2.3.4").status, 200);
  EXPECT_EQ(tools.calls(), (Calls{"--version", "-t filter -S --wait",
                                  "-t filter -I INPUT 1 -j ZOVAZODUROV --wait",
                                  "-t filter -C ZOVAZODUROV -s 1.2.3.4 -d 0/0 -j REJECT --wait",
                                  "-t filter -A ZOVAZODUROV -s 1.2.3.4 -d 0/0 -j REJECT --wait"}));
  EXPECT_EQ(logged(service)[2], "ZOVAZODUROV is not hooked into INPUT. Hooking it now...");
}

// Rules another program put above the jumps (Docker's daemon puts its own
// first in FORWARD whenever it starts): a change puts the jumps back on top
// first, in one iptables-restore run that deletes and inserts at once.
TEST_F(ChainSetup, AJumpBelowOtherRulesGoesBackToTheTopInOneRun) {
  struct Case {
    const char* name;
    std::string builtins;  // the built-in chains' rules in the listing
    Calls setUp;           // the runs between the listing and the add's
    // Empty when no restore is to run.
    std::string moved;     // what iptables-restore is given
    Calls log;             // the set-up's log lines
  };
  const std::string docker = "-A FORWARD -j DOCKER-USER\\n-A FORWARD -j DOCKER-FORWARD\\n";
  // The bare "-D FORWARD -j" names only the unconditional jump, so the copy limited to eth0 is
  // neither counted as the jump nor deleted. A missing jump is inserted by a run of its own before
  // the restore, which then moves only the jumps that are in the wrong place.
  const Case cases[] = {
      {"FORWARD", "-A INPUT -j ZOVAZODUROV\\n" + docker + "-A FORWARD -j ZOVAZODUROV\\n", {"restore --noflush --wait"},
       "*filter\n-D FORWARD -j ZOVAZODUROV\n-I FORWARD 1 -j ZOVAZODUROV\nCOMMIT\n",
       {"ZOVAZODUROV is not the first rule of FORWARD. Moving it to the top..."}},
      {"both, and a copy that is not a jump", "-A INPUT -i lo -j ACCEPT\\n-A INPUT -j ZOVAZODUROV\\n" + docker +
       "-A FORWARD -i eth0 -j ZOVAZODUROV\\n-A FORWARD -j ZOVAZODUROV\\n", {"restore --noflush --wait"},
       "*filter\n-D INPUT -j ZOVAZODUROV\n-I INPUT 1 -j ZOVAZODUROV\n-D FORWARD -j ZOVAZODUROV\n"
       "-I FORWARD 1 -j ZOVAZODUROV\nCOMMIT\n",
       {"ZOVAZODUROV is not the first rule of INPUT. Moving it to the top...",
        "ZOVAZODUROV is not the first rule of FORWARD. Moving it to the top..."}},
      {"INPUT missing", docker + "-A FORWARD -j ZOVAZODUROV\\n",
       {"-t filter -I INPUT 1 -j ZOVAZODUROV --wait", "restore --noflush --wait"},
       "*filter\n-D FORWARD -j ZOVAZODUROV\n-I FORWARD 1 -j ZOVAZODUROV\nCOMMIT\n",
       {"ZOVAZODUROV is not hooked into INPUT. Hooking it now...",
        "ZOVAZODUROV is not the first rule of FORWARD. Moving it to the top..."}},
      // First, with another copy further down: nothing to do.
      {"first", "-A INPUT -j ZOVAZODUROV\\n-A FORWARD -j ZOVAZODUROV\\n" + docker + "-A FORWARD -j ZOVAZODUROV\\n",
       {}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tools.writeFake(fakeHost("-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-P OUTPUT ACCEPT\\n-N DOCKER-USER\\n-N ZOVAZODUROV\\n" +
                             c.builtins + "-A DOCKER-USER -j RETURN\\n-A ZOVAZODUROV -s 9.9.9.9/32 -j REJECT\\n"));
    // The fake restore writes to the same record as the fake iptables, under the word "restore",
    // so the order of runs across both tools can be checked. Its input goes to "restored", which
    // is removed before each case: the "first" case would otherwise read the text of the case
    // before it.
    writeFile(tools.path() + "/iptables-restore",
              "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\necho \"restore $*\" >> \"$(dirname \"$0\")/calls\"\ncat > \"$(dirname \"$0\")/restored\"\n", 0755);
    ::unlink((tools.path() + "/restored").c_str());
    tools.clearCalls();
    // A new service for each case, so each one reads the version again and has a log of its own.
    RunningService service(tools);
    EXPECT_EQ(service.get("/addip/1.2.3.4").status, 200);
    Calls expected{"--version", "-t filter -S --wait"};
    // For "INPUT missing" this gives six runs: version, listing, insert into INPUT, restore, "-C"
    // and "-A". For "first" it gives four, with nothing between the listing and the "-C".
    expected.insert(expected.end(), c.setUp.begin(), c.setUp.end());
    expected.push_back("-t filter -C ZOVAZODUROV -s 1.2.3.4 -d 0/0 -j REJECT --wait");
    expected.push_back("-t filter -A ZOVAZODUROV -s 1.2.3.4 -d 0/0 -j REJECT --wait");
    EXPECT_EQ(tools.calls(), expected);
    EXPECT_EQ(readFile(tools.path() + "/restored"), c.moved);
    Calls log = logged(service);
    // This has to stop the test, since begin() + 2 below would pass the end of a shorter log.
    ASSERT_GE(log.size(), 2u);
    Calls setUpLog(log.begin() + 2, log.end());  // after "processing" and "valid"
    EXPECT_EQ(setUpLog, c.log) << service.log();
  }
  // A move that fails fails the change, with the tool's words.
  tools.writeFake(fakeHost("-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N ZOVAZODUROV\\n-A INPUT -j ZOVAZODUROV\\n" + docker +
                           "-A FORWARD -j ZOVAZODUROV\\n"));
  // INPUT's jump is already first, so the move concerns FORWARD alone and the message names only
  // that chain.
  writeFile(tools.path() + "/iptables-restore", "#!/bin/sh\necho 'line 2 failed' >&2; exit 1\n", 0755);
  RunningService service(tools);
  auto answer = service.get("/addip/1.2.3.4");
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "{\"error\":\"error initializing iptables\"}\n\n");
  EXPECT_NE(service.log().find("failed to initialize IPTables: failed to move ZOVAZODUROV chain to the top of FORWARD "
                               "chain: running [" + tools.path() + "/iptables-restore --noflush --wait]: exit status 1: "
                               "line 2 failed"),
            std::string::npos)
      << service.log();
}

// Between changes the service looks at the jumps itself, at most once per
// interval and not before its first change; a failed move is logged once.
TEST_F(ChainSetup, BetweenChangesTheJumpsAreKeptFirst) {
  const std::string head = "-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N ZOVAZODUROV\\n-A INPUT -j ZOVAZODUROV\\n";
  tools.writeFake(fakeHost(head + "-A FORWARD -j ZOVAZODUROV\\n"));
  // This restore records its run and then fails, so the jump stays where it was and each later
  // look finds the same work to do.
  writeFile(tools.path() + "/iptables-restore",
            "#!/bin/sh\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\necho \"restore $*\" >> \"$(dirname \"$0\")/calls\"\necho 'no such rule' >&2; exit 1\n", 0755);
  RunningService service(tools);
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(tools.calls().empty()) << "runs before the first change";
  // This first change starts the looks. The jump is still first in the listing here, so the add
  // needs no move and succeeds although the restore would fail.
  EXPECT_EQ(service.get("/addip/1.2.3.4").status, 200);
  // Docker's daemon starts again: its jumps come first.
  tools.writeFake(fakeHost(head + "-A FORWARD -j DOCKER-USER\\n-A FORWARD -j ZOVAZODUROV\\n"));
  tools.clearCalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(16500));
  Calls calls = tools.calls();
  // The tool was replaced: its version is read once.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "--version"), 1);
  // Without the version run, each look should leave exactly two entries, its listing and its
  // failed restore: three looks make six calls.
  calls.erase(std::remove(calls.begin(), calls.end(), "--version"), calls.end());
  const auto listings = std::count(calls.begin(), calls.end(), "-t filter -S --wait");
  EXPECT_GE(listings, 2);
  EXPECT_LE(listings, 3);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "restore --noflush --wait"), listings);
  EXPECT_EQ(calls.size(), 2u * listings) << "nothing else is run";
  const std::string log = service.log();
  const std::string failure = "failed to keep ZOVAZODUROV first in INPUT and FORWARD: failed to move ZOVAZODUROV "
                              "chain to the top of FORWARD chain: running [" + tools.path() +
                              "/iptables-restore --noflush --wait]: exit status 1: no such rule";
  EXPECT_NE(log.find(failure), std::string::npos) << log;
  // The first and the last match are the same one, although the move failed two or three times in
  // this span.
  EXPECT_EQ(log.find(failure), log.rfind(failure)) << "logged once";

  // A jump an operator took out is not put back between changes: only
  // listings, until the next change hooks the chain again.
  tools.writeFake(fakeHost("-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N ZOVAZODUROV\\n-A INPUT -j ZOVAZODUROV\\n"));
  tools.clearCalls();
  std::this_thread::sleep_for(std::chrono::milliseconds(11000));
  calls = tools.calls();
  calls.erase(std::remove(calls.begin(), calls.end(), "--version"), calls.end());
  // With no runs at all, the count below would compare zero with zero and pass.
  EXPECT_FALSE(calls.empty());
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "-t filter -S --wait"), static_cast<long>(calls.size())) << calls.size();
}

TEST_F(ChainSetup, PreambleFailures) {
  struct Case {
    std::string name, fake;
    int status;
    std::string body;
    std::string logEntry;  // with its line ends: the joined form keeps the
                           // tool's own, so an empty line follows it
  };
  const std::string t = tool();
  // With both chains absent the message names INPUT, which is checked first. "create fails" exits
  // with 2, unlike the 1 of a chain that exists. "hook fails" needs its "-N" to succeed, or the
  // insert would never be reached. The last two scripts ignore their arguments, as the request
  // ends at "--version".
  const Case cases[] = {
      {"no FORWARD", fakeHost("-P INPUT ACCEPT\\n-P OUTPUT ACCEPT\\n"), 500,
       "{\"error\":\"error initializing iptables\"}\n\n",
       "failed to initialize IPTables: iptables does not contain expected FORWARD chain\n"},
      {"neither", fakeHost("-P OUTPUT ACCEPT\\n"), 500,
       "{\"error\":\"error initializing iptables\"}\n\n",
       "failed to initialize IPTables: iptables does not contain expected INPUT chain\n"},
      {"listing fails",
       fakeHost("", "  \"-t filter -S --wait\") echo 'no table' >&2; exit 4;;\n"), 500,
       "{\"error\":\"error initializing iptables\"}\n\n",
       "failed to initialize IPTables: failed to read iptables: running [" + t +
           " -t filter -S --wait]: exit status 4: no table\n\n"},
      {"create fails", fakeHost(kNoManagedChain, "  *\" -N \"*) echo nope >&2; exit 2;;\n"), 500,
       "{\"error\":\"error initializing iptables\"}\n\n",
       "failed to initialize IPTables: failed to clear ZOVAZODUROV chain: running [" + t +
           " -t filter -N ZOVAZODUROV --wait]: exit status 2: nope\n\n"},
      {"hook fails",
       fakeHost(kNoManagedChain, "  *\" -N \"*) exit 0;;\n  *\"-I INPUT\"*) echo no >&2; exit 1;;\n"),
       500, "{\"error\":\"error initializing iptables\"}\n\n",
       "failed to initialize IPTables: failed to add ZOVAZODUROV chain to INPUT chain: running [" +
           t + " -t filter -I INPUT 1 -j ZOVAZODUROV --wait]: exit status 1: no\n\n"},
      {"version fails", "echo boom >&2; exit 3\n", 500, "{\"error\":\"error with iptables\"}\n\n",
       "could not get iptables version: running [" + t + " --version]: exit status 3: boom\n"},
      {"no version", "echo 'iptables 1.8'\n", 500, "{\"error\":\"error with iptables\"}\n\n",
       "failed to extract iptables version from [iptables 1.8\n]: no iptables version found in "
       "string: iptables 1.8\n"},
  };
  for (const Case& c : cases) {
    tools.writeFake(c.fake);
    RunningService service(tools);
    auto answer = service.get("/flushchain");
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.body, c.body) << c.name;
    // Errors go out as plain text although the body looks like JSON; a success is sent as
    // application/json.
    EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(logged(service).at(0), "processing flushChain") << c.name;
    // The space in front ties the match to the start of the message, right after the date and
    // time.
    EXPECT_NE(service.log().find(" " + c.logEntry), std::string::npos)
        << c.name << "\n" << service.log();
    // The service goes on: the next request is served (and fails the same way).
    EXPECT_EQ(service.get("/flushchain").status, c.status) << c.name;
  }
}

TEST_F(ChainSetup, MissingToolAnswers500AndRunsNothing) {
  TempDir empty;
  ToolDir unused;  // records nothing: it is not on the path
  unused.writeFake(kHealthyFakeHost);
  int port = nextPort();
  TempDir logDir;
  // The service is started directly with an empty directory as its tool path, so the lookup of
  // iptables itself fails, before any version can be read.
  Service service({"-port", std::to_string(port), "-log", logDir.file("z.log")}, empty.path());
  ASSERT_TRUE(service.waitListening(port));
  for (std::string target : {"/flushchain", "/addip/1.2.3.4", "/removeip/1.2.3.4"}) {
    auto answer = httpGet(port, target);
    EXPECT_EQ(answer.status, 500) << target;
    EXPECT_EQ(answer.body, "{\"error\":\"error with iptables\"}\n\n") << target;
  }
  auto log = readFile(logDir.file("z.log"));
  EXPECT_NE(log.find(" exec: \"iptables\": executable file not found in $PATH\n"),
            std::string::npos);
  EXPECT_TRUE(unused.calls().empty());
}

TEST_F(ChainSetup, FlushFailureAnswers400WithTheToolsWordsInTheLog) {
  // Only the "-F" run fails, so set-up passes and the flush gets its own answer, 400, where a
  // failed set-up gives 500.
  tools.writeFake(fakeHost(kHooked, "  *\" -F \"*) printf 'flush refused\\n' >&2; exit 1;;\n"));
  RunningService service(tools);
  auto answer = service.get("/flushchain");
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, "{\"error\":\"error flushing chain\"}\n\n");
  EXPECT_EQ(logged(service).back(),
            "Flushing ZOVAZODUROV chain failed. running [" + tool() +
                " -t filter -F ZOVAZODUROV --wait]: exit status 1: flush refused");
}

TEST_F(ChainSetup, OldToolsGetNoWaitOption) {
  tools.writeFake(fakeHost(kHooked, "", "iptables v1.4.19"));
  RunningService service(tools);
  EXPECT_EQ(service.get("/flushchain").status, 200);
  // The same runs as for a newer tool, each without "--wait", which this version does not know.
  // The service has to take the lock itself instead.
  EXPECT_EQ(tools.calls(), (Calls{"--version", "-t filter -S", "-t filter -N ZOVAZODUROV",
                                  "-t filter -F ZOVAZODUROV"}));
  // Each run held the xtables lock file (this namespace's own /run).
  struct stat st;
  ASSERT_EQ(::stat("/var/run/xtables.lock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Both jumps come before the first address rule, so the service knows all it needs by then. The
// "exec" makes the sleep the tool's own process, so that ending the tool ends the sleep as well.
// The add's "-A" matches no case, and a case without a match exits with 0.
TEST_F(ChainSetup, TheListingIsReadOnlyAsFarAsNeeded) {
  // After the built-in chains' rules the tool stalls, as it would while
  // printing thousands of address rules: the service must not wait for it.
  tools.writeFake(
      "case \"$*\" in\n"
      "  --version) echo 'iptables v1.8.9';;\n"
      "  \"-t filter -S --wait\") printf -- '-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N ZOVAZODUROV\\n"
      "-A INPUT -j ZOVAZODUROV\\n-A FORWARD -j ZOVAZODUROV\\n-A ZOVAZODUROV -s 1.1.1.1/32 -j DROP\\n'; "
      "exec sleep 3600;;\n"
      "  *\" -C \"*) exit 1;;\n"
      "esac\n");
  RunningService service(tools);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(service.get("/addip/1.2.3.4").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // not the 30 s kill
  EXPECT_EQ(service.log().find("timed out"), std::string::npos);
}

TEST_F(ChainSetup, OldToolsWaitForTheLockFileThenGiveUp) {
  tools.writeFake(fakeHost(kHooked, "", "iptables v1.4.19"));
  RunningService service(tools);
  EXPECT_EQ(service.get("/flushchain").status, 200);  // creates the lock file

  // Opened without O_CREAT, so the flush above must have made the file.
  int held = ::open("/var/run/xtables.lock", O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The lock is let go after 1.5 s, well inside the 10 s the service waits. Until the join below
  // only EXPECT may be used: an ASSERT that returned early would destroy a joinable thread, and
  // that ends the whole program.
  std::thread release([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::flock(held, LOCK_UN);
  });
  tools.clearCalls();
  EXPECT_EQ(service.get("/flushchain").status, 200);  // waited, then ran
  release.join();
  // Listing, "-N" and "-F"; the version is remembered from the first flush.
  EXPECT_EQ(tools.calls().size(), 3u);

  // This has to come after the join, or the thread's late unlock could release this lock too.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);  // now held for good
  tools.clearCalls();
  auto answer = service.get("/flushchain");
  // A lock that stays taken gets 503 and its own message, unlike the other set-up failures with
  // their 500. The lock is asked for before the listing, so no tool has run. This request takes
  // the full 10 s.
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "{\"error\":\"xtables lock held by another process\"}\n\n");
  EXPECT_TRUE(tools.calls().empty());
  EXPECT_NE(service.log().find("failed to initialize IPTables: failed to read iptables: waiting "
                               "for /var/run/xtables.lock: xtables lock held by another process "
                               "after 10s"),
            std::string::npos)
      << service.log();
  ::close(held);
}

}  // namespace
