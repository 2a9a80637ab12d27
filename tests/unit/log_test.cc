#include "util/log.h"

#include <cstdlib>
#include <sstream>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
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
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"a\nb\rc", "a\\x0ab\\x0dc"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"a\\x0a", "a\\x5cx0a"},
      {"\x7f", "\\x7f"},
      // Kept: UTF-8 text that no tool takes for a line end.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      // C1 controls (U+0085 is NEL), line and paragraph separators.
      {"a\xc2\x85" "b", "a\\xc2\\x85b"},
      {"\xc2\x80\xc2\x9f", "\\xc2\\x80\\xc2\\x9f"},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9"},
      // Not UTF-8: stray bytes, overlong forms, surrogates, cut sequences.
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\x8a", "\\xc0\\x8a"},
      {"\xe0\x80\x8a", "\\xe0\\x80\\x8a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xe2\x80", "\\xe2\\x80"},
      {"\xe2\x80" "a", "\\xe2\\x80a"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(logger::printable(c.text), c.want) << c.text;
}

TEST(LogShown, LongTextsAreCutAndTheirLengthSaid) {
  EXPECT_EQ(logger::shown(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(logger::shown(std::string(100000, 'a')), std::string(64, 'a') + "...(100000 bytes)");
  // Escaping applies to what is shown; the length is of the text itself.
  EXPECT_EQ(logger::shown(std::string(65, '\n')),
            [] {
              std::string s;
              for (int i = 0; i < 64; ++i) s += "\\x0a";
              return s;
            }() + "...(65 bytes)");
}

TEST(LogLoss, ALostEntryIsCountedAndReportedWhenWritingWorksAgain) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int previous = logger::setDestination(full);
  for (int i = 0; i < 3; ++i) logger::joined({"lost", std::to_string(i)});
  EXPECT_EQ(logger::lostEntries(), 3u);

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  logger::setDestination(fds[1]);
  logger::joined({"kept"});
  logger::setDestination(previous);
  ::close(fds[1]);
  ::close(full);
  char buf[4096];
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_GT(n, 0);
  const std::string got(buf, static_cast<size_t>(n));
  EXPECT_EQ(got.substr(20), "3 log entries lost\n" + got.substr(0, 20) + "kept\n");
  EXPECT_EQ(logger::lostEntries(), 0u);
}


// A file size limit cuts a write short, as a full disk does.
TEST(LogLoss, AnEntryCutShortIsEndedInTheSameFileOpenedAgainButNotInAFreshOne) {
  char path[] = "/tmp/log-cut-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string fresh = std::string(path) + ".fresh";
  auto readAll = [](const std::string& name) {
    std::string text(4096, '\0');
    int in = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    text.resize(in < 0 ? 0 : static_cast<size_t>(std::max<ssize_t>(0, ::read(in, text.data(), text.size()))));
    if (in >= 0) ::close(in);
    return text;
  };
  // An entry of 20 bytes of time and 40 more, cut 10 bytes past the time.
  auto cutShort = [&] {
    auto previousSignal = std::signal(SIGXFSZ, SIG_IGN);
    rlimit was{};
    ::getrlimit(RLIMIT_FSIZE, &was);
    rlimit small = was;
    small.rlim_cur = readAll(path).size() + 30;
    ::setrlimit(RLIMIT_FSIZE, &small);
    logger::joined({std::string(39, 'a')});
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, previousSignal);
  };
  int previous = logger::setDestination(fd);
  cutShort();
  // The same file opened again: the cut entry is ended first.
  ::close(logger::setDestination(::open(path, O_WRONLY | O_APPEND | O_CLOEXEC)));
  logger::joined({"next"});
  // "<time>aaaaaaaaaa\n<time>1 log entries lost\n<time>next\n"
  std::string text = readAll(path);
  ASSERT_EQ(text.size(), 30u + 1 + 39 + 25) << text;
  EXPECT_EQ(text.substr(20, 11), std::string(10, 'a') + "\n") << text;
  EXPECT_EQ(text.substr(51, 19), "1 log entries lost\n") << text;
  EXPECT_EQ(text.substr(90), "next\n") << text;
  // Cut again, then a fresh file: it starts with the next entry.
  cutShort();
  ::close(logger::setDestination(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
  logger::joined({"first"});
  ::close(logger::setDestination(previous));
  EXPECT_EQ(readAll(path).size(), 95u + 30) << "cut short again";
  text = readAll(fresh);
  ASSERT_EQ(text.size(), 39u + 26) << text;
  EXPECT_EQ(text.substr(20, 19), "1 log entries lost\n") << text;
  EXPECT_EQ(text.substr(59), "first\n") << text;
  ::unlink(path);
  ::unlink(fresh.c_str());
}

}  // namespace
