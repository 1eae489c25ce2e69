#include "metrics/session_metrics.hpp"

namespace kavlud::metrics {

std::optional<std::chrono::steady_clock::time_point> SessionMetrics::signaling_started() const {
  std::lock_guard lock(mutex_);
  return signaling_started_;
}

void mark_signaling_connected(SessionMetrics& metrics) {
  std::lock_guard lock(metrics.mutex_);
  if (!metrics.signaling_started_) metrics.signaling_started_ = std::chrono::steady_clock::now();
}

void mark_crypto_ready(SessionMetrics& metrics) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::uint64_t expected = 0;
  // 0 means unset; a clock before 1970 still marks the session as ready.
  const std::uint64_t value = now > 0 ? static_cast<std::uint64_t>(now) : 1;
  metrics.crypto_ready_unix_ms.compare_exchange_strong(expected, value);
}

}  // namespace kavlud::metrics
