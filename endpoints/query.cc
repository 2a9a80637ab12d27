/*
 * Reads raw query strings without decoding them. Both functions walk the query through one
 * splitter and stop it early by returning false: one at the first value found, the other at the
 * first fault.
 */
#include "endpoints/query.h"

#include <algorithm>
#include <vector>

#include "firewall/firewall.h"
#include "http/http.h"
#include "util/log.h"

namespace {

// Calls each(name, value) for every non-empty piece of the query, until it
// returns false; value is nullopt for a piece without "=".
template <typename Each>
void eachParameter(std::string_view query, Each each) {
  while (!query.empty()) {
    // Without another "&" find gives npos, which min turns into the rest of the query. "a=1&&b=2"
    // yields "a=1", an empty piece that is skipped, then "b=2".
    size_t end = std::min(query.find('&'), query.size());
    std::string_view pair = query.substr(0, end);
    query.remove_prefix(std::min(end + 1, query.size()));
    if (pair.empty()) continue;
    size_t equals = std::min(pair.find('='), pair.size());
    std::optional<std::string_view> value;
    if (equals < pair.size()) value = pair.substr(equals + 1);
    if (!each(pair.substr(0, equals), value)) return;
  }
}

}  // namespace

std::optional<std::string> queryValue(const std::string& query, std::string_view name) {
  std::optional<std::string> found;
  eachParameter(query, [&](std::string_view key, std::optional<std::string_view> value) {
    // A piece without "=" is passed over, so "timeout&timeout=1h" gives "1h", while "timeout="
    // gives an empty string, not nullopt.
    if (key == name && value) found = std::string(*value);
    return !found;
  });
  return found;
}

bool queryTaken(const std::string& query, std::initializer_list<std::string_view> taken, std::string_view processing,
                HttpResponse& response) {
  if (!firewall().takesSetsOfAddresses()) return true;
  std::vector<std::string_view> seen;
  std::string refusal;
  eachParameter(query, [&](std::string_view name, std::optional<std::string_view> value) {
    if (std::find(taken.begin(), taken.end(), name) == taken.end())
      refusal = "unknown query parameter " + logger::shown(name);
    else if (std::find(seen.begin(), seen.end(), name) != seen.end())
      refusal = "query parameter " + logger::shown(name) + " given twice";
    else if (!value)
      refusal = "query parameter " + logger::shown(name) + " without a value";
    // Recorded after the checks, or a name's first use would count as its repeat.
    seen.push_back(name);
    return refusal.empty();
  });
  if (refusal.empty()) return true;
  logger::joined({processing, "refused:", refusal});
  answerError(response, 400, refusal);
  return false;
}
