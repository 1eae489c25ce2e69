#pragma once
// The frame type and the capturer interface every screen-capture back end
// (X11 shared memory, PipeWire) implements. They need no display, so the
// capture loop can be tested with a fake capturer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace kavlud::video {

// One captured image: pixel (x, y) at y * stride + 4 * x, bytes B, G, R, A.
// The fourth byte is what the source stores there (0 on a 24-bit X screen).
// `pixels` belongs to the capturer and stays valid until its next grab() or
// its destruction.
struct BgraFrame {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  std::span<const std::uint8_t> pixels;
  std::chrono::steady_clock::time_point captured_at{};
};

// Grabs one display. Used by one thread at a time.
class ScreenCapturer {
 public:
  virtual ~ScreenCapturer() = default;
  // The display's current image, or an error text naming the failing call.
  [[nodiscard]] virtual std::expected<BgraFrame, std::string> grab() = 0;
};

}  // namespace kavlud::video
