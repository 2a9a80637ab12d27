// The shipped logrotate rule against a running service that keeps its log
// open in append mode.
#include <atomic>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/system/harness.h"
#include "host/process.h"

#ifndef LOGROTATE_RULE
#error "LOGROTATE_RULE must name the shipped logrotate file"
#endif

namespace {

// Runs the shipped rule, pointed at `log`.
void rotate(const TempDir& dir, const std::string& log) {
  std::string rule = readFile(LOGROTATE_RULE);
  // 21 is the length of the path being replaced. Should the shipped rule stop naming that path,
  // find returns npos and replace throws, so the test fails instead of rotating some other log.
  rule.replace(rule.find("/var/log/zaruvudu.log"), 21, log);
  writeFile(dir.file("rule"), rule);
  RunSpec spec;
  spec.path = "/usr/sbin/logrotate";
  // -f rotates at once, whatever the rule says about age or size, and -s keeps the state file in
  // the test's directory, away from the system's own.
  spec.args = {"-f", "-s", dir.file("state"), dir.file("rule")};
  auto run = runProcess(spec);
  ASSERT_TRUE(run);
  ASSERT_EQ(run->exitStatus, 0) << run->err;
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void expectWholeLines(const std::string& text) {
  // A writer without append mode would go on at its old offset after the truncation, and the gap
  // before it would read back as zero bytes.
  EXPECT_EQ(text.find('\0'), std::string::npos);  // appends start afresh after truncation
  for (const std::string& line : lines(text)) EXPECT_TRUE(isLogEntry(line)) << line;
}

TEST(LogRotation, CopyTruncateKeepsEveryLineOnOneSideOrTheOther) {
  ToolDir tools;
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools);
  const std::string log = service.logDir.file("service.log");
  // Each request is answered before the next is sent and before rotate runs, so the log is quiet
  // during the copy and exact counts can be demanded.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(service.get("/addip/before" + std::to_string(i)).status, 400);
  rotate(service.logDir, log);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(service.get("/addip/after" + std::to_string(i)).status, 400);

  std::string rotated = readFile(log + ".1"), current = readFile(log);
  expectWholeLines(rotated);
  expectWholeLines(current);
  EXPECT_EQ(count(rotated, " processing addIPAddress before"), 100);
  EXPECT_EQ(count(rotated, "after"), 0);
  EXPECT_EQ(count(current, " processing addIPAddress after"), 100);
  EXPECT_EQ(count(current, "before"), 0);
  // Each refused request leaves two lines, of which the count above matches one: 100 requests make
  // 200 lines.
  EXPECT_EQ(lines(current).size(), 200u);
}

TEST(LogRotation, UnderLoadNoLineIsTorn) {
  ToolDir tools;
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools);
  const std::string log = service.logDir.file("service.log");
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c)
    clients.emplace_back([&] {
      // The flag is read between requests, so a client finishes and counts the one it has begun.
      // Joining all four before the files are read means that sent is final.
      while (!stop) {
        service.get("/addip/x");
        ++sent;
      }
    });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rotate(service.logDir, log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  for (auto& t : clients) t.join();

  std::string both = readFile(log + ".1") + readFile(log);
  expectWholeLines(readFile(log + ".1"));
  expectWholeLines(readFile(log));
  // Lines written between logrotate's copy and its truncation are lost:
  // that is the price of copytruncate, and it is small.
  int kept = count(both, " processing addIPAddress x");
  // Only the upper bound is firm: more lines than requests would mean that some were written
  // twice. The loss depends on timing, so it is printed and not checked.
  EXPECT_LE(kept, sent.load());
  std::printf("rotation under load: %d of %d requests' lines kept\n", kept, sent.load());
}

}  // namespace
