#pragma once
// The per-session metrics: the counters the capture, the lanes, the viewer's
// receive loop and the crypto code add to, the marks of a session's
// milestones, and the snapshot the metrics panel, the viewer status, the
// host's debug report and the traffic report read.
//
// Counters are kept twice: for the current connection and as the totals of
// the connections before it. A new connection folds the current counters
// into the totals (atomic exchange, so an addition racing with the fold is
// counted once, in one of the two), so a snapshot always shows whole-session
// figures while the connection clock restarts.
//
// Shared by reference counting between a session's tasks and threads; every
// member is safe to use from any thread. The clock-taking functions have a
// twin that takes the instant, for tests.

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kavlud::metrics {

// The counters of one connection, in the order the snapshot reads them, and
// the connection's frame marks. The capture, the host's video writer and
// the viewer's receive loop each add to their own members.
struct ConnectionCounters {
  std::atomic<std::uint64_t> tile_batches_sent{0};
  std::atomic<std::uint64_t> full_refresh_sent{0};
  std::atomic<std::uint64_t> frames_coalesced{0};
  std::atomic<std::uint64_t> video_bytes_sent{0};
  std::atomic<std::uint64_t> transport_bytes_sent{0};
  std::atomic<std::uint64_t> transport_bytes_received{0};
  std::atomic<std::uint64_t> cursor_updates_sent{0};
  std::atomic<std::uint64_t> capture_packets_sent{0};
  std::atomic<std::uint64_t> video_packets_received{0};
  std::atomic<std::uint64_t> frames_decoded{0};
  std::atomic<std::uint64_t> frames_stale_dropped{0};
  std::atomic<std::uint64_t> decode_errors{0};
  std::atomic<std::uint64_t> keyframe_requests_sent{0};
  std::atomic<std::uint64_t> cursor_updates_received{0};
  std::atomic<std::uint64_t> crypto_replay_rejected{0};
  std::atomic<std::uint64_t> crypto_decrypt_failed{0};

  // Set while the capture saw no activity for 3 s or more.
  std::atomic<bool> capture_idle{false};
  // UNIX milliseconds of the connection's first and last frame (sent on the
  // host, decoded on the viewer); 0 while unset.
  std::atomic<std::uint64_t> first_frame_unix_ms{0};
  std::atomic<std::uint64_t> last_frame_unix_ms{0};

  // Everything back to 0 and false.
  void reset();
};

// Time to first video: from the session's first signaling connect to its
// first decoded frame. Shared between a session's store and the stores of
// its transport candidates.
struct FirstVideoTiming {
  mutable std::mutex mutex;
  std::optional<std::uint64_t> time_to_first_video_ms;                  // guarded by mutex
  std::optional<std::chrono::steady_clock::time_point> signaling_start;  // guarded by mutex
};

class SessionMetrics {
 public:
  // A fresh store with a timing record of its own.
  SessionMetrics();
  // A fresh store sharing `timing` (a transport candidate's).
  explicit SessionMetrics(std::shared_ptr<FirstVideoTiming> timing);
  SessionMetrics(const SessionMetrics&) = delete;
  SessionMetrics& operator=(const SessionMetrics&) = delete;

  // The first signaling connect of the session; none before.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> signaling_started() const;
  [[nodiscard]] std::optional<std::string> role() const;
  void set_role(std::optional<std::string> role);

  // UNIX milliseconds; 0 means unset.
  std::atomic<std::uint64_t> session_start_unix_ms{0};
  std::atomic<std::uint64_t> connection_start_unix_ms{0};
  // When the session keys were agreed for the current connection.
  std::atomic<std::uint64_t> crypto_ready_unix_ms{0};
  std::atomic<std::uint64_t> reconnect_count{0};

  ConnectionCounters current;
  // Only the sixteen counters are used.
  ConnectionCounters totals;

  const std::shared_ptr<FirstVideoTiming> timing;

 private:
  friend void record_decoder_result(SessionMetrics&, std::uint64_t, std::chrono::steady_clock::time_point);
  friend double rolling_fps_at(SessionMetrics&, std::uint64_t);
  friend void reset_rolling_fps(SessionMetrics&);

  mutable std::mutex role_mutex_;
  std::optional<std::string> role_;  // guarded by role_mutex_
  std::mutex window_mutex_;
  std::deque<std::uint64_t> decoded_frames_;  // UNIX ms, oldest first; guarded by window_mutex_
};

// UNIX milliseconds now; 0 for a clock before 1970.
[[nodiscard]] std::uint64_t wall_clock_ms();

// The frame rates of the capture's levels 0..4; a larger level counts as 4.
[[nodiscard]] std::uint32_t frame_rate_for_level(std::uint32_t level);

// A transport of the session connected: folds the finished connection's
// counters into the totals (a later connection also counts one reconnect),
// restarts the connection clock and stores the role.
void begin_connection_metrics(SessionMetrics& metrics, std::optional<std::string> role);
void begin_connection_metrics(SessionMetrics& metrics, std::optional<std::string> role, std::uint64_t now_ms);

// Back to the fresh state, the first-video timing included.
void reset_session_metrics(SessionMetrics& metrics);

// A store for a transport candidate: session start, connection start,
// crypto-ready time and role copied, everything else fresh; the timing
// record is shared.
[[nodiscard]] std::shared_ptr<SessionMetrics> clone_metrics_for_candidate(const SessionMetrics& from);

// Keeps the first signaling connect of the session.
void mark_signaling_connected(SessionMetrics& metrics);
// Keeps the first key agreement of the connection.
void mark_crypto_ready(SessionMetrics& metrics);

// The viewer decoded one frame.
void record_decoder_result(SessionMetrics& metrics);
void record_decoder_result(SessionMetrics& metrics, std::uint64_t now_ms, std::chrono::steady_clock::time_point steady);

[[nodiscard]] std::optional<std::uint64_t> read_time_to_first_video_ms(const SessionMetrics& metrics);

// Empties the rolling frame window.
void reset_rolling_fps(SessionMetrics& metrics);

// One snapshot; see the key table of session_metrics_json.
struct SessionMetricsSnapshot {
  std::uint64_t session_duration_ms = 0;
  std::uint64_t connection_duration_ms = 0;
  std::uint64_t reconnect_count = 0;
  std::optional<std::uint64_t> crypto_ready_ms;
  std::optional<std::uint64_t> first_frame_ms;
  std::optional<std::uint64_t> last_frame_age_ms;
  std::optional<std::uint64_t> last_presented_age_ms;  // filled by the metrics command only
  std::optional<std::string> role;
  std::uint32_t capture_fps_target = 0;
  bool capture_idle = false;
  std::uint64_t tile_batches_sent = 0;
  std::uint64_t full_refresh_sent = 0;
  double tile_ratio = 0;
  std::uint64_t frames_coalesced = 0;
  std::uint64_t video_bytes_sent = 0;
  std::uint64_t transport_bytes_sent = 0;
  std::uint64_t transport_bytes_received = 0;
  std::uint64_t cursor_updates_sent = 0;
  std::uint64_t capture_packets_sent = 0;
  std::uint64_t video_packets_received = 0;
  std::uint64_t frames_decoded = 0;
  std::uint64_t frames_stale_dropped = 0;
  std::uint64_t decode_errors = 0;
  std::uint64_t keyframe_requests_sent = 0;
  std::uint64_t cursor_updates_received = 0;
  double effective_fps = 0;
  double rolling_fps = 0;
  std::uint64_t crypto_replay_rejected = 0;
  std::uint64_t crypto_decrypt_failed = 0;
};

// Reads the store (atomic loads, not one consistent instant) and prunes
// the rolling window. `target_fps` is reported unless the capture is idle.
[[nodiscard]] SessionMetricsSnapshot snapshot_session_metrics(SessionMetrics& metrics, std::uint32_t target_fps);
[[nodiscard]] SessionMetricsSnapshot snapshot_session_metrics(SessionMetrics& metrics, std::uint32_t target_fps,
                                                              std::uint64_t now_ms);

// The snapshot's keys in field order, unset values as null, and
// last_presented_age_ms only when it is set.
[[nodiscard]] nlohmann::ordered_json session_metrics_json(const SessionMetricsSnapshot& snapshot);
// The same keys in ascending order (for the debug report's sorted maps).
[[nodiscard]] nlohmann::json session_metrics_sorted_json(const SessionMetricsSnapshot& snapshot);

}  // namespace kavlud::metrics
