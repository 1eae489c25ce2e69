// The AVX2 steps of the RGBA conversion. This file alone is built with
// -mavx2, so it defines nothing that other files share, and it only runs
// after cpu_has_avx2() said yes.

#include <immintrin.h>

#include "remote_view/yuv_to_rgba_simd.hpp"

namespace kavlud::remote_view::detail {
namespace {

// The chroma of 32 pixels from column j. Unpacking works within each
// 128-bit lane, so `low` holds pixels 0..7 and 16..23, `high` 8..15 and
// 24..31; the luma is unpacked the same way and the packs to bytes put the
// pixels back in order.
void chroma_step(const std::int16_t* c, __m256i& low, __m256i& high) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 1));
  const __m256i d = _mm256_sub_epi16(b, a);
  const __m256i odd = _mm256_add_epi16(a, _mm256_srai_epi16(d, 2));
  const __m256i even = _mm256_add_epi16(a, _mm256_srai_epi16(_mm256_add_epi16(d, _mm256_add_epi16(d, d)), 2));
  low = _mm256_unpacklo_epi16(odd, even);
  high = _mm256_unpackhi_epi16(odd, even);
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
  const __m256i xb = _mm256_add_epi16(t, _mm256_slli_epi16(d, 2));
  Rgb16 out;
  out.r = _mm256_add_epi16(_mm256_add_epi16(luma, e), _mm256_srai_epi16(xr, 8));
  out.g = _mm256_add_epi16(_mm256_sub_epi16(luma, e), _mm256_srai_epi16(xg, 8));
  out.b = _mm256_add_epi16(_mm256_add_epi16(luma, _mm256_add_epi16(d, d)), _mm256_srai_epi16(xb, 8));
  return out;
}

}  // namespace

std::size_t rgba_row_avx2(const RgbaRow& row, std::size_t x) {
  const __m256i alpha = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i zero = _mm256_setzero_si256();
  const Multipliers m{opaque(_mm256_set1_epi16(42)), opaque(_mm256_set1_epi16(153)), opaque(_mm256_set1_epi16(48)),
                      opaque(_mm256_set1_epi16(100))};
  for (; x + 32 <= row.width; x += 32) {
    const std::size_t j = (x - 1) / 2;
    __m256i d_low;
    __m256i d_high;
    __m256i e_low;
    __m256i e_high;
    chroma_step(row.u + j, d_low, d_high);
    chroma_step(row.v + j, e_low, e_high);
    const __m256i luma = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.y + x));
    const Rgb16 p0 = rgb16(_mm256_unpacklo_epi8(luma, zero), d_low, e_low, m);
    const Rgb16 p1 = rgb16(_mm256_unpackhi_epi8(luma, zero), d_high, e_high, m);
    // Saturating packs are the clamp to 0..255, and give the pixels in
    // order: 0..15 in lane 0, 16..31 in lane 1.
    const __m256i r = _mm256_packus_epi16(p0.r, p1.r);
    const __m256i g = _mm256_packus_epi16(p0.g, p1.g);
    const __m256i b = _mm256_packus_epi16(p0.b, p1.b);
    const __m256i rg_lo = _mm256_unpacklo_epi8(r, g);  // pixels 0..7 | 16..23
    const __m256i rg_hi = _mm256_unpackhi_epi8(r, g);  // pixels 8..15 | 24..31
    const __m256i ba_lo = _mm256_unpacklo_epi8(b, alpha);
    const __m256i ba_hi = _mm256_unpackhi_epi8(b, alpha);
    const __m256i q0 = _mm256_unpacklo_epi16(rg_lo, ba_lo);  // pixels 0..3 | 16..19
    const __m256i q1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);  // pixels 4..7 | 20..23
    const __m256i q2 = _mm256_unpacklo_epi16(rg_hi, ba_hi);  // pixels 8..11 | 24..27
    const __m256i q3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);  // pixels 12..15 | 28..31
    // Stored by halves: a permute across lanes costs 8 operations on some
    // cores (Zen 1), a store of the upper half one more than of the lower.
    auto* out = reinterpret_cast<__m128i*>(row.out + 4 * x);
    _mm_storeu_si128(out, _mm256_castsi256_si128(q0));
    _mm_storeu_si128(out + 1, _mm256_castsi256_si128(q1));
    _mm_storeu_si128(out + 2, _mm256_castsi256_si128(q2));
    _mm_storeu_si128(out + 3, _mm256_castsi256_si128(q3));
    _mm_storeu_si128(out + 4, _mm256_extracti128_si256(q0, 1));
    _mm_storeu_si128(out + 5, _mm256_extracti128_si256(q1, 1));
    _mm_storeu_si128(out + 6, _mm256_extracti128_si256(q2, 1));
    _mm_storeu_si128(out + 7, _mm256_extracti128_si256(q3, 1));
  }
  return x;
}

std::size_t blend_chroma_avx2(const std::uint8_t* first, const std::uint8_t* second, std::int16_t factor,
                              std::size_t count, std::int16_t* out) {
  const __m256i f = _mm256_set1_epi16(factor);
  const __m256i bias = _mm256_set1_epi16(128);
  std::size_t k = 0;
  for (; k + 16 <= count; k += 16) {
    const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(first + k)));
    const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(second + k)));
    const __m256i step = _mm256_srai_epi16(_mm256_mullo_epi16(_mm256_sub_epi16(b, a), f), 2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_sub_epi16(_mm256_add_epi16(a, step), bias));
  }
  return k;
}

}  // namespace kavlud::remote_view::detail
