#pragma once
// Vector steps of i420_to_rgba_fast (internal to the remote view library).
//
// A step converts the 16 pixels x .. x + 15 of one row, x odd: pixel 2j + 1
// takes chroma (3 * c[j] + c[j + 1]) / 4 and pixel 2j + 2 takes
// (c[j] + 3 * c[j + 1]) / 4, both floored, where c is the row's vertically
// blended chroma minus 128. The chroma rows hold one padding entry equal to
// their last, so c[j + 1] of the last column repeats it.

#include <cstddef>
#include <cstdint>

namespace kavlud::remote_view::detail {

struct RgbaRow {
  const std::uint8_t* y = nullptr;
  const std::int16_t* u = nullptr;
  const std::int16_t* v = nullptr;
  std::uint8_t* out = nullptr;
  std::size_t width = 0;
};

// Converts steps from pixel `x` while a whole step fits; returns the first
// pixel left over.
std::size_t rgba_row_sse2(const RgbaRow& row, std::size_t x);
// Only call when the CPU has AVX2.
std::size_t rgba_row_avx2(const RgbaRow& row, std::size_t x);
bool cpu_has_avx2();

}  // namespace kavlud::remote_view::detail
