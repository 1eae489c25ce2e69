#include "device_events/timing.hpp"

#include <algorithm>
#include <limits>

namespace kavlud::device_events {

bool validity_acceptable(std::int64_t expires_at, std::int64_t now, const DeviceEventLimits& limits) {
  // Subtracting far-apart 64-bit values could overflow; such values are
  // never acceptable anyway.
  if (expires_at < now) return false;
  const auto remaining = static_cast<std::uint64_t>(expires_at) - static_cast<std::uint64_t>(now);
  return remaining >= static_cast<std::uint64_t>(limits.min_validity_seconds) &&
         remaining <= static_cast<std::uint64_t>(limits.max_validity_seconds);
}

milliseconds renewal_delay(std::int64_t expires_at, std::int64_t now, const DeviceEventLimits& limits) {
  // Callers checked the validity, so the difference is small; clamp anyway.
  const std::int64_t remaining = std::clamp<std::int64_t>(expires_at - now, -1'000'000, 1'000'000);
  const milliseconds until_renewal = std::chrono::seconds(remaining) - limits.renewal_margin;
  return std::max(limits.min_live, until_renewal);
}

milliseconds Backoff::next_pause(milliseconds attempt, bool long_wait, std::uint16_t random) {
  milliseconds base;
  if (attempt >= limits_->stable_attempt) {
    base = limits_->backoff_unit;
    failed_attempts_ = 1;
  } else {
    const std::uint32_t exponent = std::min<std::uint32_t>(failed_attempts_, 6);
    base = std::min(limits_->backoff_unit * (std::int64_t{1} << exponent), limits_->backoff_cap);
    if (failed_attempts_ != std::numeric_limits<std::uint32_t>::max()) ++failed_attempts_;
  }
  if (long_wait) base = limits_->long_wait;
  return base + limits_->jitter_unit * (random % 1000);
}

}  // namespace kavlud::device_events
