// zaruvuductl: the command-line client of the zaruvudu service.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "client/feed.h"
#include "client/feed_source.h"
#include "client/service.h"
#include "client/settings.h"
#include "client/verbs.h"
#include "util/duration.h"

namespace {

// A signal handler may do very little, so this one sets a flag and resets the dispositions;
// telling the user is left to feedVerb, through outcome.interrupted. feedVerb installs it once the
// feed is open, so before that a Ctrl-C ends the client in the default way.
void onInterrupt(int) {
  feedInterrupted = true;
  // A second one ends the client at once.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
}

int usage(const std::string& why) {
  std::fprintf(stderr, "zaruvuductl: %s\n", why.c_str());
  return kUsage;
}

// Loads or unloads the feed read from fd (0 for "-": standard input), or
// from `file` when fd is -1.
int feedVerb(ServiceClient& service, const std::string& file, FeedOptions options, int fd = -1) {
  size_t size = 0;
  if (fd < 0 && file == "-") fd = 0;
  if (fd < 0) {
    // Opened without waiting, to see what it is: a device (/dev/zero)
    // never ends, so only a file or a pipe is read. A FIFO named on
    // purpose is opened again the usual way, to wait for its writer.
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return usage(file + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
      ::close(fd);
      return usage(file + ": not a file or a pipe (- reads standard input)");
    }
    // A FIFO opened with O_NONBLOCK opens at once even without a writer, and reading it then would
    // look like an empty feed. Hence the second open, which blocks until a writer comes.
    if (S_ISFIFO(st.st_mode)) {
      ::close(fd);
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return usage(file + ": " + std::strerror(errno));
      // The path was looked up a second time and may name something else by now, so the type is
      // checked again before anything is read.
      if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        ::close(fd);
        return usage(file + ": replaced while it was opened");
      }
    } else {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
  }
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) size = static_cast<size_t>(st.st_size);
  // Zeroed flags mean no SA_RESTART: a read that waits on a silent pipe comes back with EINTR when
  // a signal arrives, instead of going on waiting with the flag unseen.
  struct sigaction action {};
  action.sa_handler = onInterrupt;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  const auto started = std::chrono::steady_clock::now();
  FeedOutcome outcome = sendFeed(service, fd, file == "-" ? "(standard input)" : file, size, options);
  // Closes a descriptor passed in as well as one opened here, so the caller must not close it
  // again; standard input stays open.
  if (fd != 0) ::close(fd);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const char* done = options.add ? "added" : "removed";
  if (options.json) {
    nlohmann::json refused = nlohmann::json::array();
    for (const RefusedLine& r : outcome.refused) refused.push_back({{"line", r.line}, {"entry", r.text}, {"error", r.why}});
    nlohmann::json j{{done, outcome.entries}, {"lines", outcome.lines}, {"refused", refused},
                     {"interrupted", outcome.interrupted}, {"seconds", took}};
    if (!outcome.failure.empty()) j["error"] = outcome.failure;
    // A resumeLine of 0 means there is no line to start again from, so a script finds committed
    // and resume_line together or not at all.
    if (outcome.resumeLine != 0) {
      j["committed"] = outcome.committedInPart;
      j["resume_line"] = outcome.resumeLine;
    }
    // The quoted text of a refused line may not be valid UTF-8. With the default handler dump
    // would throw on it; with replace a bad byte becomes U+FFFD.
    std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    return outcome.exitCode;
  }
  if (!outcome.failure.empty())
    std::fprintf(stderr, "zaruvuductl: %s: %s%s\n", file.c_str(),
                 outcome.exitCode == kUnreachable && outcome.failure.find("HTTP") == std::string::npos &&
                         outcome.failure.rfind("connect", 0) == 0
                     ? "cannot reach the service: "
                     : "",
                 outcome.failure.c_str());
  char rate[64] = "";
  // 120000 entries in 4 s print as ", 30000/s"; with no measurable time the rate stays empty
  // rather than dividing by zero.
  if (took > 0) std::snprintf(rate, sizeof rate, ", %.0f/s", outcome.entries / took);
  std::printf("%s %zu entries from %zu lines in %.1f s%s", done, outcome.entries, outcome.lines, took, rate);
  if (!outcome.refused.empty()) std::printf("; %zu refused", outcome.refused.size());
  // At most one reason is printed, in this order: an interrupt, then a piece taken in part with
  // the line to resume from, then any other failure.
  if (outcome.interrupted) std::printf("; interrupted: the rest was not sent");
  else if (outcome.resumeLine != 0)
    std::printf("; stopped: the service took the first %zu entries of the last piece (counted), the rest was not"
                " sent: send the file again from line %zu",
                outcome.committedInPart, outcome.resumeLine);
  else if (!outcome.failure.empty()) std::printf("; stopped: the rest was not sent");
  std::printf("\n");
  return outcome.exitCode;
}

}  // namespace

// Goes from what costs nothing to what reaches the service: parse the words, check the timeout,
// settle the settings, build the client, then run the one verb chosen. A mistake found in those
// first steps returns kUsage before the verb starts.
int main(int argc, char** argv) {
  CLI::App app{"zaruvuductl: block and unblock addresses through a zaruvudu service"};
  app.require_subcommand(1);
  // Lets the program's own options stand after the verb too, as in "list --url ...". Subcommands
  // copy this setting when they are added, so it has to come before them.
  app.fallthrough();
  app.set_version_flag("--version", "zaruvuductl 1.1.0");
  Settings given;
  std::string config = kDefaultConfig;
  bool json = false;
  app.add_option("--url", given.url, "the service, e.g. https://10.0.0.5:8443 (ZARUVUDU_URL; default http://127.0.0.1:8082)");
  app.add_option("--token-file", given.tokenFile, "a file holding the bearer token (ZARUVUDU_TOKEN_FILE)");
  app.add_option("--ca", given.ca, "PEM CA to verify the service by (ZARUVUDU_CA; default the system's store)");
  app.add_option("--cert", given.cert, "PEM client certificate (ZARUVUDU_CERT)");
  app.add_option("--key", given.key, "PEM key of the client certificate (ZARUVUDU_KEY)");
  app.add_option("--request-timeout", given.requestTimeout,
                 "how long to wait for each answer (90, 5m; ZARUVUDU_REQUEST_TIMEOUT; default 30 s, 5 min for a feed's "
                 "pieces, list and flush)");
  // Kept to ask count() later: config starts out with the default path, so its value cannot tell
  // whether the option was given.
  auto* configOption = app.add_option("--config", config, "settings file (default /etc/zaruvudu/client.conf)");
  app.add_flag("--json", json, "answer in JSON, for scripts");

  std::string address, timeout, file;
  bool expiring = false, yes = false;
  size_t pieceLines = 100000;
  auto* add = app.add_subcommand("add", "block an address or range");
  add->add_option("address", address, "an address or range (203.0.113.7, 2001:db8::/32)")->required();
  add->add_option("--timeout", timeout, "unblock after this long (90s, 1h30m, 2d; sets back end)");
  auto* remove = app.add_subcommand("remove", "unblock an address or range");
  remove->add_option("address", address, "an address or range")->required();
  auto* list = app.add_subcommand("list", "list what is blocked (address, expires in)");
  list->add_flag("--expiring", expiring, "only entries that expire");
  auto* flush = app.add_subcommand("flush", "unblock everything (asks first on a terminal)");
  flush->add_flag("--yes,-y", yes, "do not ask");
  auto* load = app.add_subcommand("load", "block every address and range of a feed file (- for standard input)");
  load->add_option("file", file, "the feed")->required();
  load->add_option("--timeout", timeout, "each entry expires after this long unless listed again");
  load->add_option("--piece-lines", pieceLines, "entries in each request (default 100000)")->check(CLI::Range(1, 1000000));
  auto* unload = app.add_subcommand("unload", "unblock every address and range of a feed file (- for standard input)");
  unload->add_option("file", file, "the feed")->required();
  unload->add_option("--piece-lines", pieceLines, "entries in each request (default 100000)")->check(CLI::Range(1, 1000000));
  app.add_subcommand("status", "reachable, back end, blocked and dropped counts, fleet");
  std::string stateDir = kFeedStateDir;
  bool force = false;
  auto* feed = app.add_subcommand("feed", "load a feed defined in a file (source, period) when its period is over");
  feed->add_option("definition", file, "e.g. /etc/zaruvudu/feeds/spamhaus-drop")->required();
  feed->add_option("--state-dir", stateDir, "where the time of each feed's last load is kept");
  feed->add_flag("--force", force, "load it even when the period is not over");
  feed->add_option("--piece-lines", pieceLines, "entries in each request (default 100000)")->check(CLI::Range(1, 1000000));
  // An empty filter yields the verbs defined so far, where a call without an argument would yield
  // those parsed, so this loop must follow the last add_subcommand.
  for (auto* verb : app.get_subcommands({})) verb->add_flag("--json", json, "answer in JSON, for scripts");

  // Help and version requests arrive as exceptions derived from ParseError. They must be caught
  // before it, or --help would return kUsage instead of 0.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kUsage;
  }
  // ZARUVUDU_CONFIG names another settings file; set but empty, none.
  const char* configEnv = std::getenv("ZARUVUDU_CONFIG");
  // The option wins over the variable. An empty variable makes config empty, which resolveSettings
  // takes as no file to read.
  if (configEnv && configOption->count() == 0) config = configEnv;
  const bool configNamed = configOption->count() > 0 || (configEnv && *configEnv);
  if (!timeout.empty() && !parseDuration(timeout))
    return usage("--timeout " + timeout + ": not a duration (90, 90s, 1h30m, 2d; at most a year)");

  auto settings = resolveSettings(given, config, configNamed);
  if (!settings) return usage(settings.error().text);
  auto service = ServiceClient::create(*settings);
  if (!service) return usage(service.error().text);
  Output out{json};
  ServiceClient& s = **service;

  if (add->parsed()) return addVerb(s, address, timeout, out);
  if (remove->parsed()) return removeVerb(s, address, out);
  if (list->parsed()) return listVerb(s, expiring, out);
  if (flush->parsed()) return flushVerb(s, yes, out);
  if (load->parsed() || unload->parsed()) {
    FeedOptions options;
    options.add = load->parsed();
    options.timeout = timeout;
    options.pieceLines = pieceLines;
    options.json = json;
    options.progress = !json && ::isatty(2);
    return feedVerb(s, file, options);
  }
  if (feed->parsed()) {
    auto definition = readFeedDefinition(file);
    if (!definition) return usage(definition.error().text);
    auto since = sinceLastLoad(stateDir, definition->name);
    // Loaded 7200 s ago with a period of 86400 s: prints "loaded 2h ago, period 1d" and returns
    // kDone, so a timer may run this more often than the feed is due. Without a known last load
    // the feed is loaded.
    if (since && *since < definition->period && !force) {
      if (!json)
        std::printf("feed %s: loaded %s ago, period %s: nothing to do\n", definition->name.c_str(),
                    shortDuration(since->count()).c_str(), shortDuration(definition->period.count()).c_str());
      else
        std::printf("{\"feed\":%s,\"fresh\":true}\n", nlohmann::json(definition->name).dump().c_str());
      return kDone;
    }
    auto source = openFeedSource(definition->source, definition->ca);
    if (!source) {
      std::fprintf(stderr, "zaruvuductl: feed %s: %s\n", definition->name.c_str(), source.error().text.c_str());
      // A local source that cannot be read is the definition's fault.
      return definition->source.rfind("https://", 0) != 0 ? kUsage : kUnreachable;
    }
    FeedOptions options;
    options.timeout = definition->timeout;
    options.pieceLines = pieceLines;
    options.json = json;
    options.progress = !json && ::isatty(2);
    // Since a descriptor is passed, the source is not opened by name again; feedVerb closes the
    // descriptor.
    int code = feedVerb(s, definition->source, options, *source);
    // Loaded, if with some lines refused: the period begins again.
    if (code == kDone || code == kRefused) {
      // Any other code leaves the stamp as it was, so the next run tries again. A stamp that
      // cannot be written is reported but does not change the exit code, which speaks of the load
      // itself.
      if (auto stamped = stampLoad(stateDir, definition->name); !stamped)
        std::fprintf(stderr, "zaruvuductl: feed %s: %s\n", definition->name.c_str(), stamped.error().text.c_str());
    }
    return code;
  }
  // The one verb left: require_subcommand(1) has made sure that some verb was given.
  return statusVerb(s, out);
}
