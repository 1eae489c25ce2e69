#pragma once
// BGRA to I420 conversion for the tile encoder: integer BT.601 limited range
// (luma 16..235, chroma centred on 128). Chroma of a 2x2 block is taken from
// the two pixels whose lumas are closest, so a block on a sharp edge (text on
// a background) keeps the colour of one side instead of a blend of both.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kavlud::video {

struct Rgb {
  std::int32_t r = 0;
  std::int32_t g = 0;
  std::int32_t b = 0;

  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The BT.601 luma of one colour, as written into the Y plane.
[[nodiscard]] constexpr std::int32_t luma_of(const Rgb& c) {
  return ((66 * c.r + 129 * c.g + 25 * c.b + 128) / 256) + 16;
}

// The colour a 2x2 block's chroma is taken from. `pixels` holds the block's
// available pixels in raster order (0 to 4; more than 4 are ignored).
[[nodiscard]] Rgb choose_block_chroma(std::span<const Rgb> pixels);

// Chroma of one colour: signed division toward zero, clamped to 0..255.
[[nodiscard]] std::uint8_t chroma_u_of(const Rgb& c);
[[nodiscard]] std::uint8_t chroma_v_of(const Rgb& c);

// Which code converts whole 16-pixel chunks. `best` picks the fastest the CPU
// runs; the others exist so tests and benchmarks can compare the paths.
enum class VectorPath { best, avx2, sse2, none };

// Chooses the path for every later conversion in the process (falling back
// to a slower one the CPU lacks) and returns the one now in use. Not meant
// to be changed while conversions run.
VectorPath set_conversion_path(VectorPath path);

// Converts `bgra` (pixel (x, y) at y * stride + 4 * x, bytes B, G, R, A) into
// `out`: the Y plane (width x height), then U and V (ceil(width / 2) x
// ceil(height / 2) each). Pixels whose bytes lie past the end of `bgra` give
// Y 16 and take no part in chroma. With width, height or stride 0 `out` is
// left untouched. `out`'s storage is reused; nothing else is allocated.
void bgra_to_i420(std::size_t width, std::size_t height, std::size_t stride,
                  std::span<const std::uint8_t> bgra, std::vector<std::uint8_t>& out);

}  // namespace kavlud::video
