// Clients that try to make the service hold memory, slots, work or log
// space without bound, and the HTTP details such clients lean on.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A connection the test keeps open.
class Client {
 public:
  explicit Client(int port) : fd_(connectLoopback(port)) {}
  // With a receive buffer this small (set before connecting, so that the
  // window offered stays small): a client that reads nothing fills it fast.
  Client(int port, int receiveBytes) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr = loopbackAddress(port);
    if (fd_ >= 0 && (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes) != 0 ||
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  bool ok() const { return fd_ >= 0; }
  // False once the service has closed the connection (or it would block long).
  bool send(std::string_view bytes) {
    size_t sent = 0;
    auto deadline = Clock::now() + seconds(5);
    while (sent < bytes.size() && Clock::now() < deadline) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN) return false;
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
    return sent == bytes.size();
  }
  // Sends what the connection takes now, never waiting; false when it took
  // nothing.
  bool sendWhatFits(std::string_view bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    return sent > 0;
  }
  // Everything read until the peer closes, or the time is up.
  std::string read(milliseconds limit) {
    std::string got;
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  bool closed() const { return closed_; }

 private:
  int fd_;
  bool closed_ = false;
};

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM").
long statusKiB(pid_t pid, const std::string& field) {
  for (const std::string& line : lines(readFile("/proc/" + std::to_string(pid) + "/status")))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

void raiseOwnDescriptorLimit() {
  rlimit limit;
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Sanitizer builds of the service use far more memory of their own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasured = false;
#else
constexpr bool kMemoryIsMeasured = true;
#endif

class Hostile : public ::testing::Test {
 protected:
  Hostile() { tools.writeFake(kHealthyFakeHost); }
  ToolDir tools;
};

TEST_F(Hostile, HeadAndFramingCountTogetherAgainstOneLimit) {
  RunningService service(tools);
  const long idle = statusKiB(service.service.pid(), "VmRSS");
  std::string fields;
  while (fields.size() < 9 * 1024) fields += "X-A: b\r\n";
  struct Case {
    const char* name;
    std::string head, endless;  // sent once, then the second part again and again
    const char* want;
  };
  const Case cases[] = {
      {"fields sent in pieces", "GET /flushchain HTTP/1.1\r\nHost: x\r\n", "X-A: b\r\n", "HTTP/1.1 431 "},
      {"one endless chunk extension",
       "GET /flushchain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=", "aaaaaaaa",
       "HTTP/1.1 431 "},
      {"many chunks with extensions",
       "GET /flushchain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "1;e=aaaaaa\r\nx\r\n",
       "HTTP/1.1 431 "},
      {"endless trailers",
       "GET /flushchain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n", "X-T: b\r\n",
       "HTTP/1.1 431 "},
      {"endless body", "POST /flushchain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "400\r\n" + std::string(1024, 'z') + "\r\n", "HTTP/1.1 413 "},
  };
  for (const Case& c : cases) {
    tools.clearCalls();
    Client client(service.port);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.send(c.head)) << c.name;
    // Up to 64 MiB, in pieces: the service must refuse long before.
    size_t sent = 0;
    while (sent < 64u << 20 && client.send(c.endless)) {
      sent += c.endless.size();
      if (sent % 8192 < c.endless.size()) std::this_thread::sleep_for(milliseconds(1));
    }
    std::string got = client.read(seconds(5));
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.name << ": " << got.substr(0, 60);
    EXPECT_TRUE(client.closed()) << c.name;
    EXPECT_LT(sent, 1u << 20) << c.name;
    EXPECT_TRUE(tools.calls().empty()) << c.name;
  }
  const long peak = statusKiB(service.service.pid(), "VmHWM");
  std::printf("resident memory: %ld KiB idle, peak %ld KiB after the attacks\n", idle, peak);
  if (kMemoryIsMeasured) {
    EXPECT_LT(peak - idle, 16 * 1024);
  }
  EXPECT_EQ(service.get("/addip/abc").status, 400);
}

TEST_F(Hostile, HttpDetails) {
  RunningService service(tools);
  struct Case {
    const char* name;
    std::string request;
    std::string wantStart;   // the answer starts so
    std::string wantWhole;   // when set, the whole exchange
    bool closes;
  };
  const std::string head404 =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\n";
  const Case cases[] = {
      {"HEAD gets headers only", "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\nGET /addip/abc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       head404, "", true},
      {"gzip coding", "POST /flushchain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       "HTTP/1.1 501 ", "", true},
      {"two codings", "POST /flushchain HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 ", "", true},
      {"no Host", "GET /flushchain HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", "", true},
      {"two Hosts", "GET /flushchain HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", "", true},
      {"HTTP/1.0 needs no Host", "GET /flushchain HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", "", true},
      {"405 says what is allowed", "POST /flushchain HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 ", "", true},
      {"Expect for a body too large", "POST /flushchain HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 413 ", "", true},
      {"unknown expectation", "GET /flushchain HTTP/1.1\r\nHost: x\r\nExpect: coffee\r\n\r\n",
       "HTTP/1.1 417 ", "", true},
      {"two Authorization headers",
       "GET /blocked HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a\r\nAuthorization: Bearer b\r\n\r\n",
       "HTTP/1.1 400 ", "", true},
      {"HEAD of the listing",
       "HEAD /blocked HTTP/1.1\r\nHost: x\r\n\r\nGET /addip/abc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 ", "", true},
  };
  for (const Case& c : cases) {
    Client client(service.port);
    ASSERT_TRUE(client.send(c.request));
    std::string got = client.read(seconds(3));
    EXPECT_EQ(got.rfind(c.wantStart, 0), 0u) << c.name << ":\n" << got;
    EXPECT_EQ(client.closed(), c.closes) << c.name;
    if (std::string(c.name).rfind("HEAD ", 0) == 0) {
      // Its Content-Length is the body's that a GET would get; no body
      // follows, so the next answer starts right after the head.
      EXPECT_NE(got.find(c.name == std::string("HEAD of the listing") ? "Content-Length: 15\r\n" : "Content-Length: 19\r\n"),
                std::string::npos)
          << got;
      size_t end = got.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_EQ(got.compare(end + 4, 9, "HTTP/1.1 "), 0) << got;
    }
    if (std::string(c.name) == "405 says what is allowed") {
      EXPECT_NE(got.find("\r\nAllow: GET\r\n"), std::string::npos) << got;
    }
  }

  // Expect: 100-continue for a body that will be read: 100 first, then the
  // answer once the body has come.
  Client client(service.port);
  ASSERT_TRUE(client.send("GET /addip/abc HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                          "Content-Length: 5\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(client.read(milliseconds(500)), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("hello"));
  EXPECT_EQ(client.read(seconds(3)).rfind("HTTP/1.1 400 ", 0), 0u);
}

TEST_F(Hostile, TricklingClientsCannotHoldEverySlot) {
  raiseOwnDescriptorLimit();
  // 1,100 connections, more than the service has slots, each with a
  // request under way and the rest to come a byte at a time: most of a
  // head, or a whole head and two bytes of its body; or each with many
  // requests pipelined whose answers it never reads.
  std::string pipelined;
  for (int i = 0; i < 20000; ++i) pipelined += "GET /addip/abc HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string partial, drip;
    bool readsNothing = false;
  };
  const Case cases[] = {
      {"heads", "GET /flushchain HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(7000, 'p'), "p"},
      {"bodies", "GET /flushchain HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nbb", "b"},
      {"requests, reading no answer", pipelined, "", true},
  };
  for (const Case& c : cases) {
    RunningService service(tools);
    const long idle = statusKiB(service.service.pid(), "VmRSS");
    std::vector<std::unique_ptr<Client>> attackers;
    for (int i = 0; i < 1100; ++i) {
      auto client = c.readsNothing ? std::make_unique<Client>(service.port, 4096)
                                   : std::make_unique<Client>(service.port);
      if (client->ok() && (c.readsNothing ? client->sendWhatFits(c.partial) : client->send(c.partial)))
        attackers.push_back(std::move(client));
    }
    EXPECT_GE(attackers.size(), 1000u) << c.name;
    for (int round = 0; round < 3; ++round) {
      if (!c.drip.empty())
        for (auto& client : attackers) client->send(c.drip);
      auto started = Clock::now();
      auto answer = service.get("/addip/abc");
      auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
      EXPECT_EQ(answer.status, 400) << c.name;
      std::printf("new client answered in %lld ms with %zu connections trickling %s\n",
                  static_cast<long long>(took.count()), attackers.size(), c.name);
    }
    const long peak = statusKiB(service.service.pid(), "VmHWM");
    std::printf("resident memory: %ld KiB idle, peak %ld KiB with the connections trickling %s\n", idle, peak,
                c.name);
    if (kMemoryIsMeasured) {
      EXPECT_LT(peak - idle, 128 * 1024) << c.name;
    }
  }
}

// Clients in the middle of sending bulk bodies as large as the routes
// take: the bodies held at once are bounded together; the clients past the
// bound wait a little, then are told to come back; everyone else is served.
TEST_F(Hostile, BulkBodiesTogetherHoldBoundedMemory) {
  RunningService service(tools);
  const long idle = statusKiB(service.service.pid(), "VmRSS");
  constexpr size_t kMiB = 1024 * 1024;
  constexpr int kSenders = 16;
  const std::string head = "POST /addip HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(48 * kMiB) + "\r\n\r\n";
  const std::string most(47 * kMiB, '#');  // a body of comments, all but its last MiB
  std::vector<std::unique_ptr<Client>> senders;
  std::vector<std::thread> sending;
  const auto started = Clock::now();
  for (int i = 0; i < kSenders; ++i) senders.push_back(std::make_unique<Client>(service.port));
  for (int i = 0; i < kSenders; ++i)
    sending.emplace_back([&, i] {
      if (senders[i]->send(head)) senders[i]->send(most);
    });
  // While they send, and once they are stuck, other clients are served.
  long long slowest = 0;
  for (int i = 0; i < 8; ++i) {
    auto asked = Clock::now();
    EXPECT_EQ(service.get("/addip/abc").status, 400);
    slowest = std::max<long long>(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - asked).count());
    std::this_thread::sleep_for(milliseconds(250));
  }
  for (auto& t : sending) t.join();
  // Past the wait for room (5 s) and the answer: each sender has been
  // refused, or is in the middle of its body.
  std::this_thread::sleep_until(started + seconds(8));
  const long peak = statusKiB(service.service.pid(), "VmHWM");
  std::vector<bool> admitted(kSenders, false);
  int inside = 0, refused = 0;
  for (int i = 0; i < kSenders; ++i) {
    std::string got = senders[i]->read(milliseconds(300));
    if (got.empty() && !senders[i]->closed()) {
      admitted[i] = true;
      ++inside;
      continue;
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 503 ", 0), 0u) << got.substr(0, 80);
    EXPECT_NE(got.find("\r\nRetry-After: 10\r\n"), std::string::npos) << got.substr(0, 200);
    refused += got.rfind("HTTP/1.1 503 ", 0) == 0;
  }
  std::printf("%d bulk bodies of 48 MiB sent at once: %d let in (47 MiB each sent), %d answered 503; resident "
              "memory %ld KiB idle, peak %ld KiB; other clients answered in at most %lld ms\n",
              kSenders, inside, refused, idle, peak, slowest);
  EXPECT_GE(inside, 1);
  EXPECT_EQ(inside + refused, kSenders);
  if (kMemoryIsMeasured) {
    EXPECT_LT(peak - idle, 256 * 1024);
    EXPECT_LT(slowest, 2000);
  }
  // The bodies that were let in end well, and what they held is free again.
  for (int i = 0; i < kSenders; ++i) {
    if (!admitted[i]) continue;
    EXPECT_TRUE(senders[i]->send(std::string(kMiB - 1, '#') + "\n"));
    EXPECT_EQ(parseHttpAnswer(senders[i]->read(seconds(10))).status, 200);
  }
  senders.clear();
  EXPECT_EQ(service.post("/addip", "# nothing\n").status, 200);
}

// Chunked bulk bodies, as many as the bound lets in at once, each running
// past the routes' limit in its last chunk: refused 413 as that chunk's
// size line arrives, each having held no more than the limit.
TEST_F(Hostile, ChunkedBulkBodiesPastTheLimitHoldNoMoreThanIt) {
  RunningService service(tools);
  const long idle = statusKiB(service.service.pid(), "VmRSS");
  constexpr size_t kMiB = 1024 * 1024;
  std::string chunk = "100000\r\n";
  for (size_t i = 0; i < kMiB / 1024; ++i) chunk += std::string(1023, '#') + "\n";
  chunk += "\r\n";
  constexpr int kSenders = 4;  // 4 x 48 MiB: the bound
  std::vector<std::string> answers(kSenders);
  std::vector<std::thread> sending;
  for (int i = 0; i < kSenders; ++i)
    sending.emplace_back([&, i] {
      Client client(service.port);
      if (!client.send("POST /addip HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
      for (int k = 0; k < 49 && client.send(chunk); ++k) {
      }
      answers[i] = client.read(seconds(5));
    });
  for (auto& t : sending) t.join();
  for (const std::string& got : answers) EXPECT_EQ(got.rfind("HTTP/1.1 413 ", 0), 0u) << got.substr(0, 80);
  const long peak = statusKiB(service.service.pid(), "VmHWM");
  std::printf("%d chunked bulk bodies of 49 MiB at once: resident memory %ld KiB idle, peak %ld KiB\n", kSenders,
              idle, peak);
  if (kMemoryIsMeasured) {
    EXPECT_LT(peak - idle, 200 * 1024);
  }
}

TEST_F(Hostile, AClientThatNeverReadsGetsLittleWorkDone) {
  RunningService service(tools);
  Client client(service.port);
  std::string burst;
  for (int i = 0; i < 30000; ++i) burst += "GET /addip/1.2.3.4 HTTP/1.1\r\nHost: x\r\n\r\n";
  client.send(burst);  // may stop early: the service stops reading
  std::this_thread::sleep_for(seconds(3));
  size_t runs = tools.calls().size();
  std::printf("30000 pipelined adds, never read: %zu tool runs\n", runs);
  EXPECT_LT(runs, 30000u / 4);
  EXPECT_EQ(service.get("/addip/abc").status, 400);
}

TEST_F(Hostile, AddressTextsInTheLogAreEscapedAndCut) {
  RunningService service(tools);
  struct Case {
    std::string path, logged;
  };
  const Case cases[] = {
      {"/addip/a%C2%85b", "processing addIPAddress a\\xc2\\x85b"},
      {"/addip/a%E2%80%A8b", "processing addIPAddress a\\xe2\\x80\\xa8b"},
      {"/addip/a%C2%9Bb", "processing addIPAddress a\\xc2\\x9bb"},
      {"/addip/a%FFb", "processing addIPAddress a\\xffb"},
      {"/addip/" + std::string(6000, '7'), "processing addIPAddress " + std::string(64, '7') + "...(6000 bytes)"},
  };
  for (const Case& c : cases) {
    size_t before = service.log().size();
    EXPECT_EQ(service.get(c.path).status, 400) << c.path.substr(0, 40);
    std::string added = service.log().substr(before);
    EXPECT_NE(added.find(c.logged + "\n"), std::string::npos) << added;
    // Nothing but ASCII lines of log entries.
    for (unsigned char ch : added) EXPECT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << added;
    EXPECT_LT(added.size(), 2 * (20 + 30 + 64 + 20)) << added;
  }
}

TEST_F(Hostile, AFullDiskLosesEntriesButNeverGluesThem) {
  TempDir mountPoint;
  ASSERT_EQ(::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=8k"), 0);
  const std::string logPath = mountPoint.file("service.log");
  int port = nextPort();
  Service service({"-port", std::to_string(port), "-log", logPath}, tools.path());
  ASSERT_TRUE(service.waitListening(port));
  // The log has one page of the two; a filler takes the other.
  writeFile(mountPoint.file("filler"), std::string(4096, 'f'));
  for (int i = 0; i < 100 && std::filesystem::file_size(logPath) < 4096; ++i)
    EXPECT_EQ(httpGet(port, "/addip/" + std::string(40, 'x')).status, 400);
  ASSERT_EQ(std::filesystem::file_size(logPath), 4096u);
  EXPECT_EQ(httpGet(port, "/addip/lost").status, 400);  // answered though not logged
  EXPECT_NE(service.stderrText().find("writing the log failed (No space left on device)"),
            std::string::npos);

  std::filesystem::remove(mountPoint.file("filler"));
  EXPECT_EQ(httpGet(port, "/addip/kept").status, 400);
  const std::vector<std::string> logged = lines(readFile(logPath));
  ASSERT_GE(logged.size(), 3u);
  EXPECT_TRUE(logged[logged.size() - 3].find(" log entries lost") != std::string::npos)
      << logged[logged.size() - 3];
  EXPECT_EQ(logged[logged.size() - 2].substr(20), "processing addIPAddress kept");
  // The entry that met the full disk is cut short, and ended: every line
  // is one entry or the start of one, never two.
  int cut = 0;
  for (const std::string& line : logged) {
    if (!isLogEntry(line)) ++cut;
    EXPECT_EQ(line.find("/", 20), std::string::npos) << "two entries on one line: " << line;
  }
  EXPECT_LE(cut, 1);
  service.stop();
  ::umount(mountPoint.path().c_str());
}

TEST_F(Hostile, SignalsReopenTheLogAndStopCleanly) {
  // A slow tool, so that a request is under way when the stop comes.
  tools.writeFake(std::string("case \"$*\" in *\" -C \"*) sleep 1; exit 1;; esac\n") + kHealthyFakeHost);
  TempDir dir;
  int port = nextPort();
  Service service({"-port", std::to_string(port), "-log", dir.file("log")}, tools.path());
  ASSERT_TRUE(service.waitListening(port));

  // logrotate without copytruncate: the file is moved away, then SIGHUP.
  std::filesystem::rename(dir.file("log"), dir.file("log.1"));
  ::kill(service.pid(), SIGHUP);
  for (int i = 0; i < 200 && !std::filesystem::exists(dir.file("log")); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(httpGet(port, "/addip/abc").status, 400);
  EXPECT_EQ(service.waitExit(milliseconds(100)), -1000) << "SIGHUP ended the service";
  std::vector<std::string> fresh = lines(readFile(dir.file("log")));
  ASSERT_GE(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].substr(20), "** Received SIGHUP; log file reopened");
  EXPECT_EQ(fresh[1].substr(20), "processing addIPAddress abc");
  EXPECT_EQ(readFile(dir.file("log.1")).find("Received SIGHUP"), std::string::npos);

  for (int sig : {SIGTERM, SIGINT}) {
    int p = nextPort();
    Service stopping({"-port", std::to_string(p), "-log", dir.file("stop.log")}, tools.path());
    ASSERT_TRUE(stopping.waitListening(p));
    HttpAnswer underWay;
    std::thread client([&] { underWay = httpGet(p, "/addip/1.2.3.4"); });
    std::this_thread::sleep_for(milliseconds(400));
    ::kill(stopping.pid(), sig);
    client.join();
    EXPECT_EQ(underWay.status, 200) << "the request under way is answered";
    EXPECT_EQ(stopping.waitExit(seconds(10)), 0);
    std::string name = sig == SIGTERM ? "SIGTERM" : "SIGINT";
    EXPECT_NE(readFile(dir.file("stop.log"))
                  .find("** Received " + name + "; stopping once the requests under way are answered\n"),
              std::string::npos);
    EXPECT_LT(connectLoopback(p), 0) << "still listening";
  }
}

}  // namespace
