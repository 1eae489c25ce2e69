#pragma once
// Vector steps of i420_to_rgba_fast (internal to the remote view library).
//
// A step converts the 16 pixels x .. x + 15 of one row, x odd: pixel 2j + 1
// takes chroma (3 * c[j] + c[j + 1]) / 4 and pixel 2j + 2 takes
// (c[j] + 3 * c[j + 1]) / 4, both floored, where c is the row's vertically
// blended chroma minus 128. The chroma rows hold one padding entry equal to
// their last, so c[j + 1] of the last column repeats it.
//
// The vector steps compute each channel in 16-bit lanes. With luma Y in
// 0..255 and chroma d, e in -128..127, the part of each coefficient that is a
// multiple of 256 leaves the shift whole:
//   (298Y + 409e - 4640) >> 8        = Y + e  + ((42Y + 153e - 4640) >> 8)
//   (298Y - 100d - 208e - 4640) >> 8 = Y - e  + ((42Y - 100d + 48e - 4640) >> 8)
//   (298Y + 516d - 4640) >> 8        = Y + 2d + ((42Y + 4d - 4640) >> 8)
// and the inner sums stay within -24224..25501, so no lane overflows; a
// saturating pack to bytes is the clamp to 0..255.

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
// Only call when the CPU has AVX2; 32 pixels a step.
std::size_t rgba_row_avx2(const RgbaRow& row, std::size_t x);
// first[k] + ((64 * factor * (second[k] - first[k])) >> 8) - 128 for k from 0
// while 16 samples fit in `count`; returns the first sample left over. Only
// call when the CPU has AVX2.
std::size_t blend_chroma_avx2(const std::uint8_t* first, const std::uint8_t* second, std::int16_t factor,
                              std::size_t count, std::int16_t* out);
bool cpu_has_avx2();

}  // namespace kavlud::remote_view::detail
