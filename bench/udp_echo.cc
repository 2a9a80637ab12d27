// UDP round trips, for the per-packet cost of a ruleset:
//   bench_udp serve ADDRESS PORT          answers every datagram with itself
//   bench_udp ping ADDRESS PORT COUNT     sends COUNT datagrams one at a time,
//                                         each after the answer to the last;
//                                         prints the median round trip (us)
//                                         and how many went unanswered
// IPv4 only; every wait is bounded (an unanswered datagram counts as lost
// after 200 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

sockaddr_in addressOf(const char* host, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    std::fprintf(stderr, "bench_udp: not an IPv4 address: %s\n", host);
    std::exit(2);
  }
  return a;
}

int serve(const sockaddr_in& at) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bench_udp: bind");
    return 1;
  }
  char buf[2048];
  while (true) {
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

int ping(const sockaddr_in& to, long count) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("bench_udp: connect");
    return 1;
  }
  std::vector<double> us;
  us.reserve(static_cast<size_t>(count));
  long lost = 0;
  char buf[64] = {};
  for (long i = 0; i < count; ++i) {
    std::memcpy(buf, &i, sizeof i);
    auto t0 = std::chrono::steady_clock::now();
    if (send(fd, buf, sizeof buf, 0) < 0) {
      ++lost;
      continue;
    }
    bool answered = false;
    while (!answered) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) break;
      char in[64];
      ssize_t n = recv(fd, in, sizeof in, 0);
      long echoed = -1;
      if (n == sizeof in) std::memcpy(&echoed, in, sizeof echoed);
      answered = echoed == i;  // a late answer to an earlier one is skipped
      if (n < 0) break;
    }
    if (!answered) {
      ++lost;
      continue;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (us.empty()) {
    std::printf("nan %ld\n", lost);
    return 1;
  }
  std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(us.size() / 2), us.end());
  std::printf("%.2f %ld\n", us[us.size() / 2], lost);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(addressOf(argv[2], argv[3]));
  if (argc == 5 && std::string(argv[1]) == "ping") return ping(addressOf(argv[2], argv[3]), std::atol(argv[4]));
  std::fprintf(stderr, "usage: see the top of bench/udp_echo.cc\n");
  return 2;
}
