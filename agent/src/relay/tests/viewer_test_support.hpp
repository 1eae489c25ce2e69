#pragma once
// Whole-frame video packets for the viewer tests.

#include <cstdint>
#include <vector>

namespace kavlud::test {

// An "RVP8"/"RVP9" packet: magic, flags (bit 0 keyframe), id, 64 x 32, data.
inline std::vector<std::uint8_t> frame_packet(const char* magic, std::uint32_t id, bool keyframe) {
  std::vector<std::uint8_t> p(magic, magic + 4);
  p.push_back(static_cast<std::uint8_t>(keyframe ? 1 : 0));
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<std::uint8_t>(id >> shift));
  p.insert(p.end(), {0, 64, 0, 32, 0xAA, 0xBB});
  return p;
}

}  // namespace kavlud::test
