#include "fleet/fleet_keys.h"

#include <climits>
#include <ctime>

#include <nlohmann/json.hpp>

#include "util/duration.h"

using json = nlohmann::json;

namespace {

// The longest timeout the kernel is given (the API's own limit): nftables
// refuses ones of some years, and etcd's lease ends the key when it is due.
constexpr std::int64_t kLongestTimeout = kLongestDuration.count();
// Seconds left of a value's expiry (at most kLongestTimeout), nullopt for
// none; 0 when it is past.
std::optional<std::chrono::seconds> timeLeft(const std::string& value) {
  auto j = json::parse(value, nullptr, false);
  if (!j.is_object() || !j.contains("expires") || !j["expires"].is_number_integer()) return std::nullopt;
  const json& expires = j["expires"];
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  if (expires.is_number_unsigned() && expires.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::chrono::seconds(kLongestTimeout);
  const std::int64_t at = expires.get<std::int64_t>();
  if (at <= now) return std::chrono::seconds(0);
  return std::chrono::seconds(std::min(at - now, kLongestTimeout));
}

Result<Address> parseKeyAddress(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    if (auto single = parseAddress(text)) return *single;
    return Error{"not an address"};
  }
  return parseRange(text.substr(0, slash), text.substr(slash + 1));
}

}  // namespace

FleetKeys::FleetKeys(std::string blocked) : blocked_(std::move(blocked)) {}

std::string FleetKeys::keyOf(const Address& address) const { return blocked_ + address.text(); }

std::optional<Address> FleetKeys::addressOf(const std::string& key) const {
  if (key.rfind(blocked_, 0) != 0) return std::nullopt;
  std::string_view text = std::string_view(key).substr(blocked_.size());
  // The canonical key is the text of the address as the endpoints take
  // it: an IPv4-mapped form ("::ffff:192.0.2.1") is the IPv4 address's.
  auto address = parseKeyAddress(text);
  if (!address || unmapped(*address).text() != text) return std::nullopt;
  return *address;
}

FleetKeys::Decision FleetKeys::decide(const std::string& key, const std::string& value,
                                      const std::vector<Allowlist::Entry>& guard) const {
  Decision decision;
  if (key.rfind(blocked_, 0) != 0) {
    decision.skipped = "not under " + blocked_;
    return decision;
  }
  std::string_view text = std::string_view(key).substr(blocked_.size());
  if (text.rfind(kStep, 0) == 0) {
    decision.quiet = true;
    return decision;
  }
  auto address = parseKeyAddress(text);
  if (!address) {
    decision.skipped = "not an address or range";
    return decision;
  }
  if (const std::string canonical = unmapped(*address).text(); canonical != text) {
    decision.skipped = "not the canonical key of " + canonical + " (" + blocked_ + canonical + ")";
    return decision;
  }
  for (const Allowlist::Entry& kept : guard)
    if (overlaps(*address, kept.range)) {
      decision.skipped = "it would lock this host out (" + kept.shown + ")";
      return decision;
    }
  auto left = timeLeft(value);
  if (left && left->count() == 0) {
    decision.quiet = true;
    return decision;
  }
  decision.entry = BulkEntry{*address, left};
  return decision;
}
