#pragma once
// The rectangle and row span types shared by every stage of the capture pipeline. It has no
// dependency on a display, a capturer or a codec.

#include <cstdint>

namespace kavlud::video {

// A rectangle of a captured frame in pixels, relative to the frame's top-left
// corner.
struct CaptureRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const CaptureRect&, const CaptureRect&) = default;
};

// The rows [first, end) of a captured frame.
struct RowSpan {
  std::uint32_t first = 0;
  std::uint32_t end = 0;

  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

}  // namespace kavlud::video
