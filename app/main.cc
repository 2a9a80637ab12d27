// zaruvudu: blocks and unblocks addresses in the host's packet filter, over
// HTTP.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include "access/access_check.h"
#include "access/allowlist.h"
#include "access/tokens.h"
#include "app/fleet_guard.h"
#include "app/options.h"
#include "app/routes.h"
#include "address/address_text.h"
#include "firewall/chain_setup.h"
#include "firewall/hook_watch.h"
#include "firewall/left_behind.h"
#include "firewall/managed_chain_firewall.h"
#include "firewall/nft_set_firewall.h"
#include "fleet/etcd_watch_grpc.h"
#include "fleet/fleet_firewall.h"
#include "metrics/metrics.h"
#include "util/call_timing.h"
#include "util/flags.h"
#include "http/http_server.h"
#include "util/log.h"
#include "host/signals.h"

namespace {

void writeStderr(const std::string& text) {
  ssize_t ignored = ::write(2, text.data(), text.size());
  (void)ignored;
}

int openLog(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// SIGHUP reopens the log file (after a rotation that moved it away);
// SIGTERM and SIGINT stop the service once the requests under way are
// answered. False when serving should stop.
bool onSignal(SignalWatch& signals, int& logFd) {
  for (int sig; (sig = signals.next()) != 0;) {
    if (sig == SIGHUP) {
      if (logFd < 0) {
        logger::joined({"** Received SIGHUP; logging to standard error, nothing to reopen"});
        continue;
      }
      int fresh = openLog(logFile);
      if (fresh < 0) {
        logger::joined({"** Received SIGHUP; could not reopen " + logFile + ": " + std::strerror(errno)});
        continue;
      }
      ::close(logger::setDestination(fresh));
      logFd = fresh;
      logger::joined({"** Received SIGHUP; log file reopened"});
      continue;
    }
    logger::joined({std::string("** Received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                    "; stopping once the requests under way are answered"});
    return false;
  }
  return true;
}

// After a switch of back end the other one's blocks stay in the firewall,
// still refusing traffic, out of reach of the endpoints: one line says so.
void tellOfOtherBackEnd(bool setsInUse) {
  std::optional<size_t> held;
  std::string other, where;
  if (setsInUse) {
    held = blocksInManagedChain();
    other = "iptables";
    where = "the chain " + kManagedChain;
  } else {
    NetlinkNftReader reader;
    held = blocksInSetTable(reader);
    other = "nftables";
    where = std::string("the table ") + kNftTable;
  }
  if (!held || *held == 0) return;
  const std::string count = (*held >= kLeftBehindCountLimit ? "at least " : "") + std::to_string(*held);
  logger::joined({"** -backend", other, "still holds", count, *held == 1 ? "block" : "blocks",
                  "(" + where + "), which this back end neither lists nor removes: see \"Switching back ends\" in zaruvudu(8)"});
}

// Every connection is a descriptor: allow as many as the hard limit does.
void raiseDescriptorLimit() {
  rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags(argv[0]);
  flags.addString("target", &targetChain, "REJECT", "target chain for matching entries");
  flags.addString("log", &logFile, "/var/log/zaruvudu.log", "location of log file or - for stdout");
  flags.addString("port", &APIport, "8082", "port to listen on");
  std::string backend;
  flags.addString("backend", &backend, "iptables",
                  "firewall back end: iptables (a rule per address) or nftables (sets)");
  bool metricsOn = false;
  flags.addBool("metrics", &metricsOn, "serve GET /metrics in the Prometheus text format");
  EtcdOptions fleetOptions;
  std::string fleetEndpoints, fleetPrefix;
  flags.addString("fleet", &fleetEndpoints, "", "etcd client URLs, comma-separated: share one blocklist with a fleet");
  flags.addString("fleet-prefix", &fleetPrefix, "/zaruvudu/", "the fleet's key prefix in etcd");
  flags.addString("fleet-ca", &fleetOptions.ca, "", "PEM CA of the etcd servers (https endpoints)");
  flags.addString("fleet-cert", &fleetOptions.certificate, "", "PEM client certificate for etcd");
  flags.addString("fleet-key", &fleetOptions.key, "", "PEM key of -fleet-cert");
  std::string fleetWatch;
  flags.addString("fleet-watch", &fleetWatch, "",
                  "etcd gRPC URLs, comma-separated, for the watch alone (an etcd grpc-proxy shared by many hosts)");
  std::string listenAddress, tokenFile, allow;
  TlsFiles tlsFiles;
  flags.addString("listen", &listenAddress, "", "IPv4 or IPv6 address to listen on (default every local address)");
  flags.addString("token-file", &tokenFile, "", "file of bearer tokens that every request must carry one of");
  flags.addString("tls-cert", &tlsFiles.certificate, "", "PEM certificate chain: serve HTTPS");
  flags.addString("tls-key", &tlsFiles.key, "", "PEM private key of -tls-cert");
  flags.addString("tls-client-ca", &tlsFiles.clientCA, "", "PEM CA that client certificates must be signed by");
  flags.addString("allow", &allow, std::string(kDefaultAllowlist),
                  "addresses and ranges never blocked (self: the host's own), or none");

  auto parsed = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (parsed.outcome == FlagSet::Outcome::help) {
    writeStderr(flags.usage());
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::error) {
    writeStderr(parsed.message + "\n" + flags.usage());
    return 2;
  }

  // The back end, chosen once.
  std::unique_ptr<Nft> nft;
  std::unique_ptr<NftReader> nftReader;
  std::unique_ptr<NetlinkNftWriter> nftWriter;
  std::unique_ptr<NetlinkNftMonitor> nftMonitor;
  std::unique_ptr<NetlinkNftCommits> nftCommits;
  std::unique_ptr<Firewall> chosen;
  NftSetFirewall* setFirewallToPrepare = nullptr;
  if (backend == "iptables") {
    chosen = std::make_unique<ManagedChainFirewall>(targetChain);
  } else if (backend == "nftables") {
    if (targetChain != "REJECT" && targetChain != "DROP") {
      writeStderr("-target must be REJECT or DROP with -backend nftables, not \"" + targetChain + "\"\n");
      return 2;
    }
    nft = std::make_unique<LibNft>();
    nftReader = std::make_unique<NetlinkNftReader>();
    nftWriter = std::make_unique<NetlinkNftWriter>();
    nftMonitor = std::make_unique<NetlinkNftMonitor>();
    nftCommits = std::make_unique<NetlinkNftCommits>();
    auto sets = std::make_unique<NftSetFirewall>(*nft, *nftReader, *nftWriter, *nftMonitor,
                                                 targetChain == "DROP" ? "drop" : "reject", nftCommits.get(),
                                                 [] { return std::make_unique<NetlinkNftCommits>(); });
    setFirewallToPrepare = sets.get();
    chosen = std::move(sets);
  } else {
    writeStderr("-backend must be iptables or nftables, not \"" + backend + "\"\n" + flags.usage());
    return 2;
  }
  // In a fleet, the endpoints change etcd, and one thread keeps the chosen
  // back end equal to it.
  std::unique_ptr<EtcdClient> etcd;
  std::unique_ptr<EtcdGrpcWatch> etcdWatch;
  std::unique_ptr<FleetSync> fleetSync;
  std::unique_ptr<FleetFirewall> fleet;
  std::shared_ptr<LearntAddresses> membersReached;
  Firewall* inUse = chosen.get();
  if (!fleetWatch.empty() && fleetEndpoints.empty()) {
    writeStderr("-fleet-watch needs -fleet\n");
    return 2;
  }
  if (!fleetEndpoints.empty()) {
    // The reconciler needs ranges, timeouts and bulk changes in one
    // transaction, which only the set back end has.
    if (backend != "nftables") {
      writeStderr("-fleet needs -backend nftables\n");
      return 2;
    }
    auto commaList = [](const std::string& text) {
      std::vector<std::string> items;
      for (size_t start = 0; start <= text.size();) {
        size_t comma = std::min(text.find(',', start), text.size());
        items.push_back(text.substr(start, comma - start));
        start = comma + 1;
      }
      return items;
    };
    fleetOptions.endpoints = commaList(fleetEndpoints);
    // The members' addresses as the connections reach them, which may not
    // be those their names give at start.
    membersReached = std::make_shared<LearntAddresses>();
    learnReachedAddresses(fleetOptions, membersReached);
    auto client = EtcdClient::create(fleetOptions);
    if (!client) {
      writeStderr("-fleet: " + client.error().text + "\n");
      return 2;
    }
    etcd = std::move(*client);
    if (!fleetWatch.empty()) {
      EtcdOptions watchOptions = fleetOptions;
      watchOptions.endpoints = commaList(fleetWatch);
      auto watch = EtcdGrpcWatch::create(watchOptions);
      if (!watch) {
        writeStderr("-fleet-watch: " + watch.error().text + "\n");
        return 2;
      }
      etcdWatch = std::move(*watch);
    }
    char host[256] = "";
    ::gethostname(host, sizeof host - 1);
    // "/zz" and "/zz/" are one fleet, not two.
    if (fleetPrefix.empty() || fleetPrefix.back() != '/') fleetPrefix += '/';
    fleetSync = std::make_unique<FleetSync>(*etcd, *chosen, fleetPrefix, etcdWatch.get());
    fleet = std::make_unique<FleetFirewall>(*etcd, *chosen, *fleetSync, host);
    inUse = fleet.get();
  }
  // Metrics count what the endpoints ask of the firewall, when asked for.
  std::unique_ptr<Metrics> metrics;
  std::unique_ptr<MeteredFirewall> metered;
  static Metrics* gMetrics = nullptr;
  if (metricsOn) {
    metrics = std::make_unique<Metrics>(*chosen, openConnections);
    metered = std::make_unique<MeteredFirewall>(*inUse, *metrics);
    gMetrics = metrics.get();
    setCallObserver([](const char* kind, double seconds) { gMetrics->call(kind, seconds); });
    if (fleetSync) {
      FleetSync* sync = fleetSync.get();
      metrics->gaugeFrom("zaruvudu_fleet_applied_revision", "The last etcd revision this host's firewall holds",
                         [sync] { return static_cast<double>(sync->state().appliedRevision); });
      metrics->gaugeFrom("zaruvudu_fleet_lag_revisions", "Revisions etcd has told of that this host has not applied",
                         [sync] {
                           auto s = sync->state();
                           return static_cast<double>(std::max<std::int64_t>(0, s.seenRevision - s.appliedRevision));
                         });
      metrics->gaugeFrom("zaruvudu_fleet_connected", "1 while etcd answers, else 0",
                         [sync] { return sync->state().connected ? 1.0 : 0.0; });
      if (sync->relayed())
        metrics->gaugeFrom("zaruvudu_fleet_watch_on_members",
                           "1 while the watch is on etcd's members themselves because the relay of -fleet-watch "
                           "has failed, else 0",
                           [sync] { return sync->state().watchOnMembers ? 1.0 : 0.0; });
      metrics->gaugeFrom("zaruvudu_fleet_watch_checks",
                         "Reads of etcd's members answered since start that checked the watch is not behind them",
                         [sync] { return static_cast<double>(sync->state().watchChecks); });
      metrics->gaugeFrom("zaruvudu_fleet_skipped_entries",
                         "Keys in etcd this host does not apply: they would lock it out, its firewall refuses "
                         "them, or they are not an entry's canonical key",
                         [sync] { return static_cast<double>(sync->state().skipped); });
    }
    inUse = metered.get();
  }
  setFirewall(inUse);

  // Who may call it.
  if (!listenAddress.empty()) {
    unsigned char bytes[16];
    if (::inet_pton(AF_INET, listenAddress.c_str(), bytes) != 1 && ::inet_pton(AF_INET6, listenAddress.c_str(), bytes) != 1) {
      writeStderr("-listen must be an IPv4 or IPv6 address, not \"" + listenAddress + "\"\n");
      return 2;
    }
  }
  std::shared_ptr<TlsContexts> tls;
  if (!tlsFiles.certificate.empty() || !tlsFiles.key.empty() || !tlsFiles.clientCA.empty()) {
    if (tlsFiles.certificate.empty() || tlsFiles.key.empty()) {
      writeStderr("-tls-cert and -tls-key go together (and -tls-client-ca needs both)\n");
      return 2;
    }
    auto loaded = TlsContexts::load(tlsFiles);
    if (!loaded) {
      writeStderr(loaded.error().text + "\n");
      return 2;
    }
    tls = *loaded;
  }
  std::unique_ptr<TokenFile> tokens;
  if (!tokenFile.empty()) {
    auto opened = TokenFile::open(tokenFile);
    if (!opened) {
      writeStderr(opened.error().text + "\n");
      return 2;
    }
    tokens = std::move(*opened);
  }
  auto allowlist = Allowlist::parse(allow);
  if (!allowlist) {
    writeStderr(allowlist.error().text + "\n");
    return 2;
  }
  if (etcd) {
    // This host's way to etcd is never blocked: not through the API, and
    // not by what etcd holds.
    if (auto guarded = guardFleetEndpoints(*allowlist, *etcd, etcdWatch.get(), membersReached); !guarded) {
      writeStderr(guarded.error().text + "\n");
      return 2;
    }
    fleetSync->guardWith(&*allowlist);
  }
  setAllowlist(&*allowlist);
  const AccessPolicy policy{tokens.get(), tls && tls->requiresClientCertificates()};

  int logFd = -1;
  if (logFile != "-" && logFile != "stdout") {
    logFd = openLog(logFile);
    if (logFd < 0) {
      logger::joined({"open " + logFile + ": " + std::strerror(errno)});
      return 2;
    }
    logger::setDestination(logFd);
  }

  logger::joined({"** Starting zaruvudu"});
  logger::joined({"** Choose to be optimistic, it feels better."});
  logger::joined({""});
  logger::plain({"** API will listen on port ", APIport});
  // Said only when asked for: the banner above is what scripts know.
  if (!listenAddress.empty()) logger::joined({"** Listening on", listenAddress, "only"});
  if (tls)
    logger::joined({"** Serving HTTPS (TLS 1.2 and 1.3)",
                    tls->requiresClientCertificates() ? "to clients with a certificate signed by " + tlsFiles.clientCA
                                                      : ""});
  if (tokens) logger::joined({"** Every request needs a bearer token from", tokenFile});
  if (allowlist->empty()) logger::joined({"** Lock-out guard off (-allow none)"});
  // A set table of the layout before shards is made into the sharded one
  // now; a failure is logged, and the first request tries again.
  if (setFirewallToPrepare) (void)setFirewallToPrepare->prepare();
  tellOfOtherBackEnd(chosen->takesSetsOfAddresses());
  if (fleetSync) logger::joined({"** Fleet: the blocklist is in etcd at", fleetEndpoints, "under", fleetPrefix});
  if (etcdWatch) logger::joined({"** Fleet: watching etcd over gRPC at", fleetWatch});

  // Two malloc arenas, not one per connection thread: what a large change
  // frees then goes back to the system (a million-element bulk load leaves
  // 12 MiB resident with an arena per thread, 6 MiB with two), and the
  // refusal path measured no slower.
  ::mallopt(M_ARENA_MAX, 2);
  // A client that goes away mid-answer must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  raiseDescriptorLimit();
  // Before any thread starts, so that none of them takes these signals.
  auto signals = SignalWatch::start({SIGHUP, SIGTERM, SIGINT});
  if (!signals) {
    logger::joined({signals.error().text});
    return 1;
  }
  // The fleet's thread starts with the signals blocked, so that they come
  // to the descriptor instead of to it.
  if (fleetSync) fleetSync->start();
  // The default back end's jumps stay first in INPUT and FORWARD between
  // changes too.
  std::unique_ptr<HookWatch> hookWatch;
  if (backend == "iptables") {
    hookWatch = std::make_unique<HookWatch>();
    hookWatch->start();
  }

  Router router;
  addRoutes(router, policy, chosen->takesSetsOfAddresses(), metrics.get());
  const ServerLimits limits = serverLimits(policy);
  bool stopAsked = false;
  ServeControl control{signals->fd(), [&] { return !(stopAsked = !onSignal(*signals, logFd)); }};
  ListenOn on{listenAddress, APIport, tls, [](const std::string& notice) { logger::joined({notice}); }};
  auto served = serveHttp(on, admittedThrough(router, policy, metrics.get()), limits, control);
  if (!served) logger::joined({served.error().text});
  // The fleet's thread uses what main's locals hold (the guard): it ends
  // first.
  if (fleetSync) fleetSync->stop();
  if (hookWatch) hookWatch->stop();
  if (stopAsked && !served) {
    // Requests still under way use what exit would tear down.
    if (logFd >= 0) ::close(logFd);
    ::_exit(0);
  }
  if (logFd >= 0) ::close(logFd);
  // A listener that failed is not a clean stop: let a supervisor see it.
  return served ? 0 : 1;
}
