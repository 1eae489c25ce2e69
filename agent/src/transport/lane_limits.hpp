#pragma once
// Every time limit of the lanes in one place; tests pass shortened ones.

#include <chrono>
#include <cstdint>

namespace kavlud::transport {

struct LaneLimits {
  std::chrono::milliseconds tick{5'000};              // keep-alive period; late ticks delay the next
  std::chrono::milliseconds silence{16'000};          // "more than 15 whole seconds" without a read
  std::chrono::milliseconds backoff_base{250};        // shifted left by min(attempt, 4)
  std::chrono::milliseconds pairing_timeout{45'000};  // the relay's (or host's) answer line
  std::chrono::milliseconds hello_timeout{5'000};     // accepting side: the whole hello line
  std::chrono::milliseconds proof{10'000};            // accepting side: the lane's first sealed frame
  std::chrono::milliseconds direct_connect{5'000};    // viewer: one direct lane opening
};

// 250 ms shifted left by min(attempt, 4): 250, 500, 1000, 2000, then 4000 ms.
[[nodiscard]] constexpr std::chrono::milliseconds backoff_delay(std::chrono::milliseconds base,
                                                                std::uint32_t attempt) noexcept {
  const std::uint32_t shift = attempt < 4 ? attempt : 4;
  return base * (std::int64_t{1} << shift);
}

// Adds one to a failure count without wrapping.
[[nodiscard]] constexpr std::uint32_t saturating_increment(std::uint32_t count) noexcept {
  return count == UINT32_MAX ? count : count + 1;
}

}  // namespace kavlud::transport
