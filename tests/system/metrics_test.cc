// /metrics as a real Prometheus scrapes it, and as promtool reads it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/system/harness.h"
#include "host/process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Ran {
  std::string out;
  int status = -1;
};

// argv[0] is the program's path, so argv must not be empty. A program that could not be run yields
// its error text as the output and -1 as the status, which lets callers print out in either case.
// Standard error follows standard output in the same string.
Ran run(const std::vector<std::string>& argv) {
  RunSpec spec;
  spec.path = argv[0];
  spec.args.assign(argv.begin() + 1, argv.end());
  auto r = runProcess(spec);
  if (!r) return {r.error().text, -1};
  return {r->out + r->err, r->exitStatus};
}

const std::string kToken = "metrics-scraper-0123456789abcdef";

// The same token is written twice, after a name in the service's token file and alone in the file
// Prometheus reads, so both sides must take it from kToken.
class Metrics : public ::testing::Test {
 protected:
  Metrics() {
    // A table left by an earlier run would bring its old entries and counts along. The result is
    // ignored because there may be no such table.
    run({"/usr/sbin/nft", "delete", "table", "inet", "zaruvudu"});
    ToolDir::linkRealTool(tools);
    writeFile(dir.file("tokens"), "prometheus " + kToken + "\n", 0600);
    ::chmod(dir.file("tokens").c_str(), 0600);
    writeFile(dir.file("credentials"), kToken + "\n", 0600);
  }
  std::string scrape(int port) {
    // run appends standard error to the output, so -s is needed to keep curl's progress meter out
    // of the scraped text; -S still lets errors through.
    return run({"/usr/bin/curl", "-sS", "--max-time", "10", "-H", "Authorization: Bearer " + kToken,
                "http://127.0.0.1:" + std::to_string(port) + "/metrics"})
        .out;
  }
  ToolDir tools;
  TempDir dir;
};

// One instant value from Prometheus' HTTP API, or -1 when it has none.
double instant(int prometheusPort, const std::string& query) {
  // -G moves the encoded data into the query string, so the braces and quotes of a query survive.
  auto answer = run({"/usr/bin/curl", "-sS", "--max-time", "10", "-G", "--data-urlencode", "query=" + query,
                     "http://127.0.0.1:" + std::to_string(prometheusPort) + "/api/v1/query"});
  // With exceptions off, text that isn't JSON, such as curl's error while Prometheus is still
  // starting, gives a discarded value and thus -1, and the caller can try again.
  auto json = nlohmann::json::parse(answer.out, nullptr, false);
  if (json.is_discarded() || json.value("status", "") != "success") return -1;
  const auto& result = json["data"]["result"];
  if (!result.is_array() || result.empty()) return -1;
  // A sample is a pair of a time and the value as a string, hence index 1 and stod. Only the first
  // series is read.
  return std::stod(result[0]["value"][1].get<std::string>());
}

TEST_F(Metrics, ARealPrometheusScrapesWhatTheServiceDid) {
  RunningService service(tools, {"-backend", "nftables", "-metrics", "-token-file", dir.file("tokens"), "-allow",
                                 "none"});
  int prometheusPort = nextPort();
  // Scraping each second keeps the wait short between a change in the service and its value
  // showing in a query.
  writeFile(dir.file("prometheus.yml"),
            "global:\n  scrape_interval: 1s\n"
            "scrape_configs:\n  - job_name: zaruvudu\n"
            "    authorization:\n      type: Bearer\n      credentials_file: " + dir.file("credentials") + "\n"
            "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(service.port) + "']\n");
  Service prometheus({"--config.file=" + dir.file("prometheus.yml"), "--storage.tsdb.path=" + dir.file("tsdb"),
                      "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort), "--log.level=warn"},
                     "/usr/bin:/bin", "/usr/bin/prometheus");

  // The token goes in by hand here. The plain httpGet below sends none and so provides the 401.
  auto get = [&](const std::string& target) {
    return parseHttpAnswer(rawExchange(service.port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                                         kToken + "\r\nConnection: close\r\n\r\n"))
        .status;
  };
  for (const char* target : {"/addip/198.51.100.1", "/addip/198.51.100.2", "/addip/2001:db8::1", "/addip/127.0.0.2"})
    EXPECT_EQ(get(target), 200) << target;
  EXPECT_EQ(get("/removeip/198.51.100.2"), 200);
  EXPECT_EQ(get("/addip/not-an-address"), 400);
  EXPECT_EQ(httpGet(service.port, "/metrics").status, 401) << "behind the same token as every route";
  // Packets from a blocked source, refused by the set back end's rule.
  int target = nextPort();
  // Something must be listening, or the connection would fail on a closed port and prove nothing
  // about the firewall.
  int listener = listenLoopback(target);
  ASSERT_GE(listener, 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(connectsFrom("127.0.0.2", target));
  ::close(listener);

  // The exact values come from the requests above: four adds and one remove that succeeded, one
  // bad address, one request without a token. Packets are only bounded from below, as each of the
  // three failed connections sends at least one and may send it again.
  const std::pair<std::string, double> wanted[] = {
      {"up{job=\"zaruvudu\"}", 1},
      {"zaruvudu_firewall_operations_total{kind=\"add\",result=\"ok\"}", 4},
      {"zaruvudu_firewall_operations_total{kind=\"remove\",result=\"ok\"}", 1},
      {"zaruvudu_http_requests_total{route=\"/addip/{ipaddress}\",status=\"400\"}", 1},
      {"zaruvudu_http_requests_total{route=\"none\",status=\"401\"}", 1},
      {"zaruvudu_dropped_packets_total{family=\"ipv4\"} >= 3", 0},
      {"zaruvudu_firewall_call_duration_seconds_count{call=\"libnftables\"} > 0", 0},
  };
  // All queries share this deadline. Once it has passed, the remaining ones are not sent, and
  // their value stays at -1.
  auto deadline = Clock::now() + std::chrono::seconds(40);
  for (const auto& [query, value] : wanted) {
    double got = -1;
    // A comparison yields the left side when it holds: only its presence counts.
    bool comparison = query.find(" >") != std::string::npos;
    while (Clock::now() < deadline) {
      got = instant(prometheusPort, query);
      if (comparison ? got >= 0 : got == value) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (comparison)
      EXPECT_GE(got, 0) << query << "\n" << prometheus.stderrText();
    else
      EXPECT_EQ(got, value) << query << "\n" << prometheus.stderrText();
  }

  // promtool finds nothing to complain about in what the service writes.
  writeFile(dir.file("scraped"), scrape(service.port));
  // The shell is there for the redirection, since promtool reads the metrics from its standard
  // input. As run joins both output streams, an empty result also rules out warnings.
  auto checked = run({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + dir.file("scraped")});
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(checked.out, "") << checked.out;
}

// The value of one sample line of a scrape ("NAME{LABELS} VALUE"), or -1.
double sample(const std::string& scraped, const std::string& name) {
  // The line break in front and the space behind make the whole name match, not part of a longer
  // one or a comment line. Those two characters are the 2 skipped before the number, and stod
  // stops at the end of the line.
  size_t at = scraped.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(scraped.substr(at + name.size() + 2));
}

// The counters follow the rules' own: a scrape adds only what was
// dropped since the last one.
TEST_F(Metrics, DroppedCountersRiseOnlyWithDrops) {
  RunningService service(tools, {"-backend", "nftables", "-metrics", "-allow", "none"});
  ASSERT_EQ(service.get("/addip/127.0.0.2").status, 200);
  int target = nextPort();
  int listener = listenLoopback(target);
  ASSERT_GE(listener, 0);
  auto drop = [&] { EXPECT_FALSE(connectsFrom("127.0.0.2", target)); };
  const std::string packets = "zaruvudu_dropped_packets_total{family=\"ipv4\"}";
  const std::string bytes = "zaruvudu_dropped_bytes_total{family=\"ipv4\"}";
  const std::string v6 = "zaruvudu_dropped_packets_total{family=\"ipv6\"}";
  for (int i = 0; i < 3; ++i) drop();
  const std::string first = service.get("/metrics").body;
  EXPECT_GE(sample(first, packets), 3) << first;
  EXPECT_GT(sample(first, bytes), 0) << first;
  // Nothing is dropped between these scrapes. Were the rule's running total added each time
  // instead of its increase, 3 packets would turn into 6 and then 9. The pause outlasts the second
  // for which a count may be reused, so the equality is about fresh counts.
  for (int scrape = 0; scrape < 3; ++scrape) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // counted afresh
    const std::string again = service.get("/metrics").body;
    EXPECT_EQ(sample(again, packets), sample(first, packets)) << "scrape " << scrape;
    EXPECT_EQ(sample(again, bytes), sample(first, bytes)) << "scrape " << scrape;
    // The IPv6 series must be present with the value 0; a missing one would give -1.
    EXPECT_EQ(sample(again, v6), 0) << again;
  }
  drop();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The rise is not pinned to one, because a single attempt to connect can send several packets.
  EXPECT_GT(sample(service.get("/metrics").body, packets), sample(first, packets));
  ::close(listener);
}

TEST_F(Metrics, TheChainBackEndCountsItsRulesAndMetricsStayOffUnlessAsked) {
  // Rules left in the filter table would upset the exact entry counts below.
  iptables({"-w", "-t", "filter", "-F"});
  {
    // The inner scope stops this service before the one with metrics starts on the same tool
    // directory.
    RunningService plain(tools);
    EXPECT_EQ(plain.get("/metrics").status, 404);
  }
  RunningService service(tools, {"-metrics"});
  for (const char* target : {"/addip/198.51.100.1", "/addip/198.51.100.2", "/addip/198.51.100.3"})
    EXPECT_EQ(service.get(target).status, 200);
  auto answer = service.get("/metrics");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The line breaks on both sides match the full sample line, so 30 or 13 would not pass for 3.
  EXPECT_NE(answer.body.find("\nzaruvudu_blocked_entries 3\n"), std::string::npos) << answer.body;
  // HEAD: the same head, no body.
  auto head = service.get("/metrics", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), answer.header("content-type"));
  // The length of the body that a GET would carry is still announced, though the body itself is
  // left out.
  EXPECT_NE(head.header("content-length"), "");
  EXPECT_EQ(head.body, "");
  EXPECT_NE(answer.body.find("zaruvudu_firewall_call_duration_seconds_count{call=\"tool_run\"}"), std::string::npos);
  EXPECT_EQ(answer.body.find("zaruvudu_dropped_packets_total"), std::string::npos)
      << "the chain back end's rules count nothing";
  // Counted at most once a second: a fourth rule shows on a later scrape.
  EXPECT_EQ(service.get("/addip/198.51.100.4").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_NE(service.get("/metrics").body.find("\nzaruvudu_blocked_entries 4\n"), std::string::npos);
}

}  // namespace
