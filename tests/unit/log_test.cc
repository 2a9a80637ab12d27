#include "util/log.h"

#include <cstdlib>
#include <sstream>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  const std::time_t t = 1797746645;  // 2026/12/20 06:04:05 UTC
};

TEST_F(LogFormat, JoinedAndPlainForms) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {logger::formatJoined(t, {"processing flushChain"}),
       "2026/12/20 06:04:05 processing flushChain\n"},
      {logger::formatPlain(t, {"processing flushChain"}),
       "2026/12/20 06:04:05 processing flushChain\n"},
      {logger::formatJoined(t, {"processing addIPAddress", "1.2.3.4"}),
       "2026/12/20 06:04:05 processing addIPAddress 1.2.3.4\n"},
      // A part that ends with a line end leaves an empty line in the joined form...
      {logger::formatJoined(t, {"failed:", "tool said no\n"}),
       "2026/12/20 06:04:05 failed: tool said no\n\n"},
      // ...but not in the plain form, which puts parts side by side.
      {logger::formatPlain(t, {"Flushing failed. ", "tool said no\n"}),
       "2026/12/20 06:04:05 Flushing failed. tool said no\n"},
      {logger::formatPlain(t, {"** API will listen on port ", "81"}),
       "2026/12/20 06:04:05 ** API will listen on port 81\n"},
      {logger::formatJoined(t, {""}), "2026/12/20 06:04:05 \n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST_F(LogFormat, TimeFieldsAreZeroPadded) {
  EXPECT_EQ(logger::formatJoined(978310861, {"x"}), "2001/01/01 01:01:01 x\n");
}

TEST_F(LogFormat, EachSecondGetsItsOwnTime) {
  // The time text is remembered per second; moving on (or back) must show.
  EXPECT_EQ(logger::formatJoined(t, {"a"}), "2026/12/20 06:04:05 a\n");
  EXPECT_EQ(logger::formatJoined(t + 1, {"b"}), "2026/12/20 06:04:06 b\n");
  EXPECT_EQ(logger::formatJoined(t + 86400, {"c"}), "2026/12/21 06:04:05 c\n");
  EXPECT_EQ(logger::formatJoined(t, {"d"}), "2026/12/20 06:04:05 d\n");
}

TEST(LogConcurrency, ManyThreadsWriteOnlyWholeLines) {
  // A pipe takes a write longer than PIPE_BUF in pieces, between which other
  // writers' bytes can land: only the logger's lock keeps such entries whole.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, n);
  });
  logger::setDestination(fds[1]);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([i] {
      const std::string mine = "thread " + std::to_string(i) + " " + std::string(i * 1500, 'x');
      for (int n = 0; n < kLines; ++n) logger::joined({mine, std::to_string(n)});
    });
  for (auto& th : threads) th.join();
  logger::setDestination(2);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  // Each entry: "YYYY/MM/DD hh:mm:ss thread I <I*1500 x> N".
  auto timeShaped = [](const std::string& line) {
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (line.size() < shape.size()) return false;
    for (size_t k = 0; k < shape.size(); ++k)
      if (shape[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[k])) : line[k] != shape[k])
        return false;
    return true;
  };
  std::vector<int> next(kThreads, 0);
  std::istringstream in(received);
  int lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    ASSERT_TRUE(line.size() > 30 && timeShaped(line)) << line.substr(0, 80);
    ASSERT_EQ(line.compare(20, 7, "thread "), 0) << line.substr(0, 80);
    int i = line[27] - '0';
    ASSERT_TRUE(i >= 0 && i < kThreads && line[28] == ' ') << line.substr(0, 80);
    const std::string rest = line.substr(29);
    const size_t xs = rest.find_first_not_of('x');
    ASSERT_EQ(xs, static_cast<size_t>(i * 1500)) << line.substr(0, 80);
    ASSERT_EQ(rest[xs], ' ') << line.substr(0, 80);
    const std::string number = rest.substr(xs + 1);
    ASSERT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << line.substr(0, 80);
    EXPECT_EQ(std::stoi(number), next[i]++);  // each thread's lines in its order
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

TEST(LogPrintable, EscapesWhatCouldForgeAnEntry) {
  EXPECT_EQ(logger::printable("1.2.3.4"), "1.2.3.4");
  EXPECT_EQ(logger::printable("a\nb\rc"), "a\\x0ab\\x0dc");
  EXPECT_EQ(logger::printable(std::string("a\0b", 3)), "a\\x00b");
  EXPECT_EQ(logger::printable("a\\x0a"), "a\\x5cx0a");
  EXPECT_EQ(logger::printable("\x7f\xff"), "\\x7f\xff");
}

}  // namespace
