#include "video/convert.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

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

// Sixteen pixels of one row split into even and odd columns, one channel per
// vector of eight 16-bit lanes.
struct RowChannels {
  __m128i r[2];
  __m128i g[2];
  __m128i b[2];
};

inline __m128i pack_even(__m128i lo, __m128i hi) {
  const __m128i low_half = _mm_set1_epi32(0xFFFF);
  return _mm_packs_epi32(_mm_and_si128(lo, low_half), _mm_and_si128(hi, low_half));
}

inline __m128i pack_odd(__m128i lo, __m128i hi) {
  return _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
}

inline RowChannels load_row(const std::uint8_t* p) {
  const __m128i byte_mask = _mm_set1_epi32(0xFF);
  __m128i b16[2];
  __m128i g16[2];
  __m128i r16[2];
  for (int half = 0; half < 2; ++half) {
    __m128i px[2];
    __m128i b32[2];
    __m128i g32[2];
    __m128i r32[2];
    for (int k = 0; k < 2; ++k) {
      px[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32 * half + 16 * k));
      b32[k] = _mm_and_si128(px[k], byte_mask);
      g32[k] = _mm_and_si128(_mm_srli_epi32(px[k], 8), byte_mask);
      r32[k] = _mm_and_si128(_mm_srli_epi32(px[k], 16), byte_mask);
    }
    b16[half] = _mm_packs_epi32(b32[0], b32[1]);
    g16[half] = _mm_packs_epi32(g32[0], g32[1]);
    r16[half] = _mm_packs_epi32(r32[0], r32[1]);
  }
  RowChannels c{};
  c.b[0] = pack_even(b16[0], b16[1]);
  c.b[1] = pack_odd(b16[0], b16[1]);
  c.g[0] = pack_even(g16[0], g16[1]);
  c.g[1] = pack_odd(g16[0], g16[1]);
  c.r[0] = pack_even(r16[0], r16[1]);
  c.r[1] = pack_odd(r16[0], r16[1]);
  return c;
}

// 16-bit unsigned lane arithmetic: the sum reaches 56228 at most.
inline __m128i luma_lanes(__m128i r, __m128i g, __m128i b) {
  __m128i sum = _mm_add_epi16(_mm_mullo_epi16(r, _mm_set1_epi16(66)), _mm_mullo_epi16(g, _mm_set1_epi16(129)));
  sum = _mm_add_epi16(sum, _mm_mullo_epi16(b, _mm_set1_epi16(25)));
  sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
  return _mm_add_epi16(_mm_srli_epi16(sum, 8), _mm_set1_epi16(16));
}

inline __m128i select(__m128i mask, __m128i when_set, __m128i otherwise) {
  return _mm_or_si128(_mm_and_si128(mask, when_set), _mm_andnot_si128(mask, otherwise));
}

// (value + 128) / 256 + 128 with division toward zero; the sum stays within
// -28432..28688, so signed 16-bit lanes hold it.
inline __m128i chroma_lanes(__m128i sum) {
  sum = _mm_add_epi16(sum, _mm_set1_epi16(128));
  const __m128i bias = _mm_and_si128(_mm_srai_epi16(sum, 15), _mm_set1_epi16(255));
  const __m128i quotient = _mm_srai_epi16(_mm_add_epi16(sum, bias), 8);
  return _mm_add_epi16(quotient, _mm_set1_epi16(128));
}

// Sixteen pixels of two complete rows: 32 luma values and 8 chroma samples,
// with the same results as the scalar path.
void convert_chunk_sse2(const std::uint8_t* top_row, const std::uint8_t* bottom_row, std::uint8_t* y_top,
                        std::uint8_t* y_bottom, std::uint8_t* u_out, std::uint8_t* v_out) {
  const RowChannels top = load_row(top_row);
  const RowChannels bottom = load_row(bottom_row);
  // Block pixel k in raster order: 0 top-even, 1 top-odd, 2 bottom-even, 3 bottom-odd.
  const __m128i r[4] = {top.r[0], top.r[1], bottom.r[0], bottom.r[1]};
  const __m128i g[4] = {top.g[0], top.g[1], bottom.g[0], bottom.g[1]};
  const __m128i b[4] = {top.b[0], top.b[1], bottom.b[0], bottom.b[1]};
  __m128i luma[4];
  for (std::size_t k = 0; k < 4; ++k) luma[k] = luma_lanes(r[k], g[k], b[k]);

  _mm_storeu_si128(reinterpret_cast<__m128i*>(y_top),
                   _mm_packus_epi16(_mm_unpacklo_epi16(luma[0], luma[1]), _mm_unpackhi_epi16(luma[0], luma[1])));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(y_bottom),
                   _mm_packus_epi16(_mm_unpacklo_epi16(luma[2], luma[3]), _mm_unpackhi_epi16(luma[2], luma[3])));

  const __m128i mean =
      _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(luma[0], luma[1]), _mm_add_epi16(luma[2], luma[3])), 2);
  const __m128i bright = _mm_cmpgt_epi16(mean, _mm_set1_epi16(127));

  __m128i best_diff{};
  __m128i best_luma{};
  __m128i best_r{};
  __m128i best_g{};
  __m128i best_b{};
  bool first = true;
  for (const auto& [i, j] : block_pairs) {
    const __m128i diff = _mm_sub_epi16(_mm_max_epi16(luma[i], luma[j]), _mm_min_epi16(luma[i], luma[j]));
    const __m128i pair_luma = _mm_srli_epi16(_mm_add_epi16(luma[i], luma[j]), 1);
    const __m128i avg_r = _mm_srli_epi16(_mm_add_epi16(r[i], r[j]), 1);
    const __m128i avg_g = _mm_srli_epi16(_mm_add_epi16(g[i], g[j]), 1);
    const __m128i avg_b = _mm_srli_epi16(_mm_add_epi16(b[i], b[j]), 1);
    if (first) {
      best_diff = diff;
      best_luma = pair_luma;
      best_r = avg_r;
      best_g = avg_g;
      best_b = avg_b;
      first = false;
      continue;
    }
    const __m128i toward = select(bright, _mm_cmpgt_epi16(pair_luma, best_luma), _mm_cmplt_epi16(pair_luma, best_luma));
    const __m128i replace =
        _mm_or_si128(_mm_cmplt_epi16(diff, best_diff), _mm_and_si128(_mm_cmpeq_epi16(diff, best_diff), toward));
    best_diff = select(replace, diff, best_diff);
    best_luma = select(replace, pair_luma, best_luma);
    best_r = select(replace, avg_r, best_r);
    best_g = select(replace, avg_g, best_g);
    best_b = select(replace, avg_b, best_b);
  }

  __m128i u_sum = _mm_add_epi16(_mm_mullo_epi16(best_r, _mm_set1_epi16(-38)),
                                _mm_mullo_epi16(best_g, _mm_set1_epi16(-74)));
  u_sum = _mm_add_epi16(u_sum, _mm_mullo_epi16(best_b, _mm_set1_epi16(112)));
  __m128i v_sum = _mm_add_epi16(_mm_mullo_epi16(best_r, _mm_set1_epi16(112)),
                                _mm_mullo_epi16(best_g, _mm_set1_epi16(-94)));
  v_sum = _mm_add_epi16(v_sum, _mm_mullo_epi16(best_b, _mm_set1_epi16(-18)));
  const __m128i zero = _mm_setzero_si128();
  _mm_storel_epi64(reinterpret_cast<__m128i*>(u_out), _mm_packus_epi16(chroma_lanes(u_sum), zero));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(v_out), _mm_packus_epi16(chroma_lanes(v_sum), zero));
}

#endif

}  // namespace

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

  for (std::size_t cy = 0; cy < chroma_height; ++cy) {
    const std::size_t top = 2 * cy;
    const std::size_t avail_top = t.available_in_row(top);
    const std::size_t avail_bottom = t.available_in_row(top + 1);
    std::size_t cx = 0;
#if defined(__SSE2__)
    if (top + 1 < height) {
      const std::size_t complete = std::min(avail_top, avail_bottom);
      const std::uint8_t* top_row = complete >= 16 ? bgra.data() + top * stride : nullptr;
      const std::uint8_t* bottom_row = complete >= 16 ? top_row + stride : nullptr;
      for (; 2 * cx + 16 <= complete; cx += 8) {
        convert_chunk_sse2(top_row + 8 * cx, bottom_row + 8 * cx, t.y_plane + top * width + 2 * cx,
                           t.y_plane + (top + 1) * width + 2 * cx, t.u_plane + cy * chroma_width + cx,
                           t.v_plane + cy * chroma_width + cx);
      }
    }
#endif
    convert_blocks_scalar(t, cy, cx, avail_top, avail_bottom);
  }
}

}  // namespace kavlud::video
