#include "app/images.hpp"

#include <algorithm>
#include <cmath>

namespace kavlud::app {
namespace {

struct Box {
  double left, top, right, bottom;
};

// Signed distance from (x, y) to a rounded rectangle (negative inside).
double rounded_box_distance(const Box& box, double radius, double x, double y) {
  const double cx = (box.left + box.right) / 2;
  const double cy = (box.top + box.bottom) / 2;
  const double hx = (box.right - box.left) / 2 - radius;
  const double hy = (box.bottom - box.top) / 2 - radius;
  const double qx = std::abs(x - cx) - hx;
  const double qy = std::abs(y - cy) - hy;
  const double outside = std::hypot(std::max(qx, 0.0), std::max(qy, 0.0));
  return outside + std::min(std::max(qx, qy), 0.0) - radius;
}

// Coverage of an outline `width` wide along the inside of the box edge,
// anti-aliased over one pixel.
double outline_coverage(const Box& box, double radius, double width, double x, double y) {
  const double d = rounded_box_distance(box, radius, x, y);
  const double outer = std::clamp(0.5 - d, 0.0, 1.0);
  const double inner = std::clamp(d + width + 0.5, 0.0, 1.0);
  return outer * inner;
}

// The glyph at `size` pixels square, drawn in the 44-pixel design grid.
std::vector<std::uint8_t> glyph(int size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  const double scale = 44.0 / size;
  const Box upper{0, 0, 30, 34};
  const Box lower{14, 13, 44, 44};
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size) * static_cast<std::size_t>(size) * 4);
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      const double x = (col + 0.5) * scale;
      const double y = (row + 0.5) * scale;
      const double a = std::max(outline_coverage(upper, 9, 8, x, y), outline_coverage(lower, 9, 8, x, y));
      const std::size_t at = (static_cast<std::size_t>(row) * static_cast<std::size_t>(size) + static_cast<std::size_t>(col)) * 4;
      out[at] = r;
      out[at + 1] = g;
      out[at + 2] = b;
      out[at + 3] = static_cast<std::uint8_t>(std::lround(a * 255));
    }
  }
  return out;
}

}  // namespace

std::optional<TrayImage> context_tray_image() {
  static const std::vector<std::uint8_t> pixels = glyph(44, 255, 255, 255);
  return TrayImage{pixels, 44, 44};
}

const std::vector<std::uint8_t>& default_window_icon() {
  static const std::vector<std::uint8_t> pixels = glyph(32, 0x2f, 0x5b, 0xea);
  return pixels;
}

}  // namespace kavlud::app
