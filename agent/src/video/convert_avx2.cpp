// The AVX2 path of the conversion. Its functions are compiled for AVX2
// through a target pragma (the rest of the program is not), so it must
// define nothing that other files share (no inline functions of headers it
// includes get instantiated inside the pragma), and it only runs after
// cpu_has_avx2() said yes.
//
// One step converts two rows of 32 pixels: 64 luma values and 16 chroma
// samples, exactly as the scalar definition. Unlike the SSE2 kernel it keeps
// the pixels whole (32-bit lanes) and lets byte multiply-adds do the sums:
//  - luma: the coefficients are unsigned bytes and the pixels signed ones
//    (each byte less 128), so 25(B-128) + 129(G-128) and 66(R-128) fit a
//    16-bit lane without saturating; their sum is Y' - 28160 (Y' the exact
//    66R + 129G + 25B), also within 16 bits, and Y' + 128 + 16 * 256 <= 60324
//    is the unsigned 16-bit sum once 32384 is added back;
//  - chroma: the chosen pair's colour (the floor average of two pixels, byte
//    by byte) times the signed coefficients, pair sums within -28560..28560.
// Block pixel k of a chroma sample is, in raster order, 0 top-even, 1
// top-odd, 2 bottom-even, 3 bottom-odd.

#include <immintrin.h>

#include <cstdint>

#include "video/convert_simd.hpp"

#pragma GCC push_options
#pragma GCC target("avx2")

namespace kavlud::video::detail {
// Named apart: the build may put this file in one unit with the library's
// other files.
namespace avx2_kernel {
namespace {

// Sums of adjacent 16-bit lanes, a's then b's per 128-bit lane, as the
// horizontal add gives them; every sum here fits 16 bits, so the saturating
// pack changes nothing. Two multiply-adds and a pack are cheaper than the
// horizontal add, which the CPU splits into several shuffles.
__m256i pair_sums(__m256i a, __m256i b) {
  const __m256i ones = _mm256_set1_epi16(1);
  return _mm256_packs_epi32(_mm256_madd_epi16(a, ones), _mm256_madd_epi16(b, ones));
}

// Even and odd pixels of 16 pixels of one row (two loads of 8), as 32-bit
// lanes: lane 0 holds the blocks 0, 1, 4, 5 of the 8, lane 1 blocks 2, 3, 6,
// 7 (shuffles work per 128-bit lane).
struct Split {
  __m256i even;
  __m256i odd;
};

Split split(const unsigned char* row) {
  const __m256 a = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row)));
  const __m256 b = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + 32)));
  return {_mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0))),
          _mm256_castps_si256(_mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1)))};
}

// The luma of 16 pixels, `first` and `second` 8 each (in the order of
// split), as 16-bit lanes: lane 0 the first's lane 0 then the second's lane
// 0, lane 1 likewise. This block order (0, 1, 4, 5, 8, 9, 12, 13 | 2, 3, 6,
// 7, 10, 11, 14, 15 of a step) is kept until the stores.
__m256i luma16(__m256i first, __m256i second) {
  const __m256i coefficients = _mm256_set1_epi32(0x00428119);  // B 25, G 129, R 66, A 0
  const __m256i flip = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i a = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(first, flip));
  const __m256i b = _mm256_maddubs_epi16(coefficients, _mm256_xor_si256(second, flip));
  // 32384 = 28288 + 16 * 256: the offset of 16 rides along in the shift.
  return _mm256_srli_epi16(_mm256_add_epi16(pair_sums(a, b), _mm256_set1_epi16(32384)), 8);
}

// ((sum + 128) / 256) + 128 with division toward zero, in 16-bit lanes.
__m256i chroma_lanes(__m256i sum) {
  sum = _mm256_add_epi16(sum, _mm256_set1_epi16(128));
  const __m256i bias = _mm256_and_si256(_mm256_srai_epi16(sum, 15), _mm256_set1_epi16(255));
  return _mm256_add_epi16(_mm256_srai_epi16(_mm256_add_epi16(sum, bias), 8), _mm256_set1_epi16(128));
}

// The floor average of two pixels, byte by byte.
__m256i floor_average(__m256i a, __m256i b) {
  return _mm256_sub_epi8(_mm256_avg_epu8(a, b), _mm256_and_si256(_mm256_xor_si256(a, b), _mm256_set1_epi8(1)));
}

// One chroma sum for the 16 colours (8 in each, the order of split).
__m256i chroma_sum(__m256i first, __m256i second, int coefficients) {
  const __m256i c = _mm256_set1_epi32(coefficients);
  return pair_sums(_mm256_maddubs_epi16(first, c), _mm256_maddubs_epi16(second, c));
}

// Inlined into the row loop, which keeps the constants in registers.
inline __attribute__((always_inline)) void convert_step(const unsigned char* top_row, const unsigned char* bottom_row,
                                                        unsigned char* y_top, unsigned char* y_bottom,
                                                        unsigned char* u_out, unsigned char* v_out) {
  // Pixels by block position; [0] blocks 0..7 of the step, [1] 8..15.
  const Split top0 = split(top_row);
  const Split top1 = split(top_row + 64);
  const Split bottom0 = split(bottom_row);
  const Split bottom1 = split(bottom_row + 64);
  const __m256i pixels[4][2] = {
      {top0.even, top1.even}, {top0.odd, top1.odd}, {bottom0.even, bottom1.even}, {bottom0.odd, bottom1.odd}};
  __m256i luma[4];
  for (int k = 0; k < 4; ++k) luma[k] = luma16(pixels[k][0], pixels[k][1]);

  // Luma is at most 235, so an even pixel's value and its odd neighbour's
  // shifted up are the two bytes in pixel order; the dword permutation puts
  // the blocks back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top),
                      _mm256_permutevar8x32_epi32(_mm256_or_si256(luma[0], _mm256_slli_epi16(luma[1], 8)), order));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom),
                      _mm256_permutevar8x32_epi32(_mm256_or_si256(luma[2], _mm256_slli_epi16(luma[3], 8)), order));

  // The pair choice as one key per pair, smallest wins: luma difference in
  // the high byte, then the pair luma (inverted on a bright block, where the
  // brighter pair wins). Equal keys go to the earlier pair.
  // The pair luma (li + lj) / 2 is 255 - avg(255 - li, 255 - lj), avg
  // rounding up, so with the complements at hand one average gives the
  // inverted pair luma of a bright block and its complement that of a dark
  // one.
  const __m256i mean = _mm256_srli_epi16(
      _mm256_add_epi16(_mm256_add_epi16(luma[0], luma[1]), _mm256_add_epi16(luma[2], luma[3])), 2);
  const __m256i dark = _mm256_and_si256(_mm256_cmpgt_epi16(_mm256_set1_epi16(128), mean), _mm256_set1_epi16(0xFF));
  const __m256i bytes = _mm256_set1_epi16(0xFF);
  const __m256i complement[4] = {_mm256_xor_si256(luma[0], bytes), _mm256_xor_si256(luma[1], bytes),
                                 _mm256_xor_si256(luma[2], bytes), _mm256_xor_si256(luma[3], bytes)};
  constexpr int pair_i[6] = {0, 0, 0, 1, 1, 2};
  constexpr int pair_j[6] = {1, 2, 3, 2, 3, 3};
  __m256i key[6];
  for (int p = 0; p < 6; ++p) {
    const __m256i diff = _mm256_abs_epi16(_mm256_sub_epi16(luma[pair_i[p]], luma[pair_j[p]]));
    const __m256i pair_luma =
        _mm256_xor_si256(_mm256_avg_epu16(complement[pair_i[p]], complement[pair_j[p]]), dark);
    key[p] = _mm256_or_si256(_mm256_slli_epi16(diff, 8), pair_luma);
  }
  const __m256i best = _mm256_min_epu16(
      _mm256_min_epu16(_mm256_min_epu16(key[0], key[1]), _mm256_min_epu16(key[2], key[3])),
      _mm256_min_epu16(key[4], key[5]));
  __m256i hit[6];
  for (int p = 0; p < 6; ++p) hit[p] = _mm256_cmpeq_epi16(key[p], best);
  // The chosen pair (the first hit) as its first pixel (0 for pairs 0-2, 1
  // for 3-4, else 2) and its second (1 for pair 0, 2 for 1 and 3, else 3).
  const __m256i h01 = _mm256_or_si256(hit[0], hit[1]);
  const __m256i first_is_0 = _mm256_or_si256(h01, hit[2]);
  const __m256i first_is_1 = _mm256_andnot_si256(first_is_0, _mm256_or_si256(hit[3], hit[4]));
  const __m256i second_is_1 = hit[0];
  const __m256i second_is_2 =
      _mm256_or_si256(_mm256_andnot_si256(hit[0], hit[1]), _mm256_andnot_si256(first_is_0, hit[3]));

  // Block masks of 16-bit lanes widened to the pixels' 32-bit lanes: the
  // low four words of each lane belong to the first 8 blocks, the high four
  // to the second.
  __m256i colour[2];
  for (int h = 0; h < 2; ++h) {
    auto widen = [h](__m256i m) { return h == 0 ? _mm256_unpacklo_epi16(m, m) : _mm256_unpackhi_epi16(m, m); };
    const __m256i first = _mm256_blendv_epi8(_mm256_blendv_epi8(pixels[2][h], pixels[1][h], widen(first_is_1)),
                                             pixels[0][h], widen(first_is_0));
    const __m256i second = _mm256_blendv_epi8(_mm256_blendv_epi8(pixels[3][h], pixels[2][h], widen(second_is_2)),
                                              pixels[1][h], widen(second_is_1));
    colour[h] = floor_average(first, second);
  }
  // U: B 112, G -74, R -38; V: B -18, G -94, R 112 (bytes B, G, R, A).
  const __m256i u = chroma_lanes(chroma_sum(colour[0], colour[1], static_cast<int>(0x00DAB670U)));
  const __m256i v = chroma_lanes(chroma_sum(colour[0], colour[1], static_cast<int>(0x0070A2EEU)));
  // Per lane 8 U then 8 V bytes in the block order above: U of both lanes
  // goes to lane 0, V to lane 1, then the pairs interleave.
  const __m256i halves = _mm256_permute4x64_epi64(_mm256_packus_epi16(u, v), 0xD8);
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  const __m256i ordered = _mm256_shuffle_epi8(halves, pairs);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(u_out), _mm256_castsi256_si128(ordered));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(v_out), _mm256_extracti128_si256(ordered, 1));
}

// Two steps at once: 64 pixels of each row, 32 chroma samples. The luma of
// both steps is packed to bytes (it never exceeds 235), so the pair choice
// runs on 32 blocks per instruction instead of 16: the smallest luma
// difference first, then among the pairs that have it the smallest pair
// luma, the earlier pair on a tie, which orders the pairs exactly as the
// 16-bit keys of convert_step do.
inline __attribute__((always_inline)) void convert_wide_step(const unsigned char* top_row,
                                                             const unsigned char* bottom_row, unsigned char* y_top,
                                                             unsigned char* y_bottom, unsigned char* u_out,
                                                             unsigned char* v_out) {
  // The same columns of the next row pair are asked for now: the hardware
  // prefetcher follows the two rows' streams too late, and a row pair ahead
  // covers the wait for memory. Addresses, not pointers: past the last pair
  // they lie outside the frame, which a prefetch ignores.
  const std::uintptr_t stride = static_cast<std::uintptr_t>(bottom_row - top_row);
  const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(bottom_row) + stride;
  for (std::uintptr_t line = 0; line < 256; line += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(next + line), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(next + stride + line), _MM_HINT_T0);
  }
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  // pixels[s][k][h]: step s, block position k, half h of the step's blocks.
  __m256i pixels[2][4][2];
  __m256i luma[2][4];
  __m256i dark[2];
  for (int s = 0; s < 2; ++s) {
    const Split top0 = split(top_row + 128 * s);
    const Split top1 = split(top_row + 128 * s + 64);
    const Split bottom0 = split(bottom_row + 128 * s);
    const Split bottom1 = split(bottom_row + 128 * s + 64);
    pixels[s][0][0] = top0.even;
    pixels[s][0][1] = top1.even;
    pixels[s][1][0] = top0.odd;
    pixels[s][1][1] = top1.odd;
    pixels[s][2][0] = bottom0.even;
    pixels[s][2][1] = bottom1.even;
    pixels[s][3][0] = bottom0.odd;
    pixels[s][3][1] = bottom1.odd;
    for (int k = 0; k < 4; ++k) luma[s][k] = luma16(pixels[s][k][0], pixels[s][k][1]);
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(y_top + 32 * s),
        _mm256_permutevar8x32_epi32(_mm256_or_si256(luma[s][0], _mm256_slli_epi16(luma[s][1], 8)), order));
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(y_bottom + 32 * s),
        _mm256_permutevar8x32_epi32(_mm256_or_si256(luma[s][2], _mm256_slli_epi16(luma[s][3], 8)), order));
    // A dark block's mean luma is below 128: its sum below 512.
    const __m256i sum = _mm256_add_epi16(_mm256_add_epi16(luma[s][0], luma[s][1]),
                                         _mm256_add_epi16(luma[s][2], luma[s][3]));
    dark[s] = _mm256_cmpgt_epi16(_mm256_set1_epi16(512), sum);
  }
  // Per 128-bit lane, bytes 0-7 are step 0's blocks in the order of luma16,
  // bytes 8-15 step 1's.
  const __m256i ones = _mm256_set1_epi8(-1);
  const __m256i dark_bytes = _mm256_packs_epi16(dark[0], dark[1]);
  __m256i complement[4];
  for (int k = 0; k < 4; ++k) complement[k] = _mm256_xor_si256(_mm256_packus_epi16(luma[0][k], luma[1][k]), ones);
  constexpr int pair_i[6] = {0, 0, 0, 1, 1, 2};
  constexpr int pair_j[6] = {1, 2, 3, 2, 3, 3};
  // The complements' differences are the lumas' differences.
  __m256i diff[6];
  for (int p = 0; p < 6; ++p) {
    const __m256i a = complement[pair_i[p]];
    const __m256i b = complement[pair_j[p]];
    diff[p] = _mm256_sub_epi8(_mm256_max_epu8(a, b), _mm256_min_epu8(a, b));
  }
  const __m256i least_diff =
      _mm256_min_epu8(_mm256_min_epu8(_mm256_min_epu8(diff[0], diff[1]), _mm256_min_epu8(diff[2], diff[3])),
                      _mm256_min_epu8(diff[4], diff[5]));
  // The pair luma (at most 239) of the pairs with the least difference, 255
  // for the others.
  __m256i pair_luma[6];
  for (int p = 0; p < 6; ++p) {
    const __m256i luma_of_pair =
        _mm256_xor_si256(_mm256_avg_epu8(complement[pair_i[p]], complement[pair_j[p]]), dark_bytes);
    pair_luma[p] = _mm256_blendv_epi8(ones, luma_of_pair, _mm256_cmpeq_epi8(diff[p], least_diff));
  }
  const __m256i best = _mm256_min_epu8(
      _mm256_min_epu8(_mm256_min_epu8(pair_luma[0], pair_luma[1]), _mm256_min_epu8(pair_luma[2], pair_luma[3])),
      _mm256_min_epu8(pair_luma[4], pair_luma[5]));
  __m256i hit[6];
  for (int p = 0; p < 6; ++p) hit[p] = _mm256_cmpeq_epi8(pair_luma[p], best);
  // As in convert_step: the chosen pair's first and second pixel.
  const __m256i first_is_0 = _mm256_or_si256(_mm256_or_si256(hit[0], hit[1]), hit[2]);
  const __m256i first_is_1 = _mm256_andnot_si256(first_is_0, _mm256_or_si256(hit[3], hit[4]));
  const __m256i second_is_1 = hit[0];
  const __m256i second_is_2 =
      _mm256_or_si256(_mm256_andnot_si256(hit[0], hit[1]), _mm256_andnot_si256(first_is_0, hit[3]));

  __m256i u[2];
  __m256i v[2];
  for (int s = 0; s < 2; ++s) {
    __m256i colour[2];
    for (int h = 0; h < 2; ++h) {
      // Byte 8s + 4h + j of each lane widened to the lane's dword j.
      const int b = 8 * s + 4 * h;
      const __m256i widen_to_pixels = _mm256_setr_epi32(
          0x01010101 * b, 0x01010101 * (b + 1), 0x01010101 * (b + 2), 0x01010101 * (b + 3), 0x01010101 * b,
          0x01010101 * (b + 1), 0x01010101 * (b + 2), 0x01010101 * (b + 3));
      auto widen = [&](__m256i m) { return _mm256_shuffle_epi8(m, widen_to_pixels); };
      const __m256i* px = &pixels[s][0][0];
      auto at = [&](int k) { return px[2 * k + h]; };
      const __m256i first =
          _mm256_blendv_epi8(_mm256_blendv_epi8(at(2), at(1), widen(first_is_1)), at(0), widen(first_is_0));
      const __m256i second =
          _mm256_blendv_epi8(_mm256_blendv_epi8(at(3), at(2), widen(second_is_2)), at(1), widen(second_is_1));
      colour[h] = floor_average(first, second);
    }
    u[s] = chroma_lanes(chroma_sum(colour[0], colour[1], static_cast<int>(0x00DAB670U)));
    v[s] = chroma_lanes(chroma_sum(colour[0], colour[1], static_cast<int>(0x0070A2EEU)));
  }
  // Per lane 8 bytes of step 0 then 8 of step 1, each in pairs of the lane's
  // blocks: the quadword permutation puts the two lanes' pairs side by side,
  // the byte shuffle interleaves them.
  const __m256i pairs = _mm256_setr_epi8(0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15,  //
                                         0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u_out),
                      _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packus_epi16(u[0], u[1]), 0xD8), pairs));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v_out),
                      _mm256_shuffle_epi8(_mm256_permute4x64_epi64(_mm256_packus_epi16(v[0], v[1]), 0xD8), pairs));
}

}  // namespace
}  // namespace avx2_kernel

std::size_t convert_row_pair_avx2(const RowPair& row, std::size_t first) {
  std::size_t cx = first;
  for (; 2 * cx + 64 <= row.complete; cx += 32) {
    avx2_kernel::convert_wide_step(row.top + 8 * cx, row.bottom + 8 * cx, row.y_top + 2 * cx, row.y_bottom + 2 * cx,
                                   row.u + cx, row.v + cx);
  }
  for (; 2 * cx + 32 <= row.complete; cx += 16) {
    avx2_kernel::convert_step(row.top + 8 * cx, row.bottom + 8 * cx, row.y_top + 2 * cx, row.y_bottom + 2 * cx,
                              row.u + cx, row.v + cx);
  }
  return cx;
}

}  // namespace kavlud::video::detail

#pragma GCC pop_options
