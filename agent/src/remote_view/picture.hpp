#pragma once
// The composed picture of the remote screen as the decoder hands it to the
// view, and the rectangles of it that a packet changed.

#include <cstdint>
#include <vector>

namespace kavlud::remote_view {

// A picture the view paints; shared and never changed once handed out.
struct NativeFrame {
  std::vector<std::uint8_t> rgba;  // R, G, B, A per pixel
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // Names the picture as a decoder handed it out (unique in the process); 0
  // for a picture of no decoder.
  std::uint64_t serial = 0;
};

// A rectangle of a picture or of the view, in its pixels.
struct PictureRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const PictureRect&, const PictureRect&) = default;
};

}  // namespace kavlud::remote_view
