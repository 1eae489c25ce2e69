#include "video/convert.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include "video/convert_simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavlud::video {
namespace {

// The block pairs in the order the choice walks them.
constexpr std::array<std::array<std::size_t, 2>, 6> block_pairs{{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}};

std::uint8_t clamp_byte(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// Where the planes of one conversion live and which pixels exist.
struct Target {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t stride = 0;
  std::size_t chroma_width = 0;
  std::span<const std::uint8_t> bgra;
  std::uint8_t* y_plane = nullptr;
  std::uint8_t* u_plane = nullptr;
  std::uint8_t* v_plane = nullptr;

  // How many leading pixels of row `row` lie completely inside the buffer.
  [[nodiscard]] std::size_t available_in_row(std::size_t row) const {
    if (row >= height) return 0;
    std::size_t offset = 0;
    if (__builtin_mul_overflow(row, stride, &offset) || offset >= bgra.size()) return 0;
    return std::min(width, (bgra.size() - offset) / 4);
  }

  [[nodiscard]] Rgb pixel(std::size_t x, std::size_t row) const {
    const std::uint8_t* p = bgra.data() + row * stride + 4 * x;
    return Rgb{p[2], p[1], p[0]};
  }
};

// Luma of every pixel and chroma of every block of the block row `cy`, from
// block column `first_cx` on, one block at a time. Handles short buffers and
// odd edges.
void convert_blocks_scalar(const Target& t, std::size_t cy, std::size_t first_cx, std::size_t avail_top,
                           std::size_t avail_bottom) {
  const std::size_t top = 2 * cy;
  const std::size_t bottom = top + 1;
  for (std::size_t cx = first_cx; cx < t.chroma_width; ++cx) {
    std::array<Rgb, 4> pixels{};
    std::size_t count = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::size_t x = 2 * cx + (k & 1);
      const std::size_t row = k < 2 ? top : bottom;
      if (x >= t.width || row >= t.height) continue;
      const bool available = x < (k < 2 ? avail_top : avail_bottom);
      std::uint8_t luma = 16;
      if (available) {
        pixels[count] = t.pixel(x, row);
        luma = static_cast<std::uint8_t>(luma_of(pixels[count]));
        ++count;
      }
      t.y_plane[row * t.width + x] = luma;
    }
    const Rgb colour = choose_block_chroma(std::span<const Rgb>(pixels.data(), count));
    t.u_plane[cy * t.chroma_width + cx] = chroma_u_of(colour);
    t.v_plane[cy * t.chroma_width + cx] = chroma_v_of(colour);
  }
}

#if defined(__SSE2__)

#include "video/convert_kernel.hpp"

struct Sse2 {
  using V = __m128i;
  static V load(const unsigned char* row, int k) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * k));
  }
  static void store_luma(unsigned char* dst, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v); }
  static void store_chroma(unsigned char* u, unsigned char* v, V packed) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(u), packed);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(v), _mm_srli_si128(packed, 8));
  }
  // SSE2 has neither a 16-bit absolute value nor an unsigned 16-bit minimum.
  static constexpr bool unsigned_min = false;
  static V absdiff16(V a, V b) { return _mm_sub_epi16(_mm_max_epi16(a, b), _mm_min_epi16(a, b)); }
  static V minkey16(V a, V b) { return _mm_min_epi16(a, b); }
  KAVLUD_CONVERT_LANE_OPS(_mm, si128)
};

#endif

}  // namespace

namespace detail {

#if defined(__SSE2__)
std::size_t convert_row_pair_sse2(const RowPair& row, std::size_t first) {
  std::size_t cx = first;
  for (; 2 * cx + 16 <= row.complete; cx += 8) {
    convert_step<Sse2>(row.top + 8 * cx, row.bottom + 8 * cx, row.y_top + 2 * cx, row.y_bottom + 2 * cx, row.u + cx,
                       row.v + cx);
  }
  return cx;
}
#else
std::size_t convert_row_pair_sse2(const RowPair&, std::size_t first) { return first; }
#endif

bool cpu_has_avx2() {
#if defined(KAVLUD_CONVERT_AVX2)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

#if !defined(KAVLUD_CONVERT_AVX2)
std::size_t convert_row_pair_avx2(const RowPair&, std::size_t first) { return first; }
#endif

}  // namespace detail

Rgb choose_block_chroma(std::span<const Rgb> pixels) {
  const std::size_t n = std::min<std::size_t>(pixels.size(), 4);
  if (n == 0) return Rgb{};
  if (n == 1) return pixels[0];
  std::array<std::int32_t, 4> luma{};
  std::int32_t sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    luma[k] = luma_of(pixels[k]);
    sum += luma[k];
  }
  const bool bright = sum / static_cast<std::int32_t>(n) >= 128;
  std::size_t best_i = 0;
  std::size_t best_j = 1;
  std::int32_t best_diff = std::abs(luma[0] - luma[1]);
  std::int32_t best_luma = (luma[0] + luma[1]) / 2;
  for (const auto& [i, j] : block_pairs) {
    if (j >= n || (i == 0 && j == 1)) continue;
    const std::int32_t diff = std::abs(luma[i] - luma[j]);
    const std::int32_t pair_luma = (luma[i] + luma[j]) / 2;
    const bool toward = bright ? pair_luma > best_luma : pair_luma < best_luma;
    if (diff < best_diff || (diff == best_diff && toward)) {
      best_i = i;
      best_j = j;
      best_diff = diff;
      best_luma = pair_luma;
    }
  }
  const Rgb& a = pixels[best_i];
  const Rgb& c = pixels[best_j];
  return Rgb{(a.r + c.r) / 2, (a.g + c.g) / 2, (a.b + c.b) / 2};
}

std::uint8_t chroma_u_of(const Rgb& c) { return clamp_byte(((-38 * c.r - 74 * c.g + 112 * c.b + 128) / 256) + 128); }

std::uint8_t chroma_v_of(const Rgb& c) { return clamp_byte(((112 * c.r - 94 * c.g - 18 * c.b + 128) / 256) + 128); }

namespace {

std::atomic<VectorPath> forced_path{VectorPath::best};

VectorPath chosen_vector_path() {
  const VectorPath forced = forced_path.load(std::memory_order_relaxed);
  const VectorPath best = detail::cpu_has_avx2() ? VectorPath::avx2
#if defined(__SSE2__)
                                                 : VectorPath::sse2;
#else
                                                 : VectorPath::none;
#endif
  if (forced == VectorPath::best) return best;
  if (forced == VectorPath::avx2 && best != VectorPath::avx2) return best;
  if (forced == VectorPath::sse2 && best == VectorPath::none) return best;
  return forced;
}

}  // namespace

VectorPath set_conversion_path(VectorPath path) {
  forced_path.store(path, std::memory_order_relaxed);
  return chosen_vector_path();
}

void bgra_to_i420(std::size_t width, std::size_t height, std::size_t stride, std::span<const std::uint8_t> bgra,
                  std::vector<std::uint8_t>& out) {
  if (width == 0 || height == 0 || stride == 0) return;
  const std::size_t chroma_width = width / 2 + (width & 1);
  const std::size_t chroma_height = height / 2 + (height & 1);
  std::size_t luma_size = 0;
  std::size_t chroma_size = 0;
  std::size_t total = 0;
  // Sizes that cannot be addressed describe no real image.
  if (__builtin_mul_overflow(width, height, &luma_size) ||
      __builtin_mul_overflow(chroma_width, chroma_height, &chroma_size) ||
      __builtin_add_overflow(luma_size, 2 * chroma_size, &total)) {
    return;
  }
  // Every byte is written below, so a buffer of the right size is reused as
  // it is and only a new size pays for zero-filling.
  if (out.size() != total) {
    out.clear();
    out.reserve(std::max(total, luma_size / 2 * 3));
    out.resize(total);
  }
  Target t{};
  t.width = width;
  t.height = height;
  t.stride = stride;
  t.chroma_width = chroma_width;
  t.bgra = bgra;
  t.y_plane = out.data();
  t.u_plane = out.data() + luma_size;
  t.v_plane = out.data() + luma_size + chroma_size;

  const VectorPath vector_path = chosen_vector_path();
  for (std::size_t cy = 0; cy < chroma_height; ++cy) {
    const std::size_t top = 2 * cy;
    const std::size_t avail_top = t.available_in_row(top);
    const std::size_t avail_bottom = t.available_in_row(top + 1);
    std::size_t cx = 0;
    const std::size_t complete = std::min(avail_top, avail_bottom);
    if (vector_path != VectorPath::none && top + 1 < height && complete >= 16) {
      detail::RowPair row;
      row.top = bgra.data() + top * stride;
      row.bottom = row.top + stride;
      row.complete = complete;
      row.y_top = t.y_plane + top * width;
      row.y_bottom = row.y_top + width;
      row.u = t.u_plane + cy * chroma_width;
      row.v = t.v_plane + cy * chroma_width;
      if (vector_path == VectorPath::avx2) cx = detail::convert_row_pair_avx2(row, cx);
      cx = detail::convert_row_pair_sse2(row, cx);
    }
    convert_blocks_scalar(t, cy, cx, avail_top, avail_bottom);
  }
}

}  // namespace kavlud::video
