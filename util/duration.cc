/*
 * Adds up number-and-unit pairs from left to right, or takes bare digits as seconds, and refuses
 * the text at the first fault.
 */
#include "util/duration.h"

#include <cstdint>

std::optional<std::chrono::seconds> parseDuration(std::string_view text) {
  if (text.empty() || text.size() > 32) return std::nullopt;
  std::int64_t total = 0;
  size_t i = 0;
  bool plain = text.find_first_not_of("0123456789") == std::string_view::npos;
  char lastUnit = 0;
  while (i < text.size()) {
    std::int64_t value = 0;
    size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      // Checked at each digit, so value stays within a year and neither this nor the
      // multiplication below can overflow.
      if (value > kLongestDuration.count()) return std::nullopt;
      ++i;
    }
    if (i == start) return std::nullopt;
    std::int64_t unit = 1;
    if (!plain) {
      // Once a unit is used, each number needs one: "1h30" is refused.
      if (i >= text.size()) return std::nullopt;
      // Units in falling order, each at most once.
      static constexpr std::string_view kUnits = "dhms";
      size_t which = kUnits.find(text[i]);
      // "1h30m" gives places 1 then 2, so 3600 + 1800 = 5400; "30m1h" and "1h1h" fail here.
      if (which == std::string_view::npos || (lastUnit && kUnits.find(lastUnit) >= which))
        return std::nullopt;
      static constexpr std::int64_t kSeconds[] = {86400, 3600, 60, 1};
      unit = kSeconds[which];
      lastUnit = text[i++];
    }
    total += value * unit;
    if (total > kLongestDuration.count()) return std::nullopt;
  }
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(total);
}
