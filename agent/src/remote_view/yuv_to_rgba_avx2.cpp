// The AVX2 steps of the RGBA conversion. This file alone is built with
// -mavx2, so it defines nothing that other files share, and it only runs
// after cpu_has_avx2() said yes.

#include <immintrin.h>

#include "remote_view/yuv_to_rgba_simd.hpp"

namespace kavlud::remote_view::detail {
namespace {

__m256i coefficient_pair(std::int16_t low, std::int16_t high) {
  return _mm256_set1_epi32(
      static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16) |
                                static_cast<std::uint16_t>(low)));
}

// The chroma of 16 pixels from column j, in pixel order.
__m256i chroma_step(const std::int16_t* c) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + 1));
  const __m128i d = _mm_sub_epi16(b, a);
  const __m128i odd = _mm_add_epi16(a, _mm_srai_epi16(d, 2));
  const __m128i even = _mm_add_epi16(a, _mm_srai_epi16(_mm_add_epi16(d, _mm_add_epi16(d, d)), 2));
  return _mm256_set_m128i(_mm_unpackhi_epi16(odd, even), _mm_unpacklo_epi16(odd, even));
}

// Each 128-bit lane keeps its 8 pixels: unpacking, madd and packing all work
// lane by lane, so pixel order survives until the final store.
__m256i channel(__m256i pairs_low, __m256i pairs_high, __m256i coefficients, __m256i extra_low, __m256i extra_high) {
  const __m256i lo = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs_low, coefficients), extra_low), 8);
  const __m256i hi = _mm256_srai_epi32(_mm256_add_epi32(_mm256_madd_epi16(pairs_high, coefficients), extra_high), 8);
  return _mm256_min_epi16(_mm256_max_epi16(_mm256_packs_epi32(lo, hi), _mm256_setzero_si256()),
                          _mm256_set1_epi16(255));
}

}  // namespace

std::size_t rgba_row_avx2(const RgbaRow& row, std::size_t x) {
  const __m256i one = _mm256_set1_epi16(1);
  const __m256i bias = _mm256_set1_epi32(-4640);
  const __m256i alpha = _mm256_set1_epi16(static_cast<std::int16_t>(0xFF00));
  for (; x + 16 <= row.width; x += 16) {
    const std::size_t j = (x - 1) / 2;
    const __m256i d = chroma_step(row.u + j);
    const __m256i e = chroma_step(row.v + j);
    const __m256i luma = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row.y + x)));
    const __m256i ye_lo = _mm256_unpacklo_epi16(luma, e);
    const __m256i ye_hi = _mm256_unpackhi_epi16(luma, e);
    const __m256i yd_lo = _mm256_unpacklo_epi16(luma, d);
    const __m256i yd_hi = _mm256_unpackhi_epi16(luma, d);
    const __m256i g_lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(e, one), coefficient_pair(-208, -4640));
    const __m256i g_hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(e, one), coefficient_pair(-208, -4640));
    const __m256i r = channel(ye_lo, ye_hi, coefficient_pair(298, 409), bias, bias);
    const __m256i g = channel(yd_lo, yd_hi, coefficient_pair(298, -100), g_lo, g_hi);
    const __m256i b = channel(yd_lo, yd_hi, coefficient_pair(298, 516), bias, bias);
    const __m256i rg = _mm256_or_si256(r, _mm256_slli_epi16(g, 8));
    const __m256i ba = _mm256_or_si256(b, alpha);
    const __m256i lo = _mm256_unpacklo_epi16(rg, ba);
    const __m256i hi = _mm256_unpackhi_epi16(rg, ba);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.out + 4 * x), _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.out + 4 * x + 32), _mm256_permute2x128_si256(lo, hi, 0x31));
  }
  return x;
}

}  // namespace kavlud::remote_view::detail
