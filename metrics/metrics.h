// What the service exposes to Prometheus at GET /metrics (with -metrics):
// requests, firewall operations, the durations of the calls that change
// or read the firewall, open connections, and what the back end can count
// cheaply (blocked entries, or packets and bytes its rules refused).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <string>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "firewall/firewall.h"
#include "http/http.h"

class Metrics {
 public:
  // counted: the back end asked for its counts, at most once a second;
  // openConnections: asked at each scrape.
  Metrics(Firewall& counted, std::function<size_t()> openConnections);

  void request(const std::string& route, int status);
  void operation(const char* kind, bool ok);
  void call(const char* kind, double seconds);

  // The Prometheus text format of everything, counts read afresh when the
  // last read is a second old.
  std::string scrape();

  // A gauge read at each scrape.
  void gaugeFrom(const std::string& name, const std::string& help, std::function<double()> read);

  // The route: 200 with the text, in the text format's content type.
  void serve(HttpResponse& response);

 private:
  void refreshCounts();

  Firewall& counted_;
  std::function<size_t()> openConnections_;
  prometheus::Registry registry_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Family<prometheus::Counter>& operations_;
  prometheus::Family<prometheus::Histogram>& calls_;
  prometheus::Gauge& open_;
  prometheus::Family<prometheus::Gauge>& blocked_;
  prometheus::Family<prometheus::Counter>& droppedPackets_;
  prometheus::Family<prometheus::Counter>& droppedBytes_;
  prometheus::Family<prometheus::Gauge>& countsUp_;

  // The children that every request and call touches, found once.
  prometheus::Counter* operation_[6][2] = {};
  prometheus::Histogram* call_[3] = {};

  std::vector<std::pair<prometheus::Gauge*, std::function<double()>>> readAtScrape_;

  std::mutex countsLock_;
  std::chrono::steady_clock::time_point countedAt_{};
  bool countedOnce_ = false;
  // The rules' counters as last read, by family: a counter follows them
  // by their growth, and starts again when they do (rules made anew).
  struct Seen {
    prometheus::Counter* counter = nullptr;
    std::uint64_t value = 0;
  };
  std::map<std::string, Seen> seen_;
  void follow(prometheus::Family<prometheus::Counter>& family, const std::string& family_name,
              const char* what, std::uint64_t value);
};

// Counts every operation of the wrapped back end in the metrics.
class MeteredFirewall : public ForwardingFirewall {
 public:
  MeteredFirewall(Firewall& inner, Metrics& metrics) : ForwardingFirewall(inner), metrics_(metrics) {}
  Status add(const Address& address, std::optional<std::chrono::seconds> timeout) override;
  Status remove(const Address& address) override;
  Status flush() override;
  Status addMany(const std::vector<BulkEntry>& entries) override;
  Status removeMany(const std::vector<BulkEntry>& entries) override;
  Status list(const BlockedHandler& each) override;

 private:
  Status counted(const char* kind, Status done);
  Metrics& metrics_;
};
