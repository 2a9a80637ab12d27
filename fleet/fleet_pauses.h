// The pauses of the fleet thread: the backoff after a failure, and the
// jitter that keeps hosts that failed together from trying again together.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

namespace fleet_pauses {

inline constexpr std::chrono::milliseconds kFirstBackoff{100};
inline constexpr std::chrono::milliseconds kLastBackoff{5'000};

// The pause with up to half of it more or less, at random: hosts that
// failed together do not all try again together.
inline std::chrono::milliseconds jittered(std::chrono::milliseconds pause) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const auto half = pause.count() / 2;
  if (half == 0) return pause;
  return std::chrono::milliseconds(pause.count() - half + static_cast<std::int64_t>(random() % (2 * half + 1)));
}

}  // namespace fleet_pauses
