#include "firewall/nft_set_firewall.h"

#include "util/log.h"

namespace {

// Before iptables' filter chains (priority 0), so that no ACCEPT there
// lets a blocked source through.
constexpr const char* kPriority = "filter - 10";

bool isMissing(const Error& error) { return error.text.find("No such file or directory") != std::string::npos; }

// "ip saddr" or "ip6 saddr", masked for a range set ("v4_24").
std::string match(const std::string& set) {
  bool v6 = set.rfind("v6", 0) == 0;
  std::string field = v6 ? "ip6 saddr" : "ip saddr";
  size_t underscore = set.find('_');
  if (underscore == std::string::npos) return field;
  int prefix = std::stoi(set.substr(underscore + 1));
  Address mask;
  mask.v6 = v6;
  mask.prefix = mask.bits();
  for (int bit = 0; bit < prefix; ++bit) mask.bytes[bit / 8] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return field + " and " + mask.text();
}

std::string element(const Address& address) {
  Address network = address;
  network.prefix = network.bits();
  return network.text();
}

}  // namespace

std::string setNameFor(const Address& address) {
  std::string name = address.v6 ? "v6" : "v4";
  if (address.isRange()) name += "_" + std::to_string(address.prefix);
  return name;
}

std::string NftSetFirewall::flushed() const { return std::string(kNftTable) + " sets"; }

// A set and the rules that match it, in both base chains.
std::string NftSetFirewall::setCommands(const std::string& set, const char* verb) const {
  const std::string t = kNftTable;
  std::string c = std::string(verb) + " set " + t + " " + set + " { type " +
                  (set.rfind("v6", 0) == 0 ? "ipv6_addr" : "ipv4_addr") + "; flags timeout; }\n";
  for (const char* hook : {"input", "forward"})
    c += "add rule " + t + " " + hook + " " + match(set) + " @" + set + " counter " + verdict_ + "\n";
  return c;
}

std::string NftSetFirewall::tableCommands() const {
  const std::string t = kNftTable;
  std::string c = "create table " + t + "\n";
  for (const char* hook : {"input", "forward"})
    c += "add chain " + t + " " + hook + " { type filter hook " + hook + " priority " + kPriority +
         "; policy accept; }\n";
  return c + setCommands("v4", "add") + setCommands("v6", "add");
}

Status NftSetFirewall::ensure(const std::string& set) {
  std::lock_guard<std::mutex> hold(lock_);
  auto alreadyThere = [](const Result<std::string>& r) {
    return !r && r.error().text.find("File exists") != std::string::npos;
  };
  for (const std::string& wanted : {std::string("v4"), set}) {
    if (sets_.count(wanted)) continue;
    // "create" fails when it is there: made by an earlier run, whole.
    auto done = nft_.run(wanted == "v4" ? tableCommands() : setCommands(wanted, "create"));
    if (!done && !alreadyThere(done)) {
      logger::joined({"failed to initialize nftables:", done.error().text});
      return Error{"error initializing nftables", kLoggedByBackEnd};
    }
    sets_.insert(wanted);
    if (wanted == "v4") sets_.insert("v6");
  }
  return {};
}

Status NftSetFirewall::runWithSet(const std::string& set, const std::string& commands) {
  if (auto ready = ensure(set); !ready) return ready;
  auto done = nft_.run(commands);
  if (done) return {};
  if (!isMissing(done.error())) return done.error();
  // The table or the set was taken away: make them again and retry.
  {
    std::lock_guard<std::mutex> hold(lock_);
    sets_.clear();
  }
  if (auto ready = ensure(set); !ready) return ready;
  auto again = nft_.run(commands);
  if (!again) return again.error();
  return {};
}

Status NftSetFirewall::add(const Address& address, std::optional<std::chrono::seconds> timeout) {
  const std::string set = setNameFor(address);
  const std::string target = "element " + std::string(kNftTable) + " " + set + " { " + element(address);
  // One transaction: make sure it is there, take it out, put it back with
  // the new timeout (or none), so that a second add sets the timeout anew.
  std::string commands = "add " + target + " }\ndelete " + target + " }\nadd " + target;
  if (timeout) commands += " timeout " + std::to_string(timeout->count()) + "s";
  commands += " }\n";
  return runWithSet(set, commands);
}

Status NftSetFirewall::remove(const Address& address) {
  const std::string set = setNameFor(address);
  const std::string target = "element " + std::string(kNftTable) + " " + set + " { " + element(address) + " }\n";
  // Added first, so that removing what is not there succeeds too.
  return runWithSet(set, "add " + target + "delete " + target);
}

Status NftSetFirewall::flush() {
  // The table is made anew in one transaction: every set empty (range
  // sets come back when next needed), and no packet sees it half made.
  std::lock_guard<std::mutex> hold(lock_);
  std::string commands = tableCommands();
  commands.replace(0, 6, "add");  // "create table" -> "add table"
  auto done = nft_.run("add table " + std::string(kNftTable) + "\ndelete table " + std::string(kNftTable) +
                       "\n" + commands);
  if (!done) return done.error();
  sets_ = {"v4", "v6"};
  return {};
}
