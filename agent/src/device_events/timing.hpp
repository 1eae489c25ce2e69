#pragma once
// The time rules of the device event stream: its limits, the accepted
// validity of credentials, the renewal deadline and the back-off between
// attempts. Pure functions, so the series can be checked without waiting.

#include <chrono>
#include <cstdint>

namespace kavlud::device_events {

using std::chrono::milliseconds;

// The product's values; tests shorten them.
struct DeviceEventLimits {
  // Accepted remaining validity of credentials, both ends included, in whole
  // seconds of the wall clock.
  std::int64_t min_validity_seconds = 6;
  std::int64_t max_validity_seconds = 900;
  // TCP, TLS and the WebSocket handshake together.
  milliseconds connect_timeout{10'000};
  milliseconds auth_send_timeout{10'000};
  milliseconds ready_timeout{10'000};
  milliseconds ping_period{25'000};
  milliseconds ping_send_timeout{10'000};
  // A live connection without "pong" or "state_changed" for this long ends.
  milliseconds silence_limit{60'000};
  // A live connection ends this long before its credentials expire, but no
  // sooner than `min_live` after "ready".
  milliseconds renewal_margin{5'000};
  milliseconds min_live{1'000};
  // An attempt that lasted this long resets the back-off.
  milliseconds stable_attempt{30'000};
  // Back-off base: backoff_unit * 2^min(failed_attempts, 6), at most backoff_cap.
  milliseconds backoff_unit{1'000};
  milliseconds backoff_cap{60'000};
  // The pause after the service said it has no channel, or gave credentials
  // of another version or device.
  milliseconds long_wait{300'000};
  // The random addition to every pause: (r mod 1000) * jitter_unit.
  milliseconds jitter_unit{1};
  // The supervisor's timer: while live with nothing needing attention, and
  // otherwise.
  milliseconds check_period_live{30'000};
  milliseconds check_period_idle{1'000};
};

// Whether credentials expiring at `expires_at` are worth using at `now`
// (both whole seconds since the Unix epoch).
[[nodiscard]] bool validity_acceptable(std::int64_t expires_at, std::int64_t now, const DeviceEventLimits& limits);

// How long after "ready" the connection ends for renewal: the larger of
// `min_live` and the remaining validity minus `renewal_margin`.
[[nodiscard]] milliseconds renewal_delay(std::int64_t expires_at, std::int64_t now, const DeviceEventLimits& limits);

// The stream task's back-off, kept across attempts.
class Backoff {
 public:
  explicit Backoff(const DeviceEventLimits& limits) : limits_(&limits) {}

  // A live connection that ended for renewal clears the count.
  void reset() noexcept { failed_attempts_ = 0; }

  // The pause after an attempt that lasted `attempt`: the base of the rule
  // plus the jitter from `random`; updates the count of failed attempts.
  [[nodiscard]] milliseconds next_pause(milliseconds attempt, bool long_wait, std::uint16_t random);

  [[nodiscard]] std::uint32_t failed_attempts() const noexcept { return failed_attempts_; }

 private:
  const DeviceEventLimits* limits_;
  std::uint32_t failed_attempts_ = 0;
};

}  // namespace kavlud::device_events
