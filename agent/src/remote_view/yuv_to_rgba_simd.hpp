#pragma once
// Vector steps of i420_to_rgba_fast (internal to the remote view library).
//
// Chroma rows. For each output row, each chroma plane's two nearest rows are
// blended into one row of bytes c = c0 + ((w * (c1 - c0)) >> 8), and the
// steps then blend neighbouring columns of that row. Both blends have weights
// of 0, 1/4 or 3/4, and a quarter of the way from a to b floored is
// floor((a + floor((a + b) / 2)) / 2), two floored averages. A floored
// average of bytes is one pavgb (which rounds up) on bytes stored as 255 - a:
// pavgb(255 - a, 255 - b) = 255 - floor((a + b) / 2). So the blended rows are
// kept that way, as 255 - c, with one padding entry at each end: entry k + 1
// holds column k, entry 0 repeats column 0 and entry cw + 1 the last column.
// Pixel 2k then takes a quarter of the way from entry k + 1 to entry k, and
// pixel 2k + 1 a quarter of the way from entry k + 1 to entry k + 2, which
// are the format's column weights, and pixel 0 comes out as column 0. Once
// blended, (255 - c) ^ 0x7F is c - 128 as a signed byte.
//
// A step converts the pixels x .. x + 15 (x .. x + 31 with AVX2) of one row,
// x even, so a row's steps start on the row's first pixel. It computes each
// channel in 16-bit lanes. With luma Y in 0..255 and chroma d, e in
// -128..127, the part of each coefficient that is a multiple of 256 leaves
// the shift whole:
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
  const std::uint8_t* u = nullptr;  // blended, stored and padded as above
  const std::uint8_t* v = nullptr;
  std::uint8_t* out = nullptr;
  std::size_t width = 0;
};

// Converts steps from pixel `x` (even) while a whole step fits; returns the
// first pixel left over.
std::size_t rgba_row_sse2(const RgbaRow& row, std::size_t x);
// Only call when the CPU has AVX2; 32 pixels a step.
std::size_t rgba_row_avx2(const RgbaRow& row, std::size_t x);
// out[k] = 255 - (a quarter of the way from near[k] to far[k]), for k from 0
// while 32 samples fit in `count`: a chroma row blended with weight 64
// towards `far`, or not at all when both are the same row. Returns the first
// sample left over. Only call when the CPU has AVX2.
std::size_t blend_chroma_avx2(const std::uint8_t* near, const std::uint8_t* far, std::size_t count,
                              std::uint8_t* out);
bool cpu_has_avx2();

}  // namespace kavlud::remote_view::detail
