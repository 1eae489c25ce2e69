#pragma once
// A desktop-like BGRA frame for the capture benchmarks: gradients, boxes and
// text-like stripes, so change detection, conversion and encoding see
// something close to a real screen.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavlud::bench {

inline std::vector<std::uint8_t> desktop_frame(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> bytes(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bytes.data() + (std::size_t{y} * w + x) * 4;
      p[0] = static_cast<std::uint8_t>(x * 255 / w);
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      if ((x / 40 + y / 40) % 3 == 0) p[0] = p[1] = p[2] = 240;
      if (y % 16 < 2 && x % 64 < 48) p[0] = p[1] = p[2] = 20;
      p[3] = 255;
    }
  }
  return bytes;
}

}  // namespace kavlud::bench
