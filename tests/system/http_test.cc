// The HTTP surface against a fake tool: routes, refusals of hostile input,
// and the server's limits.
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/process.h"
#include "tests/system/harness.h"

namespace {

// googletest builds a new fixture for each test, so every test starts with its own tool directory
// holding the healthy fake. The service is started inside the test body, which leaves room to
// rewrite the fake first, as the long listing test does.
class Http : public ::testing::Test {
 protected:
  Http() { tools.writeFake(kHealthyFakeHost); }
  ToolDir tools;
};

TEST_F(Http, RoutesAsClientsSeeThem) {
  RunningService service(tools);
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
    bool reachesTool;
  };
  const std::string notFound = "404 page not found\n";
  // Near misses sit beside the real routes: "/addip/" is 404 while "/addip" is 405, because the
  // bare path exists for another method. Paths with "//" or ".." are redirected to their clean
  // form with the query kept, and the tool must not run for them: only the clean path may act.
  const Case cases[] = {
      {"GET", "/flushchain?x=1", 200, "{\"success\":\"flushed\"}\n", "", true},
      {"GET", "/addip/1.2.3.4", 200, "{\"success\":\"added\"}\n", "", true},
      {"GET", "/removeip/1.2.3.4", 200, "{\"success\":\"removed\"}\n", "", true},
      {"GET", "/flushchain/", 404, notFound, "", false},
      {"GET", "/FLUSHCHAIN", 404, notFound, "", false},
      {"GET", "/addip/", 404, notFound, "", false},
      {"GET", "/addip", 405, "", "", false},  // the bulk route takes POST
      {"GET", "/blocked", 200, "{\"blocked\":[]}\n", "", true},
      {"GET", "/addip/1.2.3.4/5", 404, notFound, "", false},
      {"POST", "/flushchain", 405, "", "", false},
      {"HEAD", "/flushchain", 405, "", "", false},
      {"HEAD", "/addip/1.2.3.4", 405, "", "", false},
      {"HEAD", "/blocked", 200, "", "", true},  // the head of the GET, no body
      {"POST", "/blocked", 405, "", "", false},
      {"GET", "//flushchain", 301, "", "/flushchain", false},
      {"GET", "/addip/../flushchain", 301, "", "/flushchain", false},
      {"GET", "/x/../addip/1.2.3.4?q=1", 301, "", "/addip/1.2.3.4?q=1", false},
      {"GET", "/addip/%zz", 400, "400 Bad Request\n", "", false},
  };
  for (const Case& c : cases) {
    // The record must be emptied for each case, or one case that reaches the tool would make the
    // later ones seem to reach it too.
    tools.clearCalls();
    auto answer = service.get(c.target, c.method);
    std::string where = c.method + " " + c.target;
    EXPECT_EQ(answer.status, c.status) << where;
    EXPECT_EQ(answer.body, c.body) << where;
    EXPECT_EQ(answer.header("location"), c.location) << where;
    EXPECT_EQ(!tools.calls().empty(), c.reachesTool) << where;
    if (c.method == "HEAD" && c.status == 200) {
      EXPECT_EQ(answer.header("content-type"), "application/json") << where;
      EXPECT_EQ(answer.header("content-length"), "15") << where;  // of {"blocked":[]} and its line end
    }
    if (c.status == 405) {
      // Allow lists what the path takes, whatever method was refused: HEAD on /flushchain gets
      // "GET", while POST on /blocked gets "GET, HEAD".
      EXPECT_EQ(answer.header("allow"), c.target == "/blocked" ? "GET, HEAD" : c.target == "/addip" ? "POST" : "GET")
          << where;
    }
    if (c.status == 404) {
      EXPECT_EQ(answer.header("content-type"), "text/plain; charset=utf-8") << where;
      EXPECT_EQ(answer.header("x-content-type-options"), "nosniff") << where;
    }
  }
}

TEST_F(Http, HostileAddressTextsNeverReachTheTool) {
  RunningService service(tools);
  // The texts cover shell syntax, words that read as options, escaped control bytes, an escaped
  // slash, bytes that are not UTF-8, a hexadecimal octet and very long paths. The dated one
  // decodes to a line break followed by what looks like a log entry of its own, which the last
  // check of this test searches for.
  const std::string targets[] = {
      "/addip/1.2.3.4;reboot",       "/addip/$(reboot)",         "/addip/%60id%60",
      "/addip/1.2.3.4%20-j%20ACCEPT", "/addip/-j",                "/addip/--",
      "/removeip/-F",                "/addip/1.2.3.4%00",        "/addip/1.2.3.4%0a",
      "/addip/%0d%0a1.2.3.4",        "/addip/1.2.3.4%2F24",      "/addip/%ff%fe.1.1.1",
      "/addip/1.2.3.4%0a2026/01/01%2000:00:00%20forged", "/addip/0x7f.0.0.1",
      "/addip/" + std::string(6000, '1'), "/addip/" + std::string(100000, '1'),
  };
  for (const std::string& target : targets) {
    auto answer = service.get(target);
    // Which refusal comes back is left open, since some targets fail as addresses and others as
    // paths or by their length. 0 is no HTTP status and covers an exchange that ended without one.
    EXPECT_TRUE(answer.status == 400 || answer.status == 404 || answer.status == 431 ||
                answer.status == 0)
        << target.substr(0, 80) << " -> " << answer.status;
    // A plain bad address must still get its 400 after each hostile one, which shows that the
    // service survived. It is refused before the tool runs, so it doesn't disturb the check on
    // calls below.
    EXPECT_EQ(service.get("/addip/abc").status, 400) << "after " << target.substr(0, 80);
  }
  EXPECT_TRUE(tools.calls().empty());
  // No entry was forged: every line is an entry of the service's own.
  for (const std::string& line : service.logLines())
    EXPECT_TRUE(isLogEntry(line)) << line.substr(0, 120);
  EXPECT_EQ(service.log().find("\n2026/01/01 00:00:00 forged"), std::string::npos);
}

TEST_F(Http, AnswersKeepAliveAndPipelinedRequestsInOrder) {
  RunningService service(tools);
  std::string requests;
  constexpr int kRequests = 1000;
  // Even requests expect 400 and odd ones 404, so an answer that is lost, doubled or swapped with
  // its neighbour breaks the alternation.
  for (int i = 0; i < kRequests; ++i)
    requests += (i % 2 ? "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                       : "GET /addip/abc HTTP/1.1\r\nHost: x\r\n\r\n");
  // The last request asks for the connection to be closed, which gives the exchange an end. Its
  // 200 also differs from both statuses before it.
  requests += "GET /flushchain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got = rawExchange(service.port, requests, std::chrono::seconds(30));
  std::vector<int> statuses;
  // Each status line starts with the nine characters of "HTTP/1.1 ", so the code is read at offset
  // 9, and atoi stops at the space behind it.
  for (size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1))
    statuses.push_back(std::atoi(got.c_str() + at + 9));
  // The size has to be fatal when wrong, because the loop below indexes statuses by request
  // number.
  ASSERT_EQ(statuses.size(), kRequests + 1u);
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(statuses[i], i % 2 ? 404 : 400) << i;
  EXPECT_EQ(statuses.back(), 200);
}

TEST_F(Http, OversizedHeadersAreRefusedAndTheNextClientIsServed) {
  RunningService service(tools);
  // The first request breaks the limit with a single line of 100 KiB. The second uses lines of
  // only 110 bytes, about 19,000 of them, so it can be refused only for their sum or number.
  const std::string cases[] = {
      "GET /flushchain HTTP/1.1\r\nX-Long: " + std::string(100 * 1024, 'a') + "\r\n\r\n",
      [] {
        std::string block = "GET /flushchain HTTP/1.1\r\n";
        while (block.size() < 2 * 1024 * 1024) block += "X-Many: " + std::string(100, 'b') + "\r\n";
        return block + "\r\n";
      }(),
  };
  for (const std::string& request : cases) {
    std::string got = rawExchange(service.port, request);
    // No answer at all is accepted too: a server that closes with input still unread can reset the
    // connection, and the reply may be lost with it. rfind with position 0 tests for a prefix.
    EXPECT_TRUE(got.empty() || got.rfind("HTTP/1.1 431 ", 0) == 0) << got.substr(0, 80);
    EXPECT_EQ(service.get("/addip/abc").status, 400);
  }
}

// A HEAD of a listing long enough to be streamed: the head the GET would
// have, with no body, and the connection kept for the next request.
TEST_F(Http, AHeadOfALongListingIsItsHeadAlone) {
  tools.writeFake(std::string("case \"$*\" in\n"
                              "  \"-t filter -S ZOVAZODUROV --wait\") echo '-N ZOVAZODUROV';"
                              " for i in $(seq 1 2000); do echo \"-A ZOVAZODUROV -s 10.0.$((i / 250)).$((i % 250))/32 -j REJECT\"; done;;\n"
                              "esac\n") +
                  kHealthyFakeHost);
  RunningService service(tools);
  auto listing = service.get("/blocked");
  ASSERT_EQ(listing.status, 200);
  // This is a precondition: with a listing short enough to be sent whole, the HEAD below would not
  // exercise the streamed path.
  ASSERT_EQ(listing.header("transfer-encoding"), "chunked");
  ASSERT_NE(listing.body.find("10.0.7.249"), std::string::npos) << listing.body.substr(0, 200);
  std::string got = rawExchange(service.port,
                                "HEAD /blocked HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /addip/abc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << got;
  const std::string head = got.substr(0, end + 4);
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head;
  // The second answer must start right behind the blank line that ends the head. Any body byte,
  // even the closing zero chunk, would stand there instead of the 13 characters compared.
  EXPECT_EQ(got.compare(end + 4, 13, "HTTP/1.1 400 "), 0) << got.substr(0, 400);
}

// A feed sent as it is produced: chunked, from a pipe (curl -T -), or a
// chunk a line (as a generator gives it to Python's http.client).
TEST_F(Http, ChunkedFeedsAreReadWhateverTheirChunks) {
  RunningService service(tools);
  TempDir dir;
  std::string feed;
  // The line is 47 bytes long, so the feed stops at 1,048,575 lines, one line short of 47 MiB. The
  // address stands inside a comment and must not count as an entry.
  const std::string line = "# 198.51.100.7 was here, and a comment says so\n";
  while (feed.size() + line.size() < 47 * 1024 * 1024) feed += line;
  writeFile(dir.file("feed"), feed);
  RunSpec spec;
  spec.path = "/bin/sh";
  // curl can't know the length of a pipe, so it sends chunks; -T alone would make the request a
  // PUT, hence -X POST. Its limit of 60 seconds is below the 90 of the spec, so curl gives up
  // first and its message reaches the failure text.
  spec.args = {"-c", "cat " + dir.file("feed") + " | /usr/bin/curl -sS --max-time 60 -X POST -T - http://127.0.0.1:" +
                         std::to_string(service.port) + "/addip"};
  spec.timeout = std::chrono::seconds(90);
  auto piped = runProcess(spec);
  ASSERT_TRUE(piped) << piped.error().text;
  EXPECT_EQ(piped->out, "{\"success\":\"added\"}\n") << piped->err;

  std::string chunked =
      "POST /removeip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  char size[16];
  // Chunk sizes are hexadecimal: 47 bytes become "2f". Each chunk then carries exactly one line,
  // and the zero chunk after the loop ends the body.
  std::snprintf(size, sizeof size, "%zx\r\n", line.size());
  for (int i = 0; i < 100000; ++i) chunked += size + line + "\r\n";
  chunked += "0\r\n\r\n";
  auto answer = parseHttpAnswer(rawExchange(service.port, chunked, std::chrono::seconds(60)));
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.body, "{\"success\":\"removed\"}\n");
  EXPECT_NE(service.log().find(" processing removeIPAddresses 0 entries\n"), std::string::npos);
}

TEST_F(Http, ListensOnIPv6TooWhereTheHostHasIt) {
  RunningService service(tools);
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(static_cast<uint16_t>(service.port));
  addr.sin6_addr = in6addr_loopback;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback in this namespace";
  }
  std::string request = "GET /addip/abc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[512];
  // MSG_WAITALL reads until the buffer is full or the peer closes, so a status line split over
  // several packets is still seen whole. The request's "Connection: close" brings that end.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_WAITALL);
  ::close(fd);
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 400");
}

TEST_F(Http, BadRequestsAreAnswered400) {
  RunningService service(tools);
  // The three fail at different stages: the request line, the protocol version, and a header line
  // without a colon.
  for (std::string request : {"NOT HTTP AT ALL\r\n\r\n", "GET /flushchain HTTP/9.9\r\n\r\n",
                              "GET /flushchain HTTP/1.1\r\nBad Header\r\n\r\n"}) {
    std::string got = rawExchange(service.port, request);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << request;
  }
  EXPECT_EQ(service.get("/addip/abc").status, 400);
}

}  // namespace
