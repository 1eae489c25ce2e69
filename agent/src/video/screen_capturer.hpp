#pragma once
// The frame type and the capturer interface every screen-capture back end
// (X11 shared memory, PipeWire) implements. They need no display, so the
// capture loop can be tested with a fake capturer.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "video/capture_rect.hpp"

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
  // As grab(), but only `rows` (ascending, apart, within the display) need
  // to be the display's current image: every other row of the frame holds
  // what the grabs before left there. A back end that cannot grab a part
  // grabs the whole display.
  [[nodiscard]] virtual std::expected<BgraFrame, std::string> grab_rows(std::span<const RowSpan> rows) {
    (void)rows;
    return grab();
  }
  // From now until its destruction the capturer calls `report` (on any
  // thread) whenever the display server says the screen changed, so the
  // capture need not wait for its next tick to look. A back end without
  // such reports ignores it; the tick still finds every change.
  virtual void report_changes_to(std::function<void()> report) { (void)report; }
  // The display's rows that reports named since the last call (or since
  // report_changes_to), into `rows` (cleared first, its allocation kept):
  // an image grabbed after this call holds every drawing they cover. False
  // when the capturer cannot say (no reports, or more places than it
  // keeps): then any row may have changed.
  [[nodiscard]] virtual bool take_reported_rows(std::vector<RowSpan>& rows) {
    rows.clear();
    return false;
  }
};

}  // namespace kavlud::video
