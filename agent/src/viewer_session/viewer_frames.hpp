#pragma once
// The viewer's frame handling that has rules of its own: rebuilding a tile
// batch from its "RVFF" fragments, the held-back video queue that waits for a
// keyframe the host announced, the keyframe test and the relay events.
// Everything here is owned by one receive loop and needs no lock, except
// emit_relay_closed, which several tasks of one bridge may call at once.

#include "common/app_events.hpp"

#include <kavlud/core/video/packets.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavlud::viewer_session {

using VideoPacketBytes = std::vector<std::uint8_t>;

// Wrap-aware order of frame ids, modulo 2^32.
[[nodiscard]] constexpr bool frame_id_at_or_after(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint32_t>(a - b) < 0x7FFFFFFFu;
}
[[nodiscard]] constexpr bool frame_id_newer(std::uint32_t a, std::uint32_t b) {
  const auto d = static_cast<std::uint32_t>(a - b);
  return d >= 1u && d <= 0x7FFFFFFEu;
}

struct ViewerFrameLimits {
  // Frames being reassembled at once; a fragment of one more drops them all.
  std::size_t pending_tile_frames = 8;
  // Tile bytes one frame in progress may hold: the host never sends a frame
  // larger than its capture limit (kMaxCaptureFrameBytes), so a fragment
  // that would pass it drops its frame.
  std::size_t tile_frame_bytes = 16'777'216;
  // Packets held back while a keyframe is awaited.
  std::size_t held_packets = 64;
  // How long a wait may hold packets back before it is given up.
  std::chrono::steady_clock::duration hold_back_limit = std::chrono::seconds(2);
};

// Tile fragments collected per frame id.
class PendingTileFrames {
 public:
  explicit PendingTileFrames(ViewerFrameLimits limits = {}) : limits_(limits) {}

  [[nodiscard]] std::size_t size() const { return frames_.size(); }
  [[nodiscard]] bool holds(std::uint32_t frame_id) const { return frames_.contains(frame_id); }
  void clear() { frames_.clear(); }

 private:
  friend std::optional<VideoPacketBytes> reassemble_tile_fragments(PendingTileFrames&, std::span<const std::uint8_t>);
  struct Frame {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::vector<std::optional<core::TileRect>> tiles;
    std::size_t bytes = 0;  // tile data held
  };
  ViewerFrameLimits limits_;
  std::map<std::uint32_t, Frame> frames_;
};

// Takes one "RVFF" fragment; gives the whole "RVFB" batch once its last
// missing tile arrives. Invalid or mismatching fragments give nothing, and
// drop their frame when they mismatch it or would take it over its byte
// limit.
[[nodiscard]] std::optional<VideoPacketBytes> reassemble_tile_fragments(PendingTileFrames& pending,
                                                                        std::span<const std::uint8_t> fragment);

// Held-back video packets while a keyframe announced by the host is awaited.
class ViewerVideoQueue {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ViewerVideoQueue(ViewerFrameLimits limits = {}) : limits_(limits) {}

  // Empties the queue and forgets both floors (a display switch).
  void reset();
  // The host announced keyframe `floor`: wait for it unless it (or a later
  // one) has been presented already. Returns whether a wait is now on.
  bool start_wait(std::uint32_t floor, Clock::time_point now);
  // Parses a floor frame's payload (exactly 4 bytes, big-endian) and starts
  // the wait; anything else changes nothing.
  bool start_wait_from_payload(std::span<const std::uint8_t> payload, Clock::time_point now);

  [[nodiscard]] bool waiting() const { return waiting_; }
  [[nodiscard]] std::uint32_t awaited() const { return awaited_; }
  [[nodiscard]] std::optional<std::uint32_t> floor() const {
    return has_floor_ ? std::optional<std::uint32_t>(floor_) : std::nullopt;
  }
  [[nodiscard]] std::size_t held() const { return packets_.size(); }
  [[nodiscard]] std::optional<Clock::time_point> started() const { return started_; }

 private:
  friend bool queue_video_packet(ViewerVideoQueue&, VideoPacketBytes, Clock::time_point);
  friend std::vector<VideoPacketBytes> apply_sequence_floor(ViewerVideoQueue&, std::uint32_t);

  ViewerFrameLimits limits_;
  std::deque<VideoPacketBytes> packets_;
  bool waiting_ = false;
  std::uint32_t awaited_ = 0;
  bool has_floor_ = false;
  std::uint32_t floor_ = 0;
  std::optional<Clock::time_point> started_;
};

// Holds `packet` back: true. False when the queue is full or the wait is too
// old; the queue is then reset (every held packet and this one dropped) and
// the caller asks the host for a keyframe.
[[nodiscard]] bool queue_video_packet(ViewerVideoQueue& queue, VideoPacketBytes packet,
                                      ViewerVideoQueue::Clock::time_point now);
// Keyframe `presented` was shown; when it ends the wait, returns the held
// packets newer than it, in arrival order (the rest are dropped).
[[nodiscard]] std::vector<VideoPacketBytes> apply_sequence_floor(ViewerVideoQueue& queue, std::uint32_t presented);

// Strict UTF-8 (no overlong forms, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// A whole VP8/VP9 keyframe, or a full-frame tile batch.
[[nodiscard]] bool is_keyframe_packet(std::span<const std::uint8_t> packet);

// Clears `closure_pending`; emits "relay-closed" only if it was still set,
// so concurrent endings of one bridge report once. Emission errors are
// ignored.
void emit_relay_closed(AppEvents& events, std::atomic<bool>& closure_pending,
                       const std::optional<std::string>& session_id);

// The "relay-display" payload for a received display message text.
[[nodiscard]] nlohmann::json build_relay_display_event(std::string_view text,
                                                       const std::optional<std::string>& session_id,
                                                       std::optional<std::uint32_t> floor);

// One of "file-transfer-meta", "-ack", "-done", "-cancel" with the frame
// text, to the window of the file side alone.
void emit_file_transfer_frame_event(AppEvents& events, std::string_view name,
                                    const std::optional<std::string>& session_id, std::string_view body);

}  // namespace kavlud::viewer_session
