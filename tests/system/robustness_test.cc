// What a root daemon on a public address must survive: hostile and slow
// clients, many connections, load, and descriptor or process leaks.
#include <atomic>
#include <functional>
#include <filesystem>
#include <regex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/system/harness.h"

namespace {

using Clock = std::chrono::steady_clock;

// The doubled backslashes leave \n as two characters for the fake tool's printf to expand, so the
// text can sit inside single quotes in the script. It lists a filter table where the chain exists
// and both INPUT and FORWARD already jump to it.
const std::string kListing =
    "-P INPUT ACCEPT\\n-P FORWARD ACCEPT\\n-N ZOVAZODUROV\\n-A INPUT -j ZOVAZODUROV\\n"
    "-A FORWARD -j ZOVAZODUROV\\n";

// Waits until the peer closes fd; returns how long that took, or limit.
Clock::duration untilClosed(int fd, Clock::duration limit,
                            const std::function<void()>& tick = {}) {
  auto start = Clock::now();
  while (Clock::now() - start < limit) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout lets tick run about ten times a second on a silent socket. The limit is
    // checked only between polls, so the wait can overrun it slightly.
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      // Data is read and thrown away, so a pending answer does not count as a close. Zero is an
      // orderly close and a negative value an error such as a reset; both end the wait.
      if (::recv(fd, buf, sizeof buf, 0) <= 0) return Clock::now() - start;
    }
    if (tick) tick();
  }
  return limit;
}

// Counts the entries of the process's fd directory in /proc, one per open descriptor. The process
// must still exist and be readable from here, or directory_iterator throws.
size_t openDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++n;
  return n;
}

// The descriptor count once connection threads have finished closing their
// sockets: the same over a quarter of a second (or whatever it is after 10 s).
size_t settledDescriptors(pid_t pid) {
  size_t last = openDescriptors(pid);
  for (int i = 0, same = 0; i < 200 && same < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size_t now = openDescriptors(pid);
    // A change sets the run back to zero: after a first count of 12, six readings of 11 end the
    // loop, one for the change and five that agree.
    same = now == last ? same + 1 : 0;
    last = now;
  }
  return last;
}

// Children of pid that have ended but were not reaped.
int zombieChildren(pid_t pid) {
  int zombies = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string stat = readFile(e.path().string() + "/stat");
    // The command name stands in parentheses and may itself hold spaces or ')', so fields are
    // counted from the last one. In "42 (a) b) Z 7 1" the state is two characters past it and the
    // parent pid four, where atoi reads 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    int parent = std::atoi(stat.c_str() + close + 4);
    if (parent == pid && state == 'Z') ++zombies;
  }
  return zombies;
}

TEST(Hygiene, TheToolSeesOnlyTheStandardDescriptors) {
  ToolDir tools;
  TempDir out;
  // The exec replaces the fake's shell with the lister, which then reports the descriptors the
  // tool was given. Only standard output differs, because the script redirects it to the file.
  tools.writeFake("case \"$*\" in\n"
                  "  --version) echo 'iptables v1.8.9';;\n"
                  "  \"-t filter -S --wait\") printf -- '" + kListing + "';;\n"
                  "  *\" -C \"*) exec " FD_LISTER " > " + out.file("fds") + ";;\n"
                  "esac\n");
  RunningService service(tools);
  // A second, idle client keeps a socket open while the tool runs.
  int idle = connectLoopback(service.port);
  ASSERT_GE(idle, 0);
  EXPECT_EQ(service.get("/addip/1.2.3.4").status, 200);
  ::close(idle);
  auto fds = lines(readFile(out.file("fds")));
  // Fatal on a mismatch because the lines are indexed below. A listening or client socket
  // inherited by the tool would show up as a fourth line.
  ASSERT_EQ(fds.size(), 3u) << readFile(out.file("fds"));
  EXPECT_EQ(fds[0], "0 /dev/null");
  EXPECT_EQ(fds[1], "1 " + out.file("fds"));
  // The number after "pipe:" differs from run to run, so only the prefix is compared.
  EXPECT_EQ(fds[2].rfind("2 pipe:", 0), 0u) << fds[2];
}

TEST(Hygiene, AThousandRequestsLeaveNoZombieAndNoDescriptor) {
  ToolDir tools;
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools);
  // One request comes before the baseline, so that descriptors the service opens on first use and
  // keeps are in both counts.
  EXPECT_EQ(service.get("/flushchain").status, 200);
  size_t before = settledDescriptors(service.service.pid());
  std::atomic<int> unanswered{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 125; ++i) {
        std::string target = i % 3 == 0   ? "/addip/10.0." + std::to_string(c) + "." + std::to_string(i)
                             : i % 3 == 1 ? "/removeip/10.0.0." + std::to_string(i)
                                          : "/addip/nope";
        if (service.get(target).status == 0) ++unanswered;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered, 0);
  // An answer can arrive before the service has closed its end of the connection, so a count taken
  // at once could be too high.
  EXPECT_EQ(settledDescriptors(service.service.pid()), before);
  EXPECT_EQ(zombieChildren(service.service.pid()), 0);
}

TEST(Hygiene, AClientThatLeavesMidRequestDisturbsNothing) {
  ToolDir tools;
  TempDir out;
  // The -C query exits 1, which reports the rule as missing and leads to the -A call. That call
  // sleeps for half a second, long enough for the client to leave while it runs.
  tools.writeFake("case \"$*\" in\n"
                  "  --version) echo 'iptables v1.8.9';;\n"
                  "  \"-t filter -S --wait\") printf -- '" + kListing + "';;\n"
                  "  *\" -C \"*) exit 1;;\n"
                  "  *\" -A \"*) sleep 0.5; echo appended > " + out.file("appended") + ";;\n"
                  "esac\n");
  RunningService service(tools);
  for (int i = 0; i < 3; ++i) {
    int fd = connectLoopback(service.port);
    std::string request = "GET /addip/1.2.3.4 HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Lingering with a zero timeout makes close send a reset instead of an orderly end of stream.
    linger reset{1, 0};  // leave with a reset, the rudest way
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
  // Polls for up to 10 s, since the append finishes after its client has gone. The script
  // truncates the file on each write, so several appends still leave a single line.
  for (int i = 0; i < 200 && readFile(out.file("appended")).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(readFile(out.file("appended")), "appended\n");
  EXPECT_EQ(service.service.waitExit(std::chrono::milliseconds(1)), -1000);  // still running
  EXPECT_EQ(service.get("/addip/abc").status, 400);
}

TEST(SlowClients, AreDroppedWithinTheirTimeLimits) {
  ToolDir tools;
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools);
  // All four connections are timed from this one point and their limits run side by side, so the
  // test takes about 30 s and not the sum of the limits.
  const auto start = Clock::now();

  // One byte every two seconds never completes a header: dropped once the
  // request time limit (10 s) has passed.
  int slow = connectLoopback(service.port);
  // The closing blank line is left out on purpose. The 35 bytes alone would take over a minute at
  // this pace, well past the limit.
  std::string request = "GET /flushchain HTTP/1.1\r\nHost: x\r\n";
  // A whole head, then its body a byte every two seconds: dropped once the
  // body time limit (20 s after the head) has passed.
  int slowBody = connectLoopback(service.port);
  std::string head = "GET /addip/abc HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n";
  ::send(slowBody, head.data(), head.size(), MSG_NOSIGNAL);
  size_t sent = 0;
  // Dated back beyond the two-second gap so that the first call of drip sends at once.
  auto lastSend = Clock::now() - std::chrono::seconds(5);
  auto drip = [&] {
    if (Clock::now() - lastSend < std::chrono::seconds(2)) return;
    // MSG_NOSIGNAL matters because drip keeps writing to this socket after the service has dropped
    // it, while slowBody is being waited for; a SIGPIPE would end the test program.
    if (sent < request.size()) ::send(slow, request.data() + sent++, 1, MSG_NOSIGNAL);
    ::send(slowBody, "b", 1, MSG_NOSIGNAL);
    lastSend = Clock::now();
  };
  // A connection that never says anything: dropped after the idle limit (30 s).
  int silent = connectLoopback(service.port);
  // A keep-alive connection that goes quiet after one request: the same.
  int quiet = connectLoopback(service.port);
  std::string one = "GET /addip/abc HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(quiet, one.data(), one.size(), MSG_NOSIGNAL);

  untilClosed(slow, std::chrono::seconds(25), drip);
  auto slowTook = Clock::now() - start;
  EXPECT_GE(slowTook, std::chrono::seconds(9));
  EXPECT_LE(slowTook, std::chrono::seconds(14));
  // The drip must go on here, or the connection would fall silent and no longer test a body that
  // is slow but still arriving.
  untilClosed(slowBody, std::chrono::seconds(25), drip);
  auto slowBodyTook = Clock::now() - start;
  EXPECT_GE(slowBodyTook, std::chrono::seconds(19));
  EXPECT_LE(slowBodyTook, std::chrono::seconds(24));
  untilClosed(silent, std::chrono::seconds(45));
  auto silentTook = Clock::now() - start;
  EXPECT_GE(silentTook, std::chrono::seconds(29));
  EXPECT_LE(silentTook, std::chrono::seconds(35));
  // This connection went quiet at about the time silent was opened, so its limit should expire at
  // nearly the same moment and little waiting is left. Its unread answer is drained first.
  EXPECT_LE(untilClosed(quiet, std::chrono::seconds(10)), std::chrono::seconds(5));
  for (int fd : {slow, slowBody, silent, quiet}) ::close(fd);
  EXPECT_EQ(service.get("/addip/abc").status, 400);
}

TEST(ManyConnections, IdleOnesMakeRoomForANewRequest) {
  ToolDir tools;
  tools.writeFake(kHealthyFakeHost);
  RunningService service(tools);
  std::vector<int> idle;
  for (int i = 0; i < 2000; ++i) {
    int fd = connectLoopback(service.port);
    if (fd >= 0) idle.push_back(fd);
  }
  // Failed connects were skipped above and surface here. The test process itself needs a
  // descriptor limit above 2000 to get this far.
  EXPECT_EQ(idle.size(), 2000u);
  auto started = Clock::now();
  auto answer = service.get("/addip/abc");
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_EQ(answer.status, 400);
  std::printf("answered with 2000 idle connections open in %lld ms\n",
              static_cast<long long>(took.count()));
  for (int fd : idle) ::close(fd);
}

TEST(LogUnderLoad, EveryLineIsWholeAndEveryRequestIsAnswered) {
  ToolDir tools;
  ToolDir::linkRealTool(tools);
  resetFirewall();
  RunningService service(tools);
  constexpr int kClients = 64, kPerClient = 157;  // 10,048 requests
  std::atomic<int> unanswered{0}, reachedHandler{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < kPerClient; ++i) {
        std::string address = "10." + std::to_string(c) + ".0." + std::to_string(i % 8);
        std::string target;
        switch (i % 6) {
          case 0: target = "/addip/" + address; break;
          case 1: target = "/removeip/" + address; break;
          case 2: target = "/addip/not-an-address"; break;
          case 3: target = "/removeip/1.2.3"; break;
          // Of the requests in this branch, i = 4, 52, 100 and 148 flush the chain, so each client
          // does so four times amid the adds and removes of the others.
          case 4: target = i % 48 == 4 ? "/flushchain" : "/addip/" + address; break;
          default: target = "/no/such/path"; break;
        }
        int status = service.get(target).status;
        if (status == 0) ++unanswered;
        // Only the unknown path is left out; malformed addresses count too. Each client adds 157 -
        // 26 = 131, which makes 8384 in total.
        if (i % 6 != 5) ++reachedHandler;
      }
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(unanswered, 0);

  // Each line must match as a whole, so a torn entry fails. The empty last alternative admits the
  // blank line of the banner, and \S+ admits addresses that were rejected.
  const std::regex entry(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"
      R"((\*\* .*|processing (addIPAddress|removeIPAddress) \S+|processing flushChain|)"
      R"(\S+ is (a valid ip address|not a valid ipv4 address)|ZOVAZODUROV chain flushed\.|)"
      R"(IPTABLES doesn't contain ZOVAZODUROV\. Creating now\.\.\.|)$)");
  int processing = 0;
  for (const std::string& line : service.logLines()) {
    EXPECT_TRUE(std::regex_match(line, entry)) << line;
    if (line.find(" processing ") != std::string::npos) ++processing;
  }
  // The pattern cannot notice an entry that is missing or written twice; comparing the counts
  // does.
  EXPECT_EQ(processing, reachedHandler.load());
}

TEST(LeastPrivilege, AddsAndRemovesWithOnlyTheNetworkCapabilities) {
  ToolDir tools;
  ToolDir::linkRealTool(tools);
  resetFirewall();
  int port = nextPort();
  // The ambient set is what carries capabilities through exec for a user other than root, and a
  // capability can be ambient only if it is also inheritable. Everything after "--" is the command
  // that setpriv runs.
  Service service({"--reuid=65534", "--regid=65534", "--clear-groups",
                   "--inh-caps=-all,+net_admin,+net_raw", "--ambient-caps=-all,+net_admin,+net_raw",
                   "--bounding-set=-all,+net_admin,+net_raw", "--", ZARUVUDU_BINARY, "-log", "-",
                   "-port", std::to_string(port)},
                  tools.path(), "/usr/bin/setpriv");
  ASSERT_TRUE(service.waitListening(port)) << service.stderrText();
  EXPECT_EQ(httpGet(port, "/addip/203.0.113.7").status, 200) << service.stderrText();
  // Listing a chain prints its -N line before its rules, so two lines mean one rule and one line
  // means an empty chain.
  EXPECT_EQ(lines(iptables({"-w", "-S", "ZOVAZODUROV"})).size(), 2u);
  EXPECT_EQ(httpGet(port, "/removeip/203.0.113.7").status, 200) << service.stderrText();
  EXPECT_EQ(lines(iptables({"-w", "-S", "ZOVAZODUROV"})).size(), 1u);
  EXPECT_EQ(httpGet(port, "/flushchain").status, 200) << service.stderrText();
}

}  // namespace
