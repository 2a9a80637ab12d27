// Durations as people write them: "90" (seconds), "90s", "1h30m", "2d".
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

// The longest duration taken (a year); longer, zero or malformed: nullopt.
inline constexpr std::chrono::seconds kLongestDuration{365LL * 24 * 3600};

std::optional<std::chrono::seconds> parseDuration(std::string_view text);
