// zaruvuductl when the answer is slow, not the service's, or never comes,
// and feeds that would cost the service one request a bad line or never
// end.
#include <atomic>
#include <thread>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/client_harness.h"
#include "tests/system/harness.h"
#include "tests/system/loopback.h"

namespace {

using namespace client_tests;
using json = nlohmann::json;

std::string url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// A web server that is not the service: each request (head and a body of
// Content-Length) gets `answer`, whole, and the connection is closed.
class OtherServer {
 public:
  explicit OtherServer(std::string answer) : answer_(std::move(answer)), port(nextPort()) {
    listener_ = listenLoopback(port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string got;
      char buffer[4096];
      // Bounded: a test's request is small and comes at once.
      for (int i = 0; i < 100; ++i) {
        pollfd c{fd, POLLIN, 0};
        if (::poll(&c, 1, 100) <= 0) break;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
        size_t head = got.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        size_t length = 0;
        if (size_t at = got.find("Content-Length: "); at != std::string::npos && at < head)
          length = std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + length) break;
      }
      ++requests_;
      (void)!::write(fd, answer_.data(), answer_.size());
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  const std::string answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  int listener_ = -1;
  std::thread thread_;

 public:
  const int port;
};

std::string http200(const std::string& type, const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// A 200 that is not the service's JSON is no success (3); an interim
// answer before the service's is read past.
TEST(ClientAnswers, OnlyTheServicesAnswerIsASuccess) {
  TempDir dir;
  writeFile(dir.file("feed"), "192.0.2.1\n192.0.2.2\n");
  OtherServer html(http200("text/html", "<html>welcome</html>\n"));
  for (std::vector<std::string> args : {std::vector<std::string>{"add", "192.0.2.9"},
                                        {"remove", "192.0.2.9"},
                                        {"flush", "--yes"},
                                        {"list"},
                                        {"load", dir.file("feed")},
                                        {"unload", dir.file("feed")}}) {
    args.insert(args.begin(), {"--url", url(html.port)});
    auto got = ctl(args);
    EXPECT_EQ(got.status, 3) << args[2] << ": " << got.out << got.err;
    EXPECT_EQ(got.err.find("cannot reach"), std::string::npos) << args[2] << ": " << got.err;
    EXPECT_NE(got.err.find(args[2] == "list" ? "not the service's listing" : "not the service's: <html>welcome</html>"),
              std::string::npos)
        << got.err;
    EXPECT_EQ(got.out.find("added 192"), std::string::npos) << got.out;
  }
  auto asJson = ctl({"--url", url(html.port), "add", "192.0.2.9", "--json"});
  EXPECT_EQ(json::parse(asJson.out, nullptr, false).value("status", 0), 200) << asJson.out;

  OtherServer interim("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" +
                      http200("application/json", "{\"success\":\"added\"}"));
  auto added = ctl({"--url", url(interim.port), "add", "192.0.2.9"});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "added 192.0.2.9\n");
  auto loaded = ctl({"--url", url(interim.port), "load", dir.file("feed")});
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("added 2 entries"), std::string::npos) << loaded.out;
}

// A fleet's store that took a piece in part (503 with "committed"): those
// entries are counted, and the summary says where to send the file again
// from (a line of the file, comments and blank lines counted).
TEST(ClientAnswers, APieceTakenInPartIsCountedAndSaysWhereToGoOn) {
  TempDir dir;
  writeFile(dir.file("feed"), "# a feed\n192.0.2.1\n\n192.0.2.2\n192.0.2.3\n192.0.2.4\n");
  const std::string body = "{\"error\":\"fleet store unavailable\",\"committed\":2}";
  OtherServer partial("HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
  for (const char* piece : {"100", "2"}) {
    SCOPED_TRACE(std::string("pieces of ") + piece);
    auto loaded = ctl({"--url", url(partial.port), "load", "--piece-lines", piece, dir.file("feed")});
    EXPECT_EQ(loaded.status, 3) << loaded.err;
    EXPECT_NE(loaded.err.find("fleet store unavailable"), std::string::npos) << loaded.err;
    EXPECT_NE(loaded.out.find("added 2 entries from "), std::string::npos) << loaded.out;
    EXPECT_NE(loaded.out.find("the service took the first 2 entries of the last piece (counted), the rest was not sent: "
                              "send the file again from line 5\n"),
              std::string::npos)
        << loaded.out;
    auto j = json::parse(ctl({"--url", url(partial.port), "load", "--piece-lines", piece, dir.file("feed"), "--json"}).out,
                         nullptr, false);
    EXPECT_EQ(j.value("added", 0), 2) << j.dump();
    EXPECT_EQ(j.value("committed", 0), 2) << j.dump();
    EXPECT_EQ(j.value("resume_line", 0), 5) << j.dump();
  }
}

class ClientSlowService : public ::testing::Test {
 protected:
  // The chain's tool takes 3 s to look for a rule, as iptables does with a
  // few hundred thousand of them.
  ClientSlowService() { tools.writeFake(std::string("case \"$*\" in *\" -C \"*) sleep 3;; esac\n") + kHealthyFakeHost); }
  ToolDir tools;
};

// The time for an answer is set by option, environment or settings file;
// an answer that does not come in time is told apart from a service that
// cannot be reached (4, not 3), and the change is made all the same.
TEST_F(ClientSlowService, ARequestTimeoutThatCanBeSet) {
  RunningService service(tools);
  const std::string u = url(service.port);
  TempDir dir;
  writeFile(dir.file("client.conf"), "url = " + u + "\nrequest-timeout = 1\n", 0600);
  struct Case {
    std::vector<std::string> args, env;
  };
  const Case late[] = {
      {{"--url", u, "--request-timeout", "1", "add", "192.0.2.1"}, {}},
      {{"--url", u, "add", "192.0.2.2"}, {"ZARUVUDU_REQUEST_TIMEOUT=1s"}},
      {{"--config", dir.file("client.conf"), "add", "192.0.2.3"}, {}},
  };
  for (const Case& c : late) {
    auto got = ctl(c.args, c.env);
    EXPECT_EQ(got.status, 3) << ::testing::PrintToString(c.args) << ": " << got.err;
    EXPECT_EQ(got.err, "zaruvuductl: " + c.args.back() +
                           ": the service did not answer within 1 s; the change may have been made (--request-timeout)\n");
  }
  auto asJson = ctl({"--url", u, "--request-timeout", "1", "remove", "192.0.2.1", "--json"});
  EXPECT_EQ(asJson.status, 3);
  EXPECT_EQ(json::parse(asJson.out, nullptr, false).value("answered", true), false) << asJson.out;
  // An option wins over the file.
  auto patient = ctl({"--config", dir.file("client.conf"), "--request-timeout", "10", "add", "192.0.2.4"});
  EXPECT_EQ(patient.status, 0) << patient.err;
  auto bad = ctl({"--url", u, "--request-timeout", "soon", "add", "192.0.2.5"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("request timeout soon: not a duration"), std::string::npos) << bad.err;
  // The late ones were made.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const auto calls = tools.calls();
  for (const char* address : {"192.0.2.1", "192.0.2.2", "192.0.2.3"})
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [&](const std::string& call) {
                             return call.find(std::string("-I ZOVAZODUROV -s ") + address) != std::string::npos ||
                                    call.find(std::string("-A ZOVAZODUROV -s ") + address) != std::string::npos;
                           }),
              calls.end())
        << address << ": " << ::testing::PrintToString(calls);
}

class ClientFeedLines : public ::testing::Test {
 protected:
  ClientFeedLines() {
    resetFirewall();
    run({"/usr/sbin/nft", "delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
  }
  size_t bulkRequests(const RunningService& service) const {
    size_t n = 0;
    for (const std::string& line : service.logLines())
      if (line.find("processing addIPAddresses") != std::string::npos &&
          (line.find(" entries") != std::string::npos || line.find("refused:") != std::string::npos))
        ++n;
    return n;
  }
  ToolDir tools;
};

// A feed of many lines the service would refuse costs a request a piece,
// not one a bad line: what is no address is refused here, and what the
// back end takes no part of (IPv6, ranges, timeouts in a chain) once the
// service has said so.
TEST_F(ClientFeedLines, BadLinesCostNoRequestEach) {
  TempDir dir;
  std::string feed;
  for (int i = 0; i < 3000; ++i) feed += "10.0.0." + std::to_string(i % 250) + ":80\n";
  feed += "192.0.2.1\n192.0.2.0/33\n192.0.2.1/24\n192.0.2.2 soon\n192.0.2.3 1h 1h\n";
  writeFile(dir.file("feed"), feed);
  RunningService sets(tools, {"-backend", "nftables"});
  auto load = ctl({"--url", url(sets.port), "load", dir.file("feed"), "--json"});
  EXPECT_EQ(load.status, 1) << load.err;
  auto j = json::parse(load.out, nullptr, false);
  EXPECT_EQ(j.value("added", 0), 1) << load.out;
  ASSERT_EQ(j["refused"].size(), 3004u) << load.out;
  EXPECT_EQ(j["refused"][0].dump(), R"({"entry":"10.0.0.0:80","error":"not a valid address","line":1})");
  EXPECT_EQ(j["refused"][3000].dump(), R"({"entry":"192.0.2.0/33","error":"not a valid range","line":3002})");
  EXPECT_EQ(j["refused"][3001].dump(), R"({"entry":"192.0.2.1/24","error":"range has host bits set","line":3003})");
  EXPECT_EQ(j["refused"][3002].dump(), R"({"entry":"192.0.2.2 soon","error":"invalid timeout","line":3004})");
  EXPECT_EQ(j["refused"][3003].dump(),
            R"({"entry":"192.0.2.3 1h 1h","error":"more than an address and a timeout","line":3005})");
  EXPECT_EQ(bulkRequests(sets), 1u);
  auto unload = ctl({"--url", url(sets.port), "unload", "-"}, {}, "192.0.2.1 1h\n192.0.2.1\n");
  EXPECT_EQ(unload.err, "(standard input):1: more than an address: 192.0.2.1 1h\n");
  EXPECT_EQ(unload.status, 1);
}

TEST_F(ClientFeedLines, WhatAChainTakesNoPartOfIsLearntOnce) {
  TempDir dir;
  std::string feed;
  for (int i = 0; i < 2000; ++i)
    feed += (i % 2 ? "2001:db8::" + std::to_string(i) : "192.0.2." + std::to_string(i % 250)) + "\n";
  feed += "198.51.100.0/24\n198.51.100.1\n";
  writeFile(dir.file("feed"), feed);
  RunningService chain(tools);
  auto load = ctl({"--url", url(chain.port), "load", "--piece-lines", "600", dir.file("feed"), "--json"});
  EXPECT_EQ(load.status, 1) << load.err;
  auto j = json::parse(load.out, nullptr, false);
  EXPECT_EQ(j.value("added", 0), 1001) << load.out;
  ASSERT_EQ(j["refused"].size(), 1001u) << load.out;
  for (const auto& r : j["refused"]) EXPECT_EQ(r.value("error", ""), "only valid ipv4 address supported") << r.dump();
  // One refusal by the service, then a piece each.
  EXPECT_LE(bulkRequests(chain), 6u);
  auto timed = ctl({"--url", url(chain.port), "load", "--timeout", "1h", "-"}, {}, "192.0.2.1\n192.0.2.2\n192.0.2.3\n");
  EXPECT_EQ(timed.status, 1);
  EXPECT_EQ(timed.err, "(standard input):1: timeouts need -backend nftables: 192.0.2.1 1h\n"
                       "(standard input):2: timeouts need -backend nftables: 192.0.2.2 1h\n"
                       "(standard input):3: timeouts need -backend nftables: 192.0.2.3 1h\n");
}

// A line too long is shown by its start; a source that never ends or
// never opens is refused at once.
TEST_F(ClientFeedLines, LongLinesAndSourcesThatNeverEnd) {
  TempDir dir;
  writeFile(dir.file("long"), "192.0.2.1\n" + std::string(300000, 'a') + "\n192.0.2.2\n" + std::string(5000, 'b'));
  RunningService service(tools);
  const std::string u = url(service.port);
  auto load = ctl({"--url", u, "load", dir.file("long")});
  EXPECT_EQ(load.status, 1);
  EXPECT_EQ(load.err, dir.file("long") + ":2: line too long: " + std::string(40, 'a') + "\n" + dir.file("long") +
                          ":4: line too long: " + std::string(40, 'b') + "\n");

  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  TempDir state;
  for (const char* source : {"/dev/zero", "fifo"}) {
    const std::string path = source[0] == '/' ? source : dir.file(source);
    writeFile(dir.file("def"), "source = " + path + "\nperiod = 1h\n", 0600);
    auto feed = ctl({"--url", u, "feed", "--state-dir", state.path(), dir.file("def")}, {}, "", std::chrono::seconds(10));
    EXPECT_EQ(feed.status, 2) << source << ": " << feed.err;
    EXPECT_NE(feed.err.find(path + ": not a regular file"), std::string::npos) << feed.err;
  }
  auto zero = ctl({"--url", u, "load", "/dev/zero"}, {}, "", std::chrono::seconds(10));
  EXPECT_EQ(zero.status, 2) << zero.err;
  EXPECT_EQ(zero.err, "zaruvuductl: /dev/zero: not a file or a pipe (- reads standard input)\n");
  // A FIFO named on purpose waits for its writer, as before.
  auto piped = run({"/bin/sh", "-c",
                    "(sleep 1; echo 192.0.2.7 > " + dir.file("fifo") + ") & exec env ZARUVUDU_CONFIG= " +
                        ZARUVUDUCTL_BINARY + " --url " + u + " load " + dir.file("fifo")});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_NE(piped.out.find("added 1 entries"), std::string::npos) << piped.out;
}

}  // namespace
