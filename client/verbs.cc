/*
 * Carries out the verbs other than the feed ones: each sends its request, prints the result for a
 * reader or as JSON, and returns the exit code. Adding and removing check the address and then
 * share change; flushing asks first unless told not to. The listing is printed as it arrives, by
 * way of BlockedScanner, so a large one is not held whole, and a failure may come after entries
 * are already out. The status is put together from the sums of the service's metrics. A failed
 * add, remove, flush or list ends in failed, which picks the wording and the code.
 */
#include "client/verbs.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <optional>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/text.h"

using json = nlohmann::json;

std::string shortDuration(long long s) {
  if (s < 0) s = 0;
  struct Unit {
    long long size;
    const char* name;
  };
  static const Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  for (size_t i = 0; i < 4; ++i) {
    // 93784 s is 1 day, 2 h, 3 min and 4 s: the first unit that fits is the day, the rest of 7384
    // s holds 2 hours, and "1d2h" comes out, with the smaller parts dropped. 3605 s gives "1h", as
    // 5 s hold no minute. Seconds are let through even at 0, for "0s".
    if (s < units[i].size && i < 3) continue;
    std::string out = std::to_string(s / units[i].size) + units[i].name;
    long long rest = s % units[i].size;
    if (i < 3 && rest / units[i + 1].size > 0) out += std::to_string(rest / units[i + 1].size) + units[i + 1].name;
    return out;
  }
  return "0s";
}

int failed(const Answer& answer, const Output& out, const std::string& what) {
  if (out.json) {
    json j{{"error", answer.text}};
    // One of three members tells a script what happened: the status when something answered,
    // answered false when time ran out, reached false when there was no contact.
    if (answer.reached || answer.foreign) j["status"] = answer.status;
    else if (answer.late) j["answered"] = false;
    else j["reached"] = false;
    std::cout << j.dump() << "\n";
  } else if (!answer.reached && !answer.late && !answer.foreign) {
    std::fprintf(stderr, "zaruvuductl: %s: cannot reach the service: %s\n", what.c_str(), answer.text.c_str());
  } else {
    std::fprintf(stderr, "zaruvuductl: %s: %s\n", what.c_str(), answer.text.c_str());
  }
  return answer.exitCode();
}

namespace {

int change(ServiceClient& service, const std::string& target, const std::string& address, const char* done,
           const Output& out) {
  Answer answer = service.get(target);
  // A 200 from another server would pass ok(), so the body is checked before the change is
  // reported as made.
  checkSuccess(answer);
  if (!answer.ok()) return failed(answer, out, address);
  // A fleet's 202 says the change stands but this host does not hold it yet.
  const bool held = answer.status == 200;
  if (out.json) {
    json j{{"address", address}, {"success", done}};
    if (!held) j["note"] = answer.text;
    std::cout << j.dump() << "\n";
  } else {
    std::cout << done << " " << address << (held ? "" : " (" + answer.text + ")") << "\n";
  }
  return kDone;
}

// The entries of /blocked as they arrive: {"blocked":[{...},{...}]}.
class BlockedScanner {
 public:
  template <class Each>
  bool feed(std::string_view data, Each each) {
    pending_.append(data);
    size_t at = 0;
    if (!opened_) {
      size_t open = pending_.find('[');
      // The opening has 12 characters without blanks, so 64 bytes with no [ in them are not the
      // listing; fewer may just be a short first chunk.
      if (open == std::string::npos) return pending_.size() < 64;
      // {"blocked":[ and nothing else before the entries.
      std::string before;
      for (char c : std::string_view(pending_).substr(0, open))
        if (!std::isspace(static_cast<unsigned char>(c))) before += c;
      if (before != "{\"blocked\":") return false;
      opened_ = true;
      at = open + 1;
    }
    while (true) {
      while (at < pending_.size() && (pending_[at] == ',' || std::isspace(static_cast<unsigned char>(pending_[at])))) ++at;
      if (at >= pending_.size() || closed_) break;
      if (pending_[at] == ']') {
        closed_ = true;
        break;
      }
      if (pending_[at] != '{') return false;
      // The first } ends the entry, which holds as long as entries are flat objects with no } in
      // their strings; anything else fails to parse and stops the listing.
      size_t end = pending_.find('}', at);
      if (end == std::string::npos) break;
      auto entry = json::parse(pending_.begin() + static_cast<long>(at), pending_.begin() + static_cast<long>(end) + 1,
                               nullptr, false);
      if (!entry.is_object() || !entry.contains("address") || !entry["address"].is_string()) return false;
      each(entry);
      at = end + 1;
    }
    pending_.erase(0, at);
    // Until the closing ] is seen, what is left here is the start of one entry at most. The limit
    // of 4096 bytes keeps pending_ from growing with a reply in which that entry does not end.
    return pending_.size() < 4096;
  }
  bool complete() const { return closed_; }
  bool opened() const { return opened_; }

 private:
  std::string pending_;
  bool opened_ = false, closed_ = false;
};

// What a request path can carry as it is: letters, digits, "." and ":",
// and one "/" between two parts that are not "." or "..". Anything else is
// no address, and would be read by the service as another path.
bool carriable(const std::string& address) {
  size_t slash = address.find('/');
  if (slash != address.rfind('/')) return false;
  for (char c : address)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != ':' && c != '/') return false;
  auto plain = [](const std::string& part) { return !part.empty() && part != "." && part != ".."; };
  if (slash == std::string::npos) return plain(address);
  return plain(address.substr(0, slash)) && plain(address.substr(slash + 1));
}

int notAnAddress(const std::string& address, const Output& out) {
  if (out.json) std::cout << json{{"error", "not an address or range"}, {"address", address}}.dump() << "\n";
  else std::fprintf(stderr, "zaruvuductl: %s: not an address or range\n", address.c_str());
  return kUsage;
}

}  // namespace

int addVerb(ServiceClient& service, const std::string& address, const std::string& timeout, const Output& out) {
  if (!carriable(address)) return notAnAddress(address, out);
  std::string target = "/addip/" + pathEscaped(address);
  if (!timeout.empty()) target += "?timeout=" + pathEscaped(timeout);
  return change(service, target, address, "added", out);
}

int removeVerb(ServiceClient& service, const std::string& address, const Output& out) {
  if (!carriable(address)) return notAnAddress(address, out);
  return change(service, "/removeip/" + pathEscaped(address), address, "removed", out);
}

int flushVerb(ServiceClient& service, bool yes, const Output& out) {
  if (!yes) {
    // The question goes to stderr and the reply comes from standard input, so both must be
    // terminals; stdout may be redirected.
    if (!::isatty(0) || !::isatty(2)) {
      std::fprintf(stderr, "zaruvuductl: flush: not on a terminal; give --yes to unblock everything\n");
      return kUsage;
    }
    std::fprintf(stderr, "Unblock every address the service at %s blocked? [y/N] ", service.url().c_str());
    std::fflush(stderr);
    std::string reply;
    // End of input counts as no, like any reply but y, Y and yes.
    if (!std::getline(std::cin, reply) || (reply != "y" && reply != "Y" && reply != "yes")) {
      std::fprintf(stderr, "zaruvuductl: flush: nothing done\n");
      return kRefused;
    }
  }
  Answer answer = service.get("/flushchain", {}, Wait::kLong);
  checkSuccess(answer);
  if (!answer.ok()) return failed(answer, out, "flush");
  if (out.json)
    std::cout << json{{"success", "flushed"}}.dump() << "\n";
  else
    std::cout << "flushed\n";
  return kDone;
}

int listVerb(ServiceClient& service, bool expiringOnly, const Output& out) {
  BlockedScanner scanner;
  std::string errorBody;
  bool first = true, understood = true;
  size_t count = 0;
  if (out.json) std::cout << "{\"blocked\":[";
  else std::cout << "ADDRESS                   EXPIRES IN\n";
  Answer answer = service.get(
      "/blocked",
      [&](int status, std::string_view data) {
    if (status != 200) {
      // Keeps the first 16384 bytes of an error body: with 16000 stored, 384 more are taken. The
      // inner min keeps the unsigned difference from wrapping.
      errorBody.append(data.substr(0, 16384 - std::min<size_t>(errorBody.size(), 16384)));
      return true;
    }
    understood = scanner.feed(data, [&](const json& entry) {
      const bool expires = entry.contains("expires") && entry["expires"].is_number_integer();
      if (expiringOnly && !expires) return;
      ++count;
      if (out.json) {
        std::cout << (first ? "" : ",") << entry.dump();
        first = false;
        return;
      }
      std::string address = entry["address"].get<std::string>();
      // Pads to 26 columns, or by two blanks when that is not enough: an address of 11 characters
      // becomes 26 wide, one of 30 becomes 32.
      address.resize(std::max<size_t>(address.size() + 2, 26), ' ');
      std::cout << address << (expires ? shortDuration(entry["expires"].get<long long>()) : "never") << "\n";
    });
    return understood;
      },
      Wait::kLong);
  if (answer.reached && answer.status != 200) {
    answer.body = errorBody;
    answer.text = errorText(answer.status, errorBody);
  }
  // A 200 does not prove the listing whole: a reply cut off on the way, or one from another
  // server, leaves the scanner without its closing ]. It is made a foreign answer, so a script
  // gets 3 and does not take a short list for the full one.
  if (answer.reached && answer.status == 200 && !scanner.complete()) {
    answer.reached = false;
    answer.foreign = true;
    answer.text = !scanner.opened() ? "the answer (HTTP status 200) is not the service's listing"
                  : understood      ? "the listing ended early"
                                    : "the listing is not one this client understands";
  }
  if (!answer.ok()) {
    // The JSON was begun before the request, so it is closed here too and stdout can still be
    // parsed; the exit code tells that the list is not complete.
    if (out.json) std::cout << "]}\n";
    std::cout.flush();
    Output plain = out;
    plain.json = false;  // the listing's JSON is open: the failure goes to stderr
    return failed(answer, plain, "list");
  }
  if (out.json) std::cout << "]}\n";
  return kDone;
}

namespace {

// Sums of the samples of each metric in Prometheus' text format.
std::map<std::string, double> metricSums(const std::string& text) {
  std::map<std::string, double> sums;
  Lines lines(text);
  for (std::string_view view; lines.next(&view);) {
    std::string line(view);
    if (line.empty() || line[0] == '#') continue;
    // Labels are cut off, so samples that differ in them add up: x{a="1"} 3 and x{a="2"} 4 give 7
    // for x. The value is the text after the last blank, which fits samples without a timestamp.
    size_t nameEnd = line.find_first_of("{ ");
    size_t valueAt = line.rfind(' ');
    if (nameEnd == std::string::npos || valueAt == std::string::npos) continue;
    try {
      sums[line.substr(0, nameEnd)] += std::stod(line.substr(valueAt + 1));
    } catch (...) {
    }
  }
  return sums;
}

}  // namespace

int statusVerb(ServiceClient& service, const Output& out) {
  // No checkSuccess here: metrics are plain text, not the service's JSON.
  Answer answer = service.get("/metrics");
  json j{{"url", service.url()}, {"reachable", answer.reached}};
  // A 404 is taken as a service that is up but offers no metrics, so it goes on as reachable. Any
  // status but 200 and 404 is a failure here.
  if (!answer.reached || answer.status >= 500 || (answer.status != 200 && answer.status != 404)) {
    if (!out.json) {
      std::cout << "service    " << service.url() << ": "
                << (answer.reached ? "answers" : answer.late ? "does not answer in time" : "not reachable") << "\n";
      return failed(answer, out, "status");
    }
    j["error"] = answer.text;
    if (answer.reached) j["status"] = answer.status;
    std::cout << j.dump() << "\n";
    return answer.exitCode();
  }
  const bool metrics = answer.status == 200;
  j["metrics"] = metrics;
  std::optional<std::string> backEnd;
  std::optional<double> blocked, dropped, fleetConnected, fleetLag, fleetRevision;
  if (metrics) {
    auto sums = metricSums(answer.body);
    auto get = [&](const char* name) -> std::optional<double> {
      auto it = sums.find(name);
      if (it == sums.end()) return std::nullopt;
      return it->second;
    };
    blocked = get("zaruvudu_blocked_entries");
    dropped = get("zaruvudu_dropped_packets_total");
    if (blocked) backEnd = "iptables";
    // Must come after the line above: with a dropped count present the back end is nftables, even
    // if a blocked count is reported too.
    if (dropped) backEnd = "nftables";
    fleetConnected = get("zaruvudu_fleet_connected");
    fleetLag = get("zaruvudu_fleet_lag_revisions");
    fleetRevision = get("zaruvudu_fleet_applied_revision");
  }
  auto number = [](std::optional<double> v) { return v ? json(static_cast<long long>(*v)) : json(nullptr); };
  j["backend"] = backEnd ? json(*backEnd) : json(nullptr);
  j["blocked"] = number(blocked);
  j["dropped_packets"] = number(dropped);
  if (fleetConnected)
    j["fleet"] = json{{"connected", *fleetConnected != 0},
                      {"lag_revisions", number(fleetLag)},
                      {"applied_revision", number(fleetRevision)},
                      {"in_step", *fleetConnected != 0 && fleetLag && *fleetLag == 0}};
  else
    j["fleet"] = nullptr;
  if (out.json) {
    std::cout << j.dump() << "\n";
    return kDone;
  }
  std::cout << "service    " << service.url() << ": reachable\n";
  if (!metrics) {
    std::cout << "metrics    off (the service runs without -metrics: nothing more to tell)\n";
    return kDone;
  }
  std::cout << "back end   " << (backEnd ? *backEnd == "iptables" ? "iptables (chain)" : "nftables (sets)" : "unknown")
            << "\n";
  if (blocked) std::cout << "blocked    " << static_cast<long long>(*blocked) << "\n";
  else std::cout << "blocked    not counted by this back end (zaruvuductl list | wc -l)\n";
  if (dropped) std::cout << "dropped    " << static_cast<long long>(*dropped) << " packets\n";
  if (!fleetConnected)
    std::cout << "fleet      off\n";
  else if (*fleetConnected == 0)
    std::cout << "fleet      not connected to etcd\n";
  else if (fleetLag && *fleetLag == 0)
    std::cout << "fleet      in step (revision " << number(fleetRevision).dump() << ")\n";
  else
    std::cout << "fleet      behind by " << number(fleetLag).dump() << " revisions\n";
  // A fleet that is behind or disconnected still ends in kDone: the exit code tells whether the
  // service answered, the output how it fares.
  return kDone;
}
