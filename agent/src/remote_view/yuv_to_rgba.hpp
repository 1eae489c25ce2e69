#pragma once
// I420 to RGBA for the viewer's decoder: BT.601 limited range in integer
// arithmetic, chroma sited between each pair of luma samples and blended
// bilinearly with 8-bit weights. Every path (scalar, SSE2, AVX2) gives the
// same bytes as i420_to_rgba_reference, which spells the arithmetic out.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavlud::remote_view {

// Three planes as a decoder hands them out; each row starts `stride` bytes
// after the previous one. The chroma planes hold ceil(width / 2) samples of
// ceil(height / 2) rows.
struct I420View {
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::ptrdiff_t y_stride = 0;
  std::ptrdiff_t u_stride = 0;
  std::ptrdiff_t v_stride = 0;
};

// Which code converts whole 16-pixel steps; `best` is the fastest the CPU
// runs. The others exist for tests and benchmarks.
enum class RgbaPath { best, avx2, sse2, none };

// Chooses the path for later conversions in the process (falling back to a
// slower one the CPU lacks) and returns the one now in use. Not meant to be
// changed while conversions run.
RgbaPath set_rgba_conversion_path(RgbaPath path);

// Reusable working rows of the conversion; one per decoder.
struct RgbaScratch {
  std::vector<std::uint8_t> u_row;
  std::vector<std::uint8_t> v_row;
  // The chroma rows each output row blends and the weight of the second,
  // for the height last converted.
  struct RowBlend {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    std::int32_t weight = 0;
  };
  std::vector<RowBlend> row_blends;
};

// Converts `width` x `height` pixels into `out` (resized to width * height *
// 4, bytes R, G, B, 255). `out`'s and `scratch`'s storage is reused.
void i420_to_rgba_fast(const I420View& image, std::uint32_t width, std::uint32_t height, RgbaScratch& scratch,
                       std::vector<std::uint8_t>& out);

// The same conversion, written out step by step with the chroma positions
// computed in single precision; slow, for tests.
void i420_to_rgba_reference(const I420View& image, std::uint32_t width, std::uint32_t height,
                            std::vector<std::uint8_t>& out);

}  // namespace kavlud::remote_view
