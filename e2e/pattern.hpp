#pragma once
// The test client's screen pattern, shared with the tests that look for it:
// kColumns by kRows tiles; tile (i, j) in phase p has the colour below
// (0xRRGGBB). The phase grows by one each second.

namespace kavlud::e2e {

inline constexpr int kColumns = 16;
inline constexpr int kRows = 10;

constexpr unsigned long pattern_colour(int i, int j, int phase) {
  const auto r = static_cast<unsigned long>((i * 16 + phase * 40) % 256);
  const auto g = static_cast<unsigned long>((j * 25 + phase * 70) % 256);
  const auto b = static_cast<unsigned long>(((i + j) * 12 + 60) % 256);
  return (r << 16) | (g << 8) | b;
}

}  // namespace kavlud::e2e
