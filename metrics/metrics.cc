/*
 * Keeps the service's counters, histograms and gauges in one Prometheus registry and renders them
 * as text when scraped. Requests, operations and call durations are pushed in as they happen,
 * while the firewall's own counts are pulled during a scrape, under countsLock_. MeteredFirewall
 * wraps another Firewall, forwards each operation to it and reports the outcome to the same
 * Metrics. The constructor registers the families first and keeps pointers to the children used
 * most, so recording one of those needs no lookup by labels.
 */
#include "metrics/metrics.h"

#include <cstring>

#include <prometheus/text_serializer.h>

namespace {

// From a fast library call (0.1 ms) to a tool run that waits for the
// xtables lock (30 s).
const prometheus::Histogram::BucketBoundaries kCallBuckets{0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                                           0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5,
                                                           5,      10,      30};

// The position in this array is the row in operation_ ("flush" is row 2), so the array sizes and
// the loops' bounds have to change together.
const char* const kKinds[6] = {"add", "remove", "flush", "add_many", "remove_many", "list"};
const char* const kCalls[3] = {"tool_run", "libnftables", "netlink"};

}  // namespace

// registry_ is declared before the family references, so it is already built when the initializers
// here register with it.
Metrics::Metrics(Firewall& counted, std::function<size_t()> openConnections)
    : counted_(counted),
      openConnections_(std::move(openConnections)),
      requests_(prometheus::BuildCounter()
                    .Name("zaruvudu_http_requests_total")
                    .Help("HTTP requests answered, by route pattern and status")
                    .Register(registry_)),
      operations_(prometheus::BuildCounter()
                      .Name("zaruvudu_firewall_operations_total")
                      .Help("Firewall operations, by kind and result")
                      .Register(registry_)),
      calls_(prometheus::BuildHistogram()
                 .Name("zaruvudu_firewall_call_duration_seconds")
                 .Help("Durations of the calls that read or change the firewall: tool runs, libnftables "
                       "commands, netlink dumps")
                 .Register(registry_)),
      open_(prometheus::BuildGauge()
                .Name("zaruvudu_open_connections")
                .Help("Open HTTP connections")
                .Register(registry_)
                .Add({})),
      blocked_(prometheus::BuildGauge()
                   .Name("zaruvudu_blocked_entries")
                   .Help("Addresses and ranges blocked now, as the firewall says (at most a second old)")
                   .Register(registry_)),
      droppedPackets_(prometheus::BuildCounter()
                          .Name("zaruvudu_dropped_packets_total")
                          .Help("Packets refused by the set back end's rules, by family")
                          .Register(registry_)),
      droppedBytes_(prometheus::BuildCounter()
                        .Name("zaruvudu_dropped_bytes_total")
                        .Help("Bytes refused by the set back end's rules, by family")
                        .Register(registry_)),
      countsUp_(prometheus::BuildGauge()
                    .Name("zaruvudu_firewall_counts_up")
                    .Help("1 when the last read of the firewall's counts worked, else 0")
                    .Register(registry_)) {
  // Each kind and result from the start, so that a rate over them is
  // defined before the first operation.
  for (int k = 0; k < 6; ++k)
    for (int r = 0; r < 2; ++r) operation_[k][r] = &operations_.Add({{"kind", kKinds[k]}, {"result", r ? "error" : "ok"}});
  // The buckets are given for each child, so the fallback in call() has to pass the same ones for
  // its histograms to be comparable.
  for (int c = 0; c < 3; ++c) call_[c] = &calls_.Add({{"call", kCalls[c]}}, kCallBuckets);
}

void Metrics::request(const std::string& route, int status) {
  // Each thread remembers the children it has used: a lookup in the family
  // takes its lock and hashes the labels.
  thread_local std::map<std::pair<std::string, int>, prometheus::Counter*> seen;
  auto key = std::make_pair(route, status);
  auto found = seen.find(key);
  if (found == seen.end()) {
    // Add returns the child that already has these labels, so threads that each miss in their own
    // map still increment one shared counter.
    auto& child = requests_.Add({{"route", route.empty() ? "none" : route}, {"status", std::to_string(status)}});
    found = seen.emplace(std::move(key), &child).first;
  }
  found->second->Increment();
}

// Finds the kind by its text, not its pointer. A kind outside kKinds is still counted, through the
// slower lookup by labels.
void Metrics::operation(const char* kind, bool ok) {
  for (int k = 0; k < 6; ++k)
    if (std::strcmp(kind, kKinds[k]) == 0) return operation_[k][ok ? 0 : 1]->Increment();
  operations_.Add({{"kind", kind}, {"result", ok ? "ok" : "error"}}).Increment();
}

void Metrics::call(const char* kind, double seconds) {
  for (int c = 0; c < 3; ++c)
    if (std::strcmp(kind, kCalls[c]) == 0) return call_[c]->Observe(seconds);
  calls_.Add({{"call", kind}}, kCallBuckets).Observe(seconds);
}

// The lock is held while the back end is asked, so scrapes that arrive together wait for one read
// and then share its result.
void Metrics::refreshCounts() {
  std::lock_guard<std::mutex> hold(countsLock_);
  auto now = std::chrono::steady_clock::now();
  // countedAt_ starts at the clock's epoch, which can be less than a second ago on a machine just
  // started; the flag lets the first read through regardless.
  if (countedOnce_ && now - countedAt_ < std::chrono::seconds(1)) return;
  countedOnce_ = true;
  // Set before the read, so a failed read also waits out the second before the next try.
  countedAt_ = now;
  auto counts = counted_.counts();
  countsUp_.Add({}).Set(counts ? 1 : 0);
  if (!counts) return;  // the last good values stay
  // A back end that gives no blocked count gets no child here, so no misleading zero is set.
  if (counts->blocked) blocked_.Add({}).Set(static_cast<double>(*counts->blocked));
  for (const auto& family : counts->dropped) {
    follow(droppedPackets_, family.family, "packets", family.packets);
    follow(droppedBytes_, family.family, "bytes", family.bytes);
  }
}

// Turns an absolute count into growth of a counter. Readings of 100, 130 and 20 add 100, then 30,
// then start a new counter and add 20. Packets and bytes of a family have separate keys, as each
// has its own last value. The caller holds countsLock_, which guards seen_.
void Metrics::follow(prometheus::Family<prometheus::Counter>& family, const std::string& familyName,
                     const char* what, std::uint64_t value) {
  Seen& seen = seen_[familyName + " " + what];
  if (seen.counter == nullptr || value < seen.value) {
    // New, or the rules were made again: a counter that starts over, which
    // Prometheus reads as a reset.
    if (seen.counter != nullptr) family.Remove(seen.counter);
    // The old child has to be gone by now: Add with the same labels would return it, with its old
    // total.
    seen.counter = &family.Add({{"family", familyName}});
    seen.value = 0;
  }
  // The subtraction is unsigned but cannot wrap, since a smaller value has just reset seen.value
  // to 0.
  seen.counter->Increment(static_cast<double>(value - seen.value));
  seen.value = value;
}

// readAtScrape_ has no lock, so gauges have to be added before a scrape can run on another thread.
void Metrics::gaugeFrom(const std::string& name, const std::string& help, std::function<double()> read) {
  auto& gauge = prometheus::BuildGauge().Name(name).Help(help).Register(registry_).Add({});
  readAtScrape_.emplace_back(&gauge, std::move(read));
}

// Values are set before Collect takes its snapshot; one set later would show only in the next
// scrape. The read functions run on the scraping thread.
std::string Metrics::scrape() {
  refreshCounts();
  for (auto& [gauge, read] : readAtScrape_) gauge->Set(read());
  open_.Set(static_cast<double>(openConnections_()));
  return prometheus::TextSerializer().Serialize(registry_.Collect());
}

void Metrics::serve(HttpResponse& response) {
  response.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  response.body = scrape();
}

// The operation has already run when this is entered, since it is the argument. Its status is
// recorded and passed on unchanged.
Status MeteredFirewall::counted(const char* kind, Status done) {
  metrics_.operation(kind, static_cast<bool>(done));
  return done;
}

Status MeteredFirewall::add(const Address& address, std::optional<std::chrono::seconds> timeout) {
  return counted("add", inner_.add(address, timeout));
}
Status MeteredFirewall::remove(const Address& address) { return counted("remove", inner_.remove(address)); }
Status MeteredFirewall::flush() { return counted("flush", inner_.flush()); }
Status MeteredFirewall::addMany(const std::vector<BulkEntry>& entries) {
  return counted("add_many", inner_.addMany(entries));
}
Status MeteredFirewall::removeMany(const std::vector<BulkEntry>& entries) {
  return counted("remove_many", inner_.removeMany(entries));
}
Status MeteredFirewall::list(const BlockedHandler& each) { return counted("list", inner_.list(each)); }
