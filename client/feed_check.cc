/*
 * Judges a feed line by splitting it into words and testing them in turn, giving the first reason
 * to refuse it or an empty string. The verdict also rests on two flags: add, and chainOnly, which
 * learn() sets from a refusal and nothing here clears, so a line that passed before may be refused
 * after.
 */
#include "client/feed_check.h"

#include <vector>

#include "address/address_text.h"
#include "util/duration.h"

namespace {

constexpr std::string_view kChainOnly = "only valid ipv4 address supported";
constexpr std::string_view kNoTimeouts = "timeouts need -backend nftables";

// Words as the service splits a line: runs of characters other than blanks
// and tabs.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  // Three words are enough for refusal() to see one too many, so "a b c d" gives a, b and c.
  while (out.size() < 3) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    if (at == line.size()) break;
    size_t start = at;
    while (at < line.size() && line[at] != ' ' && line[at] != '\t') ++at;
    out.push_back(line.substr(start, at - start));
  }
  return out;
}

}  // namespace

std::string FeedCheck::refusal(std::string_view line) const {
  auto w = words(line);
  if (w.empty()) return "not a valid address";
  if (w.size() > 1 && !add) return "more than an address";
  if (w.size() > 2) return "more than an address and a timeout";
  bool v6 = false;
  if (size_t slash = w[0].find('/'); slash != std::string_view::npos) {
    // Comes before the parsing, so even a malformed range is refused in these words.
    if (chainOnly) return std::string(kChainOnly);
    auto range = parseRange(w[0].substr(0, slash), w[0].substr(slash + 1));
    if (!range) return range.error().text == "host bits set" ? "range has host bits set" : "not a valid range";
    v6 = range->v6;
  } else if (auto single = parseAddress(w[0])) {
    v6 = single->v6;
  } else {
    return "not a valid address";
  }
  if (chainOnly && v6) return std::string(kChainOnly);
  if (w.size() > 1) {
    if (chainOnly) return std::string(kNoTimeouts);
    if (!parseDuration(w[1])) return "invalid timeout";
  }
  return "";
}

void FeedCheck::learn(std::string_view why) {
  if (why == kChainOnly || why == kNoTimeouts) chainOnly = true;
}
