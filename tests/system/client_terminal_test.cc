// zaruvuductl on a terminal (tmux): the progress line of a load, its
// summary, and Ctrl-C in the middle of one.
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/client_harness.h"
#include "tests/system/harness.h"

namespace {

using namespace client_tests;
using Clock = std::chrono::steady_clock;

// Drives the client inside a detached tmux session, because its progress line, its question before
// a flush and Ctrl-C need a terminal. A test starts a service, hands client()'s command line to
// start(), then polls the screen with waitFor() until a pattern shows. keys() and screen() act on
// the session start() made last, so start() must come first. Each outcome is checked on the screen
// and again through blocked(), which asks the service itself.
class ClientTerminal : public ::testing::Test {
 protected:
  ClientTerminal() {
    // The table outlives a service, so entries of an earlier test would spoil the counts. The
    // result is ignored: the delete fails when there is no table.
    run({"/usr/sbin/nft", "delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  // Ends sessions still in their final sleep. This body runs before dir is destroyed, so the
  // socket is still there.
  ~ClientTerminal() override { tmux({"kill-server"}); }
  Ran tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/tmux", "-S", dir.file("tmux.socket")});
    return run(args);
  }
  // Starts the command in a detached session of 150 x 12 characters.
  void start(const std::string& command) {
    // A second start() in one test needs a new name, as the first session is still open.
    session = "s" + std::to_string(++sessions);
    // The width keeps the summary on one row; a wrapped one would hold a newline, which the dot in
    // a pattern does not match.
    auto r = tmux({"new-session", "-d", "-s", session, "-x", "150", "-y", "12", command});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", session}).out; }
  Ran keys(const std::string& key, const std::string& more = "") {
    std::vector<std::string> args{"send-keys", "-t", session, key};
    if (!more.empty()) args.push_back(more);
    return tmux(args);
  }
  // Waits (at most `limit`) until the screen matches; the screens seen.
  bool waitFor(const std::regex& pattern, std::chrono::seconds limit, std::string* last) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      *last = screen();
      if (std::regex_search(*last, pattern)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string feed(size_t entries) {
    std::string text;
    // Spreads i over the last three octets, so entries differ up to 2^24 of them: i = 299999 gives
    // 10.4.147.223.
    for (size_t i = 0; i < entries; ++i)
      text += "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255) +
              "\n";
    writeFile(dir.file("feed"), text);
    return dir.file("feed");
  }
  std::string client(const RunningService& service, const std::string& args) {
    // The echo puts the exit status on the screen, and the sleep keeps the session open so that it
    // can still be read.
    return std::string("env ZARUVUDU_CONFIG= ") + ZARUVUDUCTL_BINARY + " --url http://127.0.0.1:" +
           std::to_string(service.port) + " " + args + "; echo rc=$?; sleep 120";
  }
  size_t blocked(const RunningService& service) {
    auto r = ctl({"--url", "http://127.0.0.1:" + std::to_string(service.port), "list", "--json"}, {}, "",
                 std::chrono::seconds(60));
    // Output that does not parse gives a discarded value instead of an exception, and counts as 0.
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    return j.is_discarded() ? 0 : j["blocked"].size();
  }
  TempDir dir;
  ToolDir tools;
  std::string session;
  int sessions = 0;
};

TEST_F(ClientTerminal, ProgressLineThenSummary) {
  RunningService service(tools, {"-backend", "nftables"});
  const std::string path = feed(300000);
  start(client(service, "load --piece-lines 2000 " + path));
  std::string seen;
  EXPECT_TRUE(waitFor(std::regex("sent [0-9]+ entries, [0-9]+/s, [0-9]+%, [0-9.]+ s left"), std::chrono::seconds(60),
                      &seen))
      << seen;
  EXPECT_TRUE(waitFor(std::regex("added 300000 entries from 300000 lines in [0-9.]+ s, [0-9]+/s\nrc=0\n"), std::chrono::seconds(120),
                      &seen))
      << seen;
  // The progress line is gone once the summary is there.
  EXPECT_EQ(seen.find("left"), std::string::npos) << seen;
  // Off a terminal: no progress at all.
  auto quiet = ctl({"--url", "http://127.0.0.1:" + std::to_string(service.port), "unload", path}, {}, "",
                   std::chrono::seconds(120));
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(blocked(service), 0u);
}

TEST_F(ClientTerminal, CtrlCStopsAfterWhatWasAnswered) {
  RunningService service(tools, {"-backend", "nftables"});
  start(client(service, "load --piece-lines 500 " + feed(1000000)));
  std::string seen;
  ASSERT_TRUE(waitFor(std::regex("sent [0-9]+ entries"), std::chrono::seconds(60), &seen)) << seen;
  ASSERT_EQ(keys("C-c").status, 0);
  // 130 is 128 plus 2, the number of SIGINT.
  ASSERT_TRUE(waitFor(std::regex("rc=130"), std::chrono::seconds(60), &seen)) << seen;
  // Holds iterators into seen, so seen must not change until summary[1] has been read.
  std::smatch summary;
  ASSERT_TRUE(std::regex_search(seen, summary, std::regex("added ([0-9]+) entries from [0-9]+ lines in .*; interrupted: "
                                                          "the rest was not sent")))
      << seen;
  const size_t added = std::stoul(summary[1]);
  EXPECT_GT(added, 0u);
  EXPECT_LT(added, 1000000u) << seen;
  // Every entry of the feed is valid and new, so each answered piece adds exactly 500: three
  // pieces make 1500.
  EXPECT_EQ(added % 500, 0u) << "whole pieces only: " << seen;
  // What the summary says was done is exactly what the service holds.
  EXPECT_EQ(blocked(service), added);
}

}  // namespace

namespace {

TEST_F(ClientTerminal, FlushAsksOnATerminal) {
  RunningService service(tools, {"-backend", "nftables"});
  const std::string u = "http://127.0.0.1:" + std::to_string(service.port);
  ASSERT_EQ(ctl({"--url", u, "add", "192.0.2.1"}).status, 0);
  std::string seen;
  start(client(service, "flush"));
  ASSERT_TRUE(waitFor(std::regex("blocked\\? \\[y/N\\]"), std::chrono::seconds(20), &seen)) << seen;
  ASSERT_EQ(keys("n", "Enter").status, 0);
  ASSERT_TRUE(waitFor(std::regex("rc=1"), std::chrono::seconds(20), &seen)) << seen;
  EXPECT_NE(seen.find("nothing done"), std::string::npos) << seen;
  EXPECT_EQ(blocked(service), 1u);
  // The new session has an empty screen, so the next wait cannot match the first question.
  start(client(service, "flush"));
  ASSERT_TRUE(waitFor(std::regex("\\[y/N\\]"), std::chrono::seconds(20), &seen)) << seen;
  ASSERT_EQ(keys("y", "Enter").status, 0);
  ASSERT_TRUE(waitFor(std::regex("flushed\\s+rc=0"), std::chrono::seconds(20), &seen)) << seen;
  EXPECT_EQ(blocked(service), 0u);
}

}  // namespace
