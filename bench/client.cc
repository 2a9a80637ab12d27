// Load and latency client for bench/run.
//
//   client http PORT TEMPLATE COUNT CONCURRENCY [FIRST]
//       GETs TEMPLATE with "{ip}" replaced by a distinct address per request
//       (10.x.y.z from index FIRST on), over one keep-alive connection per
//       client; prints "median_ms p99_ms per_second failures".
//   client tool TOOL add|remove COUNT [FIRST]
//       Runs the bare tool sequence of one add or remove (--version, the
//       table listing, the check, the append or delete) COUNT times in a
//       plain loop; prints "median_ms p99_ms per_second failures".
//   With a file name after the arguments, http and tool also append each
//   latency (ms) to that file, one a line.
//   client exec COUNT FIRST PROGRAM ARGS...
//       Runs PROGRAM COUNT times in a plain loop, "{ip}" in its arguments
//       replaced as for http; prints "median_ms p99_ms per_second failures".
//   client kernel add|remove COUNT FIRST [FILE]
//       The bare kernel path: one netlink batch per address (10.x.y.z from
//       FIRST on) adding it to, or taking it out of, its set of inet
//       zaruvudu (v4s0 to v4s63 by its low 6 bits), as libnftnl and libmnl
//       make it; prints "median_ms p99_ms per_second failures".
//   client stats FILE
//       Prints "median_ms p99_ms 0 0" for the latencies in FILE.
//   client idle PORT COUNT SECONDS
//       Opens COUNT connections, prints "ready", holds them SECONDS, closes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/system/loopback.h"
#include "host/nft_writer.h"
#include "host/process.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string address(long index) {
  return "10." + std::to_string((index >> 16) & 255) + "." + std::to_string((index >> 8) & 255) +
         "." + std::to_string(index & 255);
}

// "{ip}": a distinct address per index; "{net}": a distinct /24 network.
std::string fill(std::string text, long index) {
  size_t at = text.find("{ip}");
  if (at != std::string::npos) text.replace(at, 4, address(index));
  at = text.find("{net}");
  if (at != std::string::npos)
    text.replace(at, 5, "21." + std::to_string((index >> 8) & 255) + "." + std::to_string(index & 255) + ".0");
  return text;
}

// BENCH_HOST (an IPv4 address) instead of loopback.
int connectTo(int port) {
  int fd = -1;
  if (const char* host = std::getenv("BENCH_HOST")) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, host, &to.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      fd = -1;
    }
  } else {
    fd = connectLoopback(port);
  }
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// One request on a keep-alive connection; the status, or 0. With a body,
// a POST of it.
int httpExchange(int fd, const std::string& target, const std::string& body = "") {
  std::string request = body.empty() ? "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n"
                                     : "POST " + target + " HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return 0;
  std::string got;
  char buf[4096];
  while (true) {
    size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t length = 0;
      size_t cl = got.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) length = std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      if (got.size() >= end + 4 + length) return std::atoi(got.c_str() + 9);
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
}

std::string gSamplesFile;

void report(std::vector<double> ms, double seconds, int failures) {
  if (!gSamplesFile.empty()) {
    if (FILE* f = std::fopen(gSamplesFile.c_str(), "a")) {
      for (double v : ms) std::fprintf(f, "%.3f\n", v);
      std::fclose(f);
    }
  }
  std::sort(ms.begin(), ms.end());
  double median = ms.empty() ? 0 : ms[ms.size() / 2];
  double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%.3f %.3f %.1f %d\n", median, p99, ms.size() / seconds, failures);
}

// BENCH_BODY: a body to POST ({b64ip}: the base64 of "/bench/" and the
// address); BENCH_SECONDS: stop then; BENCH_ANSWERED: a file that gets
// each address answered 200, one a line; BENCH_TIMES: a file that gets
// "SECONDS ADDRESS" for each of them (the wall clock at its answer, as
// $EPOCHREALTIME); BENCH_RATE: requests a second at most, all clients
// together (request i is not sent before i / rate seconds).
std::string base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return out;
}

int httpMode(int port, const std::string& templ, long count, int concurrency, long first) {
  std::vector<std::vector<double>> perClient(concurrency);
  std::vector<std::vector<long>> answered(concurrency);
  std::atomic<long> next{0};
  std::atomic<int> failures{0};
  const char* bodyTemplate = std::getenv("BENCH_BODY");
  const char* secondsText = std::getenv("BENCH_SECONDS");
  const char* answeredFile = std::getenv("BENCH_ANSWERED");
  const char* timesFile = std::getenv("BENCH_TIMES");
  const char* rateText = std::getenv("BENCH_RATE");
  const double rate = rateText ? std::atof(rateText) : 0;
  std::vector<std::vector<std::pair<double, long>>> times(concurrency);
  auto start = Clock::now();
  const auto stopAt = secondsText ? start + std::chrono::milliseconds(static_cast<long>(std::atof(secondsText) * 1000))
                                  : Clock::time_point::max();
  std::vector<std::thread> clients;
  for (int c = 0; c < concurrency; ++c)
    clients.emplace_back([&, c] {
      int fd = connectTo(port);
      for (long i; (i = next++) < count && Clock::now() < stopAt;) {
        std::string body;
        if (bodyTemplate) {
          body = bodyTemplate;
          size_t at = body.find("{b64ip}");
          if (at != std::string::npos) body.replace(at, 7, base64("/bench/" + address(first + i)));
        }
        if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(static_cast<long>(i * 1e6 / rate)));
        auto t0 = Clock::now();
        int status = fd < 0 ? 0 : httpExchange(fd, fill(templ, first + i), body);
        if (status == 200) answered[c].push_back(first + i);
        if (status == 200 && timesFile)
          times[c].emplace_back(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(),
                                first + i);
        perClient[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        bool distinct = templ.find("{ip}") != std::string::npos || templ.find("{net}") != std::string::npos;
        if (status != 200 && !(status == 400 && !distinct)) ++failures;
        if (status == 0) {
          ::close(fd);
          fd = connectTo(port);
        }
      }
      if (fd >= 0) ::close(fd);
    });
  for (auto& t : clients) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (answeredFile) {
    if (FILE* f = std::fopen(answeredFile, "a")) {
      for (auto& list : answered)
        for (long i : list) std::fprintf(f, "%s\n", address(i).c_str());
      std::fclose(f);
    }
  }
  if (timesFile) {
    if (FILE* f = std::fopen(timesFile, "a")) {
      for (auto& list : times)
        for (auto& [at, i] : list) std::fprintf(f, "%.6f %s\n", at, address(i).c_str());
      std::fclose(f);
    }
  }
  std::vector<double> all;
  for (auto& v : perClient) all.insert(all.end(), v.begin(), v.end());
  report(all, seconds, failures);
  return 0;
}

int toolMode(const std::string& tool, const std::string& op, long count, long first) {
  std::vector<double> ms;
  int failures = 0;
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    std::vector<std::string> rule{"-s", address(first + i), "-d", "0/0", "-j", "REJECT"};
    auto t0 = Clock::now();
    auto run = [&](std::vector<std::string> args) {
      RunSpec spec;
      spec.path = tool;
      spec.args = std::move(args);
      auto outcome = runProcess(spec);
      return outcome ? outcome->exitStatus : -1;
    };
    auto with = [&](std::vector<std::string> head) {
      head.insert(head.end(), rule.begin(), rule.end());
      head.push_back("--wait");
      return head;
    };
    bool ok = run({"--version"}) == 0 && run({"-t", "filter", "-S", "--wait"}) == 0;
    int present = run(with({"-t", "filter", "-C", "ZOVAZODUROV"}));
    if (op == "add" && present == 1) ok = ok && run(with({"-t", "filter", "-A", "ZOVAZODUROV"})) == 0;
    if (op == "remove" && present == 0) ok = ok && run(with({"-t", "filter", "-D", "ZOVAZODUROV"})) == 0;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!ok) ++failures;
  }
  report(ms, std::chrono::duration<double>(Clock::now() - start).count(), failures);
  return 0;
}

int execMode(long count, long first, const std::vector<std::string>& command) {
  std::vector<double> ms;
  int failures = 0;
  auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    RunSpec spec;
    spec.path = command[0];
    for (size_t k = 1; k < command.size(); ++k) spec.args.push_back(fill(command[k], first + i));
    auto t0 = Clock::now();
    auto outcome = runProcess(spec);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!outcome || outcome->exitStatus != 0) ++failures;
  }
  report(ms, std::chrono::duration<double>(Clock::now() - start).count(), failures);
  return 0;
}

int kernelMode(const std::string& op, long count, long first) {
  NetlinkNftWriter writer;
  std::vector<double> all;
  int failures = 0;
  auto start = Clock::now();
  for (long i = first; i < first + count; ++i) {
    std::string key{static_cast<char>(10), static_cast<char>((i >> 16) & 255), static_cast<char>((i >> 8) & 255),
                    static_cast<char>(i & 255)};
    ElementChange change{op == "add" ? ElementChange::add : ElementChange::remove,
                         "v4s" + std::to_string(i & 63), key, std::nullopt};
    auto t0 = Clock::now();
    if (!writer.apply(1 /* NFPROTO_INET */, "zaruvudu", {change})) ++failures;
    all.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  report(all, std::chrono::duration<double>(Clock::now() - start).count(), failures);
  return 0;
}

int statsMode(const std::string& file) {
  std::vector<double> ms;
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    for (double v; std::fscanf(f, "%lf", &v) == 1;) ms.push_back(v);
    std::fclose(f);
  }
  std::sort(ms.begin(), ms.end());
  double median = ms.empty() ? 0 : ms[ms.size() / 2];
  double p99 = ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("%.3f %.3f 0 0\n", median, p99);
  return 0;
}

int idleMode(int port, long count, int seconds) {
  std::vector<int> fds;
  for (long i = 0; i < count; ++i) {
    int fd = connectTo(port);
    if (fd >= 0) fds.push_back(fd);
  }
  std::printf("ready %zu\n", fds.size());
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  for (int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() >= 5 && a[0] == "http") {
    if (a.size() > 6) gSamplesFile = a[6];
    return httpMode(std::stoi(a[1]), a[2], std::stol(a[3]), std::stoi(a[4]),
                    a.size() > 5 ? std::stol(a[5]) : 0);
  }
  if (a.size() >= 4 && a[0] == "tool") {
    if (a.size() > 5) gSamplesFile = a[5];
    return toolMode(a[1], a[2], std::stol(a[3]), a.size() > 4 ? std::stol(a[4]) : 0);
  }
  if (a.size() >= 4 && a[0] == "exec")
    return execMode(std::stol(a[1]), std::stol(a[2]), std::vector<std::string>(a.begin() + 3, a.end()));
  if (a.size() >= 4 && a[0] == "kernel") {
    if (a.size() > 4) gSamplesFile = a[4];
    return kernelMode(a[1], std::stol(a[2]), std::stol(a[3]));
  }
  if (a.size() == 2 && a[0] == "stats") return statsMode(a[1]);
  if (a.size() == 4 && a[0] == "idle") return idleMode(std::stoi(a[1]), std::stol(a[2]), std::stoi(a[3]));
  std::fprintf(stderr, "usage: see the top of bench/client.cc\n");
  return 2;
}
