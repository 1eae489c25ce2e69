// The AVX2 instantiation of the conversion kernel. This file alone is built
// with -mavx2, so it must define nothing that other files share (no inline
// functions of headers it includes get instantiated here), and it only runs
// after cpu_has_avx2() said yes.

#include <immintrin.h>

#include "video/convert_simd.hpp"

namespace kavlud::video::detail {
namespace {

#include "video/convert_kernel.hpp"

// Lane 0 takes pixels 0..15 of the 32-pixel step, lane 1 pixels 16..31, so
// every lane works as the 128-bit kernel does.
struct Avx2 {
  using V = __m256i;
  static V load(const unsigned char* row, int k) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 16 * k));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 64 + 16 * k));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
  }
  static void store_luma(unsigned char* dst, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v); }
  // The low 8 bytes of each lane, side by side.
  static void store_chroma(unsigned char* dst, V v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(_mm256_permute4x64_epi64(v, 0x08)));
  }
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
