// The AVX2 instantiation of the conversion kernel. Its functions are compiled
// for AVX2 through a target pragma (the rest of the program is not), so it
// must define nothing that other files share (no inline functions of headers
// it includes get instantiated inside the pragma), and it only runs after
// cpu_has_avx2() said yes.

#include <immintrin.h>

#include "video/convert_simd.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace kavlud::video::detail {
namespace {

#include "video/convert_kernel.hpp"

// Each load takes 8 whole pixels, so lane 0 works on pixels 0..3, 8..11,
// 16..19 and 24..27 of the 32-pixel step and lane 1 on the others; the
// stores put them back in order.
struct Avx2 {
  using V = __m256i;
  static V load(const unsigned char* row, int k) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32 * k));
  }
  // Lane 0 holds luma groups 0, 2, 4, 6 (of 4 pixels), lane 1 groups 1, 3, 5, 7.
  static void store_luma(unsigned char* dst, V v) {
    const V order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permutevar8x32_epi32(v, order));
  }
  // Per lane 8 U then 8 V bytes; lane 0 has chroma pairs 0, 2, 4, 6 (of 2
  // samples), lane 1 pairs 1, 3, 5, 7. U of both lanes goes to lane 0, V to
  // lane 1, then the pairs interleave.
  static void store_chroma(unsigned char* u, unsigned char* v, V packed) {
    const V halves = _mm256_permute4x64_epi64(packed, 0xD8);
    const V pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                     0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
    const V ordered = _mm256_shuffle_epi8(halves, pairs);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(u), _mm256_castsi256_si128(ordered));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(v), _mm256_extracti128_si256(ordered, 1));
  }
  static constexpr bool unsigned_min = true;
  static V absdiff16(V a, V b) { return _mm256_abs_epi16(_mm256_sub_epi16(a, b)); }
  static V minkey16(V a, V b) { return _mm256_min_epu16(a, b); }
  KAVLUD_CONVERT_LANE_OPS(_mm256, si256)
};

}  // namespace

std::size_t convert_row_pair_avx2(const RowPair& row, std::size_t first) {
  std::size_t cx = first;
  for (; 2 * cx + 32 <= row.complete; cx += 16) {
    convert_step<Avx2>(row.top + 8 * cx, row.bottom + 8 * cx, row.y_top + 2 * cx, row.y_bottom + 2 * cx, row.u + cx,
                       row.v + cx);
  }
  return cx;
}

}  // namespace kavlud::video::detail

#pragma GCC pop_options
