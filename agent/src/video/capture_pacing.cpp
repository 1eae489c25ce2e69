#include "video/capture_pacing.hpp"

#include <algorithm>
#include <array>

namespace kavlud::video {
namespace {

constexpr std::array<std::uint32_t, 5> frame_rates{30, 20, 15, 10, 5};
constexpr std::uint32_t heartbeat_size = 64;
constexpr float full_refresh_ratio = 0.6F;
constexpr std::int64_t full_refresh_after_s = 29;  // more than this
constexpr std::int64_t heartbeat_after_s = 2;      // at least this
constexpr std::int64_t idle_after_s = 2;           // more than this
// A batch carries at most 256 tiles (the packet format's limit).
constexpr std::size_t max_batch_tiles = 256;

std::uint32_t even(std::uint32_t v) { return v & ~std::uint32_t{1}; }

}  // namespace

std::uint32_t frame_rate_for_level(std::uint8_t level) {
  return frame_rates[std::min<std::size_t>(level, frame_rates.size() - 1)];
}

std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return std::max<std::int64_t>(s, 0);
}

std::chrono::nanoseconds frame_interval(std::uint8_t level) {
  const std::uint32_t fps = std::max<std::uint32_t>(frame_rate_for_level(level), 1);
  return std::chrono::nanoseconds(1'000'000'000 / fps);
}

std::chrono::nanoseconds pace_interval(std::uint8_t level, std::chrono::steady_clock::duration since_activity) {
  if (whole_seconds(since_activity) > idle_after_s) return std::chrono::milliseconds(500);
  return frame_interval(level);
}

std::optional<std::chrono::nanoseconds> pace_wait(std::chrono::steady_clock::duration elapsed,
                                                  std::chrono::nanoseconds interval) {
  if (elapsed < std::chrono::seconds(1) && elapsed < interval) {
    return interval - std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
  }
  return std::nullopt;
}

std::vector<CaptureRect> split_full_refresh(std::uint32_t width, std::uint32_t height) {
  if (width < 8) return {CaptureRect{0, 0, width, height}};
  const std::uint32_t a = 2 * (width / 8);
  const std::uint32_t b = even(width / 2);
  const auto c = even(static_cast<std::uint32_t>(std::uint64_t{3} * width / 4));
  return {CaptureRect{0, 0, a, height}, CaptureRect{a, 0, b - a, height}, CaptureRect{b, 0, c - b, height},
          CaptureRect{c, 0, width - c, height}};
}

CaptureRect heartbeat_rect(std::uint32_t width, std::uint32_t height) {
  return CaptureRect{0, 0, std::min(width, heartbeat_size), std::min(height, heartbeat_size)};
}

BatchKind classify_batch(const BatchInputs& in) {
  const DirtyResult empty;
  const DirtyResult& dirty = in.dirty != nullptr ? *in.dirty : empty;
  if (!in.first_sent || in.keyframe_requested || dirty.full_refresh || dirty.changed_ratio >= full_refresh_ratio ||
      whole_seconds(in.since_full_refresh) > full_refresh_after_s || dirty.rects.size() > max_batch_tiles) {
    return BatchKind::full_refresh;
  }
  if (!dirty.rects.empty()) return BatchKind::changed;
  if (whole_seconds(in.since_batch_sent) >= heartbeat_after_s) return BatchKind::heartbeat;
  return BatchKind::none;
}

std::vector<CaptureRect> batch_rects(BatchKind kind, const DirtyResult& dirty, std::uint32_t width,
                                     std::uint32_t height) {
  switch (kind) {
    case BatchKind::full_refresh:
      return split_full_refresh(width, height);
    case BatchKind::changed:
      return dirty.rects;
    case BatchKind::heartbeat:
      return {heartbeat_rect(width, height)};
    case BatchKind::none:
      break;
  }
  return {};
}

bool clock_jump_means_suspend(std::chrono::steady_clock::duration monotonic_delta,
                              std::chrono::system_clock::duration wall_delta) {
  if (wall_delta.count() < 0) return false;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_delta);
  const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_delta);
  return wall - mono > std::chrono::seconds(2);
}

std::atomic<std::uint32_t>& batch_sequence_counter() {
  static std::atomic<std::uint32_t> counter{0};
  return counter;
}

std::uint32_t take_batch_sequence(std::atomic<std::uint32_t>& counter) {
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace kavlud::video
