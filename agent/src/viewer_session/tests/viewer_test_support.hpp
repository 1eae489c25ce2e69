#pragma once
// Shared pieces of the viewer tests: one display, whole-frame video packets,
// a decoder that counts what it is given, session sinks that do nothing, and
// a guard that stops a viewer when a test leaves early.

#include "common/watch.hpp"
#include "video/display_message.hpp"
#include "viewer_session/viewer_receive.hpp"

#include "kavlud/core/video/packets.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kavlud::test {

inline const std::vector<video::DisplayInfo> one_display = {video::DisplayInfo{0, 1920, 1080, 0, 0, "Display 1", true}};

// An "RVP8"/"RVP9" packet: magic, flags (bit 0 keyframe), id, 64 x 32, data.
inline std::vector<std::uint8_t> frame_packet(const char* magic, std::uint32_t id, bool keyframe) {
  std::vector<std::uint8_t> p(magic, magic + 4);
  p.push_back(static_cast<std::uint8_t>(keyframe ? 1 : 0));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(id >> shift));
  p.insert(p.end(), {0, 64, 0, 32, 0xAA, 0xBB});
  return p;
}

// Decodes every packet to its frame id at `width` x `height`, except the ids
// in `failing`; records the ids it decodes and shows, in order, and how often
// it was reset. The viewer's thread may call it while the test reads shown().
struct CountingDecoder final : viewer_session::ViewerDecoderSink {
  explicit CountingDecoder(std::uint16_t frame_width = 0, std::uint16_t frame_height = 0)
      : width(frame_width), height(frame_height) {}
  std::optional<viewer_session::DecodedVideoFrame> decode_video_packet(std::span<const std::uint8_t> packet) override {
    const auto id = core::packet_frame_id(packet);
    std::lock_guard lock(mutex);
    decoded.push_back(id.value_or(0));
    if (id && failing.contains(*id)) return std::nullopt;
    return viewer_session::DecodedVideoFrame{id.value_or(0), width, height, {}};
  }
  void present(viewer_session::DecodedVideoFrame frame) override {
    std::lock_guard lock(mutex);
    presented.push_back(frame.frame_id);
  }
  void reset_decoder() override {
    std::lock_guard lock(mutex);
    ++resets;
  }
  std::vector<std::uint32_t> shown() {
    std::lock_guard lock(mutex);
    return presented;
  }
  const std::uint16_t width;
  const std::uint16_t height;
  std::mutex mutex;
  std::vector<std::uint32_t> decoded;
  std::vector<std::uint32_t> presented;
  std::set<std::uint32_t> failing;
  int resets = 0;
};

struct NullSinks final : viewer_session::ViewerSessionSinks {
  void handle_clipboard_message(std::span<const std::uint8_t>) override {}
  std::optional<nlohmann::json> take_cursor_update(std::span<const std::uint8_t>) override { return std::nullopt; }
  void set_viewer_screen_locked(bool) override {}
  void clear_viewer_frames() override {}
  void record_file_ack(std::string_view) override {}
  void handle_file_chunk_frame(std::span<const std::uint8_t>) override {}
  void schedule_background_thumbnail(std::vector<std::uint8_t>) override {}
};

// Stops a viewer when a failed assertion leaves the test early: joining its
// thread would otherwise wait for a stop that never comes.
struct StopViewerOnExit {
  explicit StopViewerOnExit(StopSender sender) : stop(std::move(sender)) {}
  StopViewerOnExit(const StopViewerOnExit&) = delete;
  StopViewerOnExit& operator=(const StopViewerOnExit&) = delete;
  ~StopViewerOnExit() {
    if (stop) stop.set(true);
  }
  StopSender stop;
};

}  // namespace kavlud::test
