#pragma once
// What the capture loop needs of the host's capture hub and of the display
// handling, as two narrow interfaces: the loop pushes finished tile batches
// and the display list through one, and opens, lists and follows displays
// through the other. The relay side implements the first on top of its hub;
// tests record into fakes.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "video/display_message.hpp"
#include "video/screen_capturer.hpp"

namespace kavlud::video {

// One "RVFB" tile batch with what the loop knows about it.
struct CapturedBatch {
  std::vector<std::uint8_t> packet;
  std::uint32_t sequence = 0;
  std::uint16_t frame_width = 0;
  std::uint16_t frame_height = 0;
  std::size_t tile_count = 0;
  bool full_refresh = false;
};

// A refused push hands the batch back so the loop can retry it.
struct PushRefused {
  std::string message;
  CapturedBatch batch;
};

// Called on the capture thread only; each call blocks until done.
class CapturePublisher {
 public:
  virtual ~CapturePublisher() = default;
  // Whether anybody takes frames right now; nothing is encoded otherwise.
  [[nodiscard]] virtual bool has_subscriber() = 0;
  // Publishes the batch to every subscriber, or refuses it (no subscriber:
  // "The bridge is not running").
  [[nodiscard]] virtual std::expected<void, PushRefused> push(CapturedBatch batch) = 0;
  // Storage for the next batch's packet: a buffer whose frame has been sent
  // (emptied, its allocation kept), or an empty one.
  [[nodiscard]] virtual std::vector<std::uint8_t> packet_storage() { return {}; }
  // Sends the display list to the display targets (or the starting session's
  // bridge when there are none). Failures are the implementation's to log or
  // ignore; the loop republishes every 5 s anyway.
  virtual void publish_display_list(const DisplayList& message) = 0;
};

// The host's displays as the capture loop uses them.
class CaptureDisplays {
 public:
  virtual ~CaptureDisplays() = default;
  // The process-wide index of the display to capture, read every iteration.
  [[nodiscard]] virtual std::uint32_t selected_display_index() = 0;
  [[nodiscard]] virtual std::vector<DisplayInfo> list_capture_displays() = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<ScreenCapturer>, std::string> open_display_capturer(
      std::uint32_t index) = 0;
  // Frames of the selected display are now `width` x `height`: input
  // injection maps the viewer's coordinates into that area.
  virtual void update_capture_area_for_display(std::uint32_t width, std::uint32_t height) = 0;
};

}  // namespace kavlud::video
