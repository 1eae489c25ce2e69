#include "metrics/session_metrics.hpp"

#include <array>

namespace kavlud::metrics {
namespace {

using Counter = std::atomic<std::uint64_t> ConnectionCounters::*;

// The sixteen counters, in snapshot order.
constexpr std::array<Counter, 16> kCounters{
    &ConnectionCounters::tile_batches_sent,       &ConnectionCounters::full_refresh_sent,
    &ConnectionCounters::frames_coalesced,        &ConnectionCounters::video_bytes_sent,
    &ConnectionCounters::transport_bytes_sent,    &ConnectionCounters::transport_bytes_received,
    &ConnectionCounters::cursor_updates_sent,     &ConnectionCounters::capture_packets_sent,
    &ConnectionCounters::video_packets_received,  &ConnectionCounters::frames_decoded,
    &ConnectionCounters::frames_stale_dropped,    &ConnectionCounters::decode_errors,
    &ConnectionCounters::keyframe_requests_sent,  &ConnectionCounters::cursor_updates_received,
    &ConnectionCounters::crypto_replay_rejected,  &ConnectionCounters::crypto_decrypt_failed,
};

constexpr std::uint64_t kRollingWindowMs = 2000;

// Age of `at` at `now`; a time in the future is 0 old.
std::uint64_t age(std::uint64_t now, std::uint64_t at) { return at > now ? 0 : now - at; }

void prune(std::deque<std::uint64_t>& window, std::uint64_t now) {
  while (!window.empty() && age(now, window.front()) > kRollingWindowMs) window.pop_front();
}

std::uint64_t both(const SessionMetrics& m, Counter counter) {
  return (m.totals.*counter).load(std::memory_order_relaxed) + (m.current.*counter).load(std::memory_order_relaxed);
}

// `mark` - `start` when the start is set and the mark is not earlier.
std::optional<std::uint64_t> since_start(std::uint64_t start, std::uint64_t mark) {
  if (start == 0 || mark < start) return std::nullopt;
  return mark - start;
}

template <class Json>
void fill(Json& out, const SessionMetricsSnapshot& s, bool with_presented) {
  auto optional = [](const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); };
  out["session_duration_ms"] = s.session_duration_ms;
  out["connection_duration_ms"] = s.connection_duration_ms;
  out["reconnect_count"] = s.reconnect_count;
  out["crypto_ready_ms"] = optional(s.crypto_ready_ms);
  out["first_frame_ms"] = optional(s.first_frame_ms);
  out["last_frame_age_ms"] = optional(s.last_frame_age_ms);
  if (with_presented && s.last_presented_age_ms) out["last_presented_age_ms"] = *s.last_presented_age_ms;
  out["role"] = s.role ? Json(*s.role) : Json(nullptr);
  out["capture_fps_target"] = s.capture_fps_target;
  out["capture_idle"] = s.capture_idle;
  out["tile_batches_sent"] = s.tile_batches_sent;
  out["full_refresh_sent"] = s.full_refresh_sent;
  out["tile_ratio"] = s.tile_ratio;
  out["frames_coalesced"] = s.frames_coalesced;
  out["video_bytes_sent"] = s.video_bytes_sent;
  out["transport_bytes_sent"] = s.transport_bytes_sent;
  out["transport_bytes_received"] = s.transport_bytes_received;
  out["cursor_updates_sent"] = s.cursor_updates_sent;
  out["capture_packets_sent"] = s.capture_packets_sent;
  out["video_packets_received"] = s.video_packets_received;
  out["frames_decoded"] = s.frames_decoded;
  out["frames_stale_dropped"] = s.frames_stale_dropped;
  out["decode_errors"] = s.decode_errors;
  out["keyframe_requests_sent"] = s.keyframe_requests_sent;
  out["cursor_updates_received"] = s.cursor_updates_received;
  out["effective_fps"] = s.effective_fps;
  out["rolling_fps"] = s.rolling_fps;
  out["crypto_replay_rejected"] = s.crypto_replay_rejected;
  out["crypto_decrypt_failed"] = s.crypto_decrypt_failed;
}

}  // namespace

void ConnectionCounters::reset() {
  for (Counter counter : kCounters) (this->*counter).store(0);
  capture_idle.store(false);
  first_frame_unix_ms.store(0);
  last_frame_unix_ms.store(0);
}

SessionMetrics::SessionMetrics() : SessionMetrics(std::make_shared<FirstVideoTiming>()) {}

SessionMetrics::SessionMetrics(std::shared_ptr<FirstVideoTiming> shared_timing) : timing(std::move(shared_timing)) {}

std::optional<std::chrono::steady_clock::time_point> SessionMetrics::signaling_started() const {
  std::lock_guard lock(timing->mutex);
  return timing->signaling_start;
}

std::optional<std::string> SessionMetrics::role() const {
  std::lock_guard lock(role_mutex_);
  return role_;
}

void SessionMetrics::set_role(std::optional<std::string> role) {
  std::lock_guard lock(role_mutex_);
  role_ = std::move(role);
}

std::uint64_t wall_clock_ms() {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::uint32_t frame_rate_for_level(std::uint32_t level) {
  constexpr std::array<std::uint32_t, 5> kRates{30, 20, 15, 10, 5};
  return kRates[level > 4 ? 4 : level];
}

void begin_connection_metrics(SessionMetrics& metrics, std::optional<std::string> role) {
  begin_connection_metrics(metrics, std::move(role), wall_clock_ms());
}

void begin_connection_metrics(SessionMetrics& metrics, std::optional<std::string> role, std::uint64_t now_ms) {
  if (metrics.session_start_unix_ms.load() != 0) {
    for (Counter counter : kCounters) {
      const std::uint64_t finished = (metrics.current.*counter).exchange(0);
      if (finished != 0) (metrics.totals.*counter).fetch_add(finished);
    }
    metrics.reconnect_count.fetch_add(1);
  } else {
    metrics.session_start_unix_ms.store(now_ms);
    for (Counter counter : kCounters) (metrics.current.*counter).store(0);
  }
  metrics.connection_start_unix_ms.store(now_ms);
  metrics.crypto_ready_unix_ms.store(0);
  metrics.current.first_frame_unix_ms.store(0);
  metrics.current.last_frame_unix_ms.store(0);
  metrics.current.capture_idle.store(false);
  reset_rolling_fps(metrics);
  metrics.set_role(std::move(role));
}

void reset_session_metrics(SessionMetrics& metrics) {
  {
    std::lock_guard lock(metrics.timing->mutex);
    metrics.timing->time_to_first_video_ms.reset();
    metrics.timing->signaling_start.reset();
  }
  metrics.session_start_unix_ms.store(0);
  metrics.connection_start_unix_ms.store(0);
  metrics.crypto_ready_unix_ms.store(0);
  metrics.reconnect_count.store(0);
  metrics.current.reset();
  metrics.totals.reset();
  reset_rolling_fps(metrics);
  metrics.set_role(std::nullopt);
}

std::shared_ptr<SessionMetrics> clone_metrics_for_candidate(const SessionMetrics& from) {
  auto fresh = std::make_shared<SessionMetrics>(from.timing);
  fresh->session_start_unix_ms.store(from.session_start_unix_ms.load());
  fresh->connection_start_unix_ms.store(from.connection_start_unix_ms.load());
  fresh->crypto_ready_unix_ms.store(from.crypto_ready_unix_ms.load());
  fresh->set_role(from.role());
  return fresh;
}

void mark_signaling_connected(SessionMetrics& metrics) {
  std::lock_guard lock(metrics.timing->mutex);
  if (!metrics.timing->signaling_start) metrics.timing->signaling_start = std::chrono::steady_clock::now();
}

void mark_crypto_ready(SessionMetrics& metrics) {
  std::uint64_t expected = 0;
  // 0 means unset; a clock before 1970 still marks the session as ready.
  const std::uint64_t now = wall_clock_ms();
  metrics.crypto_ready_unix_ms.compare_exchange_strong(expected, now > 0 ? now : 1);
}

void record_decoder_result(SessionMetrics& metrics) {
  record_decoder_result(metrics, wall_clock_ms(), std::chrono::steady_clock::now());
}

void record_decoder_result(SessionMetrics& metrics, std::uint64_t now_ms, std::chrono::steady_clock::time_point steady) {
  {
    std::lock_guard lock(metrics.timing->mutex);
    if (!metrics.timing->time_to_first_video_ms && metrics.timing->signaling_start) {
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(steady - *metrics.timing->signaling_start).count();
      metrics.timing->time_to_first_video_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
    }
  }
  metrics.current.frames_decoded.fetch_add(1);
  {
    std::lock_guard lock(metrics.window_mutex_);
    prune(metrics.decoded_frames_, now_ms);
    metrics.decoded_frames_.push_back(now_ms);
  }
  std::uint64_t unset = 0;
  metrics.current.first_frame_unix_ms.compare_exchange_strong(unset, now_ms);
  metrics.current.last_frame_unix_ms.store(now_ms);
}

std::optional<std::uint64_t> read_time_to_first_video_ms(const SessionMetrics& metrics) {
  std::lock_guard lock(metrics.timing->mutex);
  return metrics.timing->time_to_first_video_ms;
}

void reset_rolling_fps(SessionMetrics& metrics) {
  std::lock_guard lock(metrics.window_mutex_);
  metrics.decoded_frames_.clear();
}

double rolling_fps_at(SessionMetrics& metrics, std::uint64_t now_ms) {
  std::lock_guard lock(metrics.window_mutex_);
  prune(metrics.decoded_frames_, now_ms);
  return static_cast<double>(metrics.decoded_frames_.size()) * 0.5;
}

SessionMetricsSnapshot snapshot_session_metrics(SessionMetrics& metrics, std::uint32_t target_fps) {
  return snapshot_session_metrics(metrics, target_fps, wall_clock_ms());
}

SessionMetricsSnapshot snapshot_session_metrics(SessionMetrics& metrics, std::uint32_t target_fps,
                                                std::uint64_t now_ms) {
  SessionMetricsSnapshot s;
  const std::uint64_t session_start = metrics.session_start_unix_ms.load();
  const std::uint64_t connection_start = metrics.connection_start_unix_ms.load();
  const std::uint64_t last_frame = metrics.current.last_frame_unix_ms.load();
  if (session_start != 0 && now_ms >= session_start) s.session_duration_ms = now_ms - session_start;
  if (connection_start != 0 && now_ms >= connection_start) s.connection_duration_ms = now_ms - connection_start;
  s.reconnect_count = metrics.reconnect_count.load();
  s.crypto_ready_ms = since_start(connection_start, metrics.crypto_ready_unix_ms.load());
  s.first_frame_ms = since_start(connection_start, metrics.current.first_frame_unix_ms.load());
  if (last_frame != 0) s.last_frame_age_ms = age(now_ms, last_frame);
  s.role = metrics.role();
  s.capture_idle = metrics.current.capture_idle.load();
  s.capture_fps_target = s.capture_idle ? 2 : target_fps;
  s.tile_batches_sent = both(metrics, &ConnectionCounters::tile_batches_sent);
  s.full_refresh_sent = both(metrics, &ConnectionCounters::full_refresh_sent);
  const std::uint64_t batches = s.tile_batches_sent + s.full_refresh_sent;
  s.tile_ratio = batches == 0 ? 0.0 : static_cast<double>(s.tile_batches_sent) / static_cast<double>(batches);
  s.frames_coalesced = both(metrics, &ConnectionCounters::frames_coalesced);
  s.video_bytes_sent = both(metrics, &ConnectionCounters::video_bytes_sent);
  s.transport_bytes_sent = both(metrics, &ConnectionCounters::transport_bytes_sent);
  s.transport_bytes_received = both(metrics, &ConnectionCounters::transport_bytes_received);
  s.cursor_updates_sent = both(metrics, &ConnectionCounters::cursor_updates_sent);
  s.capture_packets_sent = both(metrics, &ConnectionCounters::capture_packets_sent);
  s.video_packets_received = both(metrics, &ConnectionCounters::video_packets_received);
  s.frames_decoded = both(metrics, &ConnectionCounters::frames_decoded);
  s.frames_stale_dropped = both(metrics, &ConnectionCounters::frames_stale_dropped);
  s.decode_errors = both(metrics, &ConnectionCounters::decode_errors);
  s.keyframe_requests_sent = both(metrics, &ConnectionCounters::keyframe_requests_sent);
  s.cursor_updates_received = both(metrics, &ConnectionCounters::cursor_updates_received);
  s.effective_fps = s.session_duration_ms == 0
                        ? 0.0
                        : static_cast<double>(s.frames_decoded) / (static_cast<double>(s.session_duration_ms) / 1000.0);
  s.rolling_fps = rolling_fps_at(metrics, now_ms);
  s.crypto_replay_rejected = both(metrics, &ConnectionCounters::crypto_replay_rejected);
  s.crypto_decrypt_failed = both(metrics, &ConnectionCounters::crypto_decrypt_failed);
  return s;
}

nlohmann::ordered_json session_metrics_json(const SessionMetricsSnapshot& snapshot) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  fill(out, snapshot, true);
  return out;
}

nlohmann::json session_metrics_sorted_json(const SessionMetricsSnapshot& snapshot) {
  nlohmann::json out = nlohmann::json::object();
  fill(out, snapshot, false);
  return out;
}

}  // namespace kavlud::metrics
