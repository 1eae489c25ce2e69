// The session metrics: marks that keep their first moment, the fold of a
// finished connection into the totals, the snapshot's formulas on an
// injected clock, and the JSON layout.

#include "metrics/session_metrics.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace kavlud::metrics {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kT0 = 1'700'000'000'000;

TEST(SessionMetrics, MarksKeepTheFirstMoment) {
  SessionMetrics metrics;
  EXPECT_FALSE(metrics.signaling_started());
  EXPECT_EQ(metrics.crypto_ready_unix_ms.load(), 0u);
  mark_signaling_connected(metrics);
  mark_crypto_ready(metrics);
  const auto started = metrics.signaling_started();
  const auto ready = metrics.crypto_ready_unix_ms.load();
  ASSERT_TRUE(started);
  EXPECT_NE(ready, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  mark_signaling_connected(metrics);
  mark_crypto_ready(metrics);
  EXPECT_EQ(metrics.signaling_started(), started);
  EXPECT_EQ(metrics.crypto_ready_unix_ms.load(), ready);
}

TEST(SessionMetrics, FreshSnapshotHasZerosAndNulls) {
  SessionMetrics metrics;
  const auto json = session_metrics_json(snapshot_session_metrics(metrics, 30, kT0));
  EXPECT_EQ(json["session_duration_ms"], 0);
  EXPECT_EQ(json["connection_duration_ms"], 0);
  EXPECT_TRUE(json["crypto_ready_ms"].is_null());
  EXPECT_TRUE(json["first_frame_ms"].is_null());
  EXPECT_TRUE(json["last_frame_age_ms"].is_null());
  EXPECT_TRUE(json["role"].is_null());
  EXPECT_FALSE(json.contains("last_presented_age_ms"));
  EXPECT_EQ(json["tile_ratio"], 0.0);
  EXPECT_EQ(json["effective_fps"], 0.0);
  EXPECT_EQ(json["rolling_fps"], 0.0);
  EXPECT_EQ(json["capture_fps_target"], 30);
}

TEST(SessionMetrics, JsonKeysComeInFieldOrder) {
  SessionMetrics metrics;
  auto snapshot = snapshot_session_metrics(metrics, 30, kT0);
  snapshot.last_presented_age_ms = 5;
  const auto json = session_metrics_json(snapshot);
  const std::vector<std::string> expected{
      "session_duration_ms",    "connection_duration_ms", "reconnect_count",      "crypto_ready_ms",
      "first_frame_ms",         "last_frame_age_ms",      "last_presented_age_ms", "role",
      "capture_fps_target",     "capture_idle",           "tile_batches_sent",    "full_refresh_sent",
      "tile_ratio",             "frames_coalesced",       "video_bytes_sent",     "transport_bytes_sent",
      "transport_bytes_received", "cursor_updates_sent",  "capture_packets_sent", "video_packets_received",
      "frames_decoded",         "frames_stale_dropped",   "decode_errors",        "keyframe_requests_sent",
      "cursor_updates_received", "effective_fps",         "rolling_fps",          "crypto_replay_rejected",
      "crypto_decrypt_failed"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, expected);
  // The sorted form (the debug report's) leaves the page-only key out.
  const auto sorted = session_metrics_sorted_json(snapshot);
  EXPECT_EQ(sorted.size(), 28u);
  EXPECT_EQ(sorted.begin().key(), "capture_fps_target");
}

TEST(SessionMetrics, RatiosAndRates) {
  SessionMetrics metrics;
  begin_connection_metrics(metrics, "target", kT0);
  metrics.current.tile_batches_sent = 3;
  metrics.current.full_refresh_sent = 1;
  const auto start = std::chrono::steady_clock::now();
  // 120 frames over a 60 s session, 30 of them in the last 1.5 s.
  for (int i = 0; i < 90; ++i) record_decoder_result(metrics, kT0 + 1000 + static_cast<std::uint64_t>(i), start);
  for (int i = 0; i < 30; ++i) record_decoder_result(metrics, kT0 + 58'500 + 50 * static_cast<std::uint64_t>(i), start);
  const auto s = snapshot_session_metrics(metrics, 30, kT0 + 60'000);
  EXPECT_DOUBLE_EQ(s.tile_ratio, 0.75);
  EXPECT_EQ(s.frames_decoded, 120u);
  EXPECT_DOUBLE_EQ(s.effective_fps, 2.0);
  EXPECT_DOUBLE_EQ(s.rolling_fps, 15.0);
  EXPECT_EQ(s.first_frame_ms, 1000u);
  EXPECT_EQ(s.last_frame_age_ms, 60'000u - 58'500u - 50u * 29u);
  EXPECT_EQ(s.role, "target");
}

TEST(SessionMetrics, ReconnectFoldsTheFinishedConnection) {
  SessionMetrics metrics;
  begin_connection_metrics(metrics, "initiator", kT0);
  metrics.current.tile_batches_sent = 4;
  metrics.current.transport_bytes_received = 1000;
  mark_crypto_ready(metrics);
  record_decoder_result(metrics, kT0 + 10, std::chrono::steady_clock::now());
  begin_connection_metrics(metrics, "initiator", kT0 + 5000);
  metrics.current.transport_bytes_received = 24;
  const auto s = snapshot_session_metrics(metrics, 30, kT0 + 5010);
  EXPECT_EQ(s.reconnect_count, 1u);
  EXPECT_EQ(s.tile_batches_sent, 4u);
  EXPECT_EQ(s.transport_bytes_received, 1024u);
  EXPECT_EQ(s.frames_decoded, 1u);
  EXPECT_EQ(s.session_duration_ms, 5010u);
  EXPECT_EQ(s.connection_duration_ms, 10u);
  EXPECT_FALSE(s.crypto_ready_ms);
  EXPECT_FALSE(s.first_frame_ms);
  EXPECT_FALSE(s.last_frame_age_ms);
  EXPECT_DOUBLE_EQ(s.rolling_fps, 0.0);
}

TEST(SessionMetrics, IdleCaptureReportsTwoFramesPerSecond) {
  SessionMetrics metrics;
  metrics.current.capture_idle = true;
  EXPECT_EQ(snapshot_session_metrics(metrics, frame_rate_for_level(0), kT0).capture_fps_target, 2u);
  metrics.current.capture_idle = false;
  EXPECT_EQ(snapshot_session_metrics(metrics, frame_rate_for_level(7), kT0).capture_fps_target, 5u);
}

TEST(SessionMetrics, TimeToFirstVideoIsMeasuredOncePerSession) {
  SessionMetrics metrics;
  const auto t = std::chrono::steady_clock::now();
  record_decoder_result(metrics, kT0, t);
  EXPECT_FALSE(read_time_to_first_video_ms(metrics)) << "no signaling connect yet";
  mark_signaling_connected(metrics);
  const auto connected = *metrics.signaling_started();
  record_decoder_result(metrics, kT0 + 1, connected + 250ms);
  EXPECT_EQ(read_time_to_first_video_ms(metrics), 250u);
  begin_connection_metrics(metrics, std::nullopt, kT0 + 2);
  record_decoder_result(metrics, kT0 + 3, connected + 900ms);
  EXPECT_EQ(read_time_to_first_video_ms(metrics), 250u);
  // A candidate's store shares the timing record.
  auto candidate = clone_metrics_for_candidate(metrics);
  EXPECT_EQ(read_time_to_first_video_ms(*candidate), 250u);
  reset_session_metrics(metrics);
  EXPECT_FALSE(read_time_to_first_video_ms(metrics));
  EXPECT_EQ(snapshot_session_metrics(metrics, 30, kT0 + 10).frames_decoded, 0u);
}

}  // namespace
}  // namespace kavlud::metrics
