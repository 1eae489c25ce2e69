// The AVX2 steps of the RGBA conversion. This file alone is built with
// -mavx2, so it defines nothing that other files share, and it only runs
// after cpu_has_avx2() said yes.

#include <immintrin.h>

#include "remote_view/yuv_to_rgba_simd.hpp"

namespace kavlud::remote_view::detail {
namespace {

// A quarter of the way from `near` to `far`, on bytes stored as 255 - c.
__m128i quarter_towards(__m128i near, __m128i far) { return _mm_avg_epu8(near, _mm_avg_epu8(near, far)); }

// The chroma of the 32 pixels from pixel 2m, with `c` at padded entry m, as
// 16-bit d (or e): pixels 0..15 in `low`, 16..31 in `high`.
void chroma_step(const std::uint8_t* c, __m128i flip, __m256i& low, __m256i& high) {
  const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i near = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 1));
  const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 2));
  const __m128i even = quarter_towards(near, before);
  const __m128i odd = quarter_towards(near, after);
  low = _mm256_cvtepi8_epi16(_mm_xor_si128(_mm_unpacklo_epi8(even, odd), flip));
  high = _mm256_cvtepi8_epi16(_mm_xor_si128(_mm_unpackhi_epi8(even, odd), flip));
}

struct Rgb16 {
  __m256i r;
  __m256i g;
  __m256i b;
};

// The multipliers, hidden from the compiler: seen as constants, the
// multiplications become chains of shifts and adds, which share one port.
struct Multipliers {
  __m256i m42;
  __m256i m153;
  __m256i m48;
  __m256i m100;
};

__m256i opaque(__m256i v) {
  asm("" : "+x"(v));
  return v;
}

// Sixteen pixels in 16-bit lanes, the split sums of yuv_to_rgba_simd.hpp.
Rgb16 rgb16(__m256i luma, __m256i d, __m256i e, const Multipliers& m) {
  const __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(luma, m.m42), _mm256_set1_epi16(-4640));
  const __m256i xr = _mm256_add_epi16(t, _mm256_mullo_epi16(e, m.m153));
  const __m256i xg =
      _mm256_sub_epi16(_mm256_add_epi16(t, _mm256_mullo_epi16(e, m.m48)), _mm256_mullo_epi16(d, m.m100));
  // 4d by adds: the shifts all queue on one port.
  const __m256i d2 = _mm256_add_epi16(d, d);
  const __m256i xb = _mm256_add_epi16(t, _mm256_add_epi16(d2, d2));
  Rgb16 out;
  out.r = _mm256_add_epi16(_mm256_add_epi16(luma, e), _mm256_srai_epi16(xr, 8));
  out.g = _mm256_add_epi16(_mm256_sub_epi16(luma, e), _mm256_srai_epi16(xg, 8));
  out.b = _mm256_add_epi16(_mm256_add_epi16(luma, d2), _mm256_srai_epi16(xb, 8));
  return out;
}

}  // namespace

std::size_t rgba_row_avx2(const RgbaRow& row, std::size_t x) {
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m128i flip = _mm_set1_epi8(0x7F);
  const Multipliers m{opaque(_mm256_set1_epi16(42)), opaque(_mm256_set1_epi16(153)), opaque(_mm256_set1_epi16(48)),
                      opaque(_mm256_set1_epi16(100))};
  // Locals, so the stores (which may alias anything) do not reload them.
  const std::uint8_t* const y = row.y;
  const std::uint8_t* const u = row.u;
  const std::uint8_t* const v = row.v;
  std::uint8_t* const rgba = row.out;
  const std::size_t width = row.width;
  for (; x + 32 <= width; x += 32) {
    __m256i d_low;
    __m256i d_high;
    __m256i e_low;
    __m256i e_high;
    chroma_step(u + x / 2, flip, d_low, d_high);
    chroma_step(v + x / 2, flip, e_low, e_high);
    const __m256i luma_low = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)));
    const __m256i luma_high = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x + 16)));
    const Rgb16 p0 = rgb16(luma_low, d_low, e_low, m);
    const Rgb16 p1 = rgb16(luma_high, d_high, e_high, m);
    // Saturating packs are the clamp to 0..255; they work within 128-bit
    // lanes, so lane 0 holds pixels 0..7 and 16..23, lane 1 8..15 and 24..31.
    const __m256i r = _mm256_packus_epi16(p0.r, p1.r);
    const __m256i g = _mm256_packus_epi16(p0.g, p1.g);
    const __m256i b = _mm256_packus_epi16(p0.b, p1.b);
    const __m256i rg_lo = _mm256_unpacklo_epi8(r, g);  // pixels 0..7 | 8..15
    const __m256i rg_hi = _mm256_unpackhi_epi8(r, g);  // pixels 16..23 | 24..31
    const __m256i ba_lo = _mm256_unpacklo_epi8(b, alpha);
    const __m256i ba_hi = _mm256_unpackhi_epi8(b, alpha);
    const __m256i q0 = _mm256_unpacklo_epi16(rg_lo, ba_lo);  // pixels 0..3 | 8..11
    const __m256i q1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);  // pixels 4..7 | 12..15
    const __m256i q2 = _mm256_unpacklo_epi16(rg_hi, ba_hi);  // pixels 16..19 | 24..27
    const __m256i q3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);  // pixels 20..23 | 28..31
    // Stored by halves: a permute across lanes costs 8 operations on some
    // cores (Zen 1), a store of the upper half one more than of the lower.
    auto* out = reinterpret_cast<__m128i*>(rgba + 4 * x);
    _mm_storeu_si128(out, _mm256_castsi256_si128(q0));
    _mm_storeu_si128(out + 1, _mm256_castsi256_si128(q1));
    _mm_storeu_si128(out + 2, _mm256_extracti128_si256(q0, 1));
    _mm_storeu_si128(out + 3, _mm256_extracti128_si256(q1, 1));
    _mm_storeu_si128(out + 4, _mm256_castsi256_si128(q2));
    _mm_storeu_si128(out + 5, _mm256_castsi256_si128(q3));
    _mm_storeu_si128(out + 6, _mm256_extracti128_si256(q2, 1));
    _mm_storeu_si128(out + 7, _mm256_extracti128_si256(q3, 1));
  }
  return x;
}

std::size_t blend_chroma_avx2(const std::uint8_t* near, const std::uint8_t* far, std::size_t count,
                              std::uint8_t* out) {
  const __m256i ones = _mm256_set1_epi8(static_cast<char>(0xFF));
  std::size_t k = 0;
  for (; k + 32 <= count; k += 32) {
    const __m256i a = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(near + k)), ones);
    const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(far + k)), ones);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_avg_epu8(a, _mm256_avg_epu8(a, b)));
  }
  return k;
}

}  // namespace kavlud::remote_view::detail
