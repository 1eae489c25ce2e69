#pragma once
// The per-session metrics: counters changed by atomic additions and the
// marks of a session's milestones. Shared by reference counting between the
// session's tasks; every member is safe to use from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace kavlud::metrics {

struct SessionMetrics {
  // When the first signaling attempt of the session started (viewer side).
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> signaling_started() const;
  // UNIX milliseconds at which the session keys were first agreed; 0 before.
  std::atomic<std::uint64_t> crypto_ready_unix_ms{0};

 private:
  friend void mark_signaling_connected(SessionMetrics& metrics);
  mutable std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> signaling_started_;
};

// Stores now as the signaling start mark unless one is stored already.
void mark_signaling_connected(SessionMetrics& metrics);

// Stores now (UNIX milliseconds) as the crypto-ready time unless it is set.
void mark_crypto_ready(SessionMetrics& metrics);

}  // namespace kavlud::metrics
