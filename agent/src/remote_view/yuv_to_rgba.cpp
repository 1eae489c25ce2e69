#include "remote_view/yuv_to_rgba.hpp"

#include "remote_view/yuv_to_rgba_simd.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kavlud::remote_view {
namespace {

// Where a row (or column) of output sits among the chroma rows: the two
// samples it blends and the 8-bit weight of the second.
struct ChromaPosition {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::int32_t weight = 0;
};

// The position of output sample `i` of `count` over `chroma` samples,
// computed in single precision as the format defines it.
ChromaPosition chroma_position(std::uint32_t i, std::uint32_t count, std::uint32_t chroma) {
  if (count <= 2) return {};
  const float last = static_cast<float>(chroma - 1);
  const float p = std::min(last, std::max(0.0F, (static_cast<float>(i) - 0.5F) * 0.5F));
  const float floor_p = std::floor(p);
  ChromaPosition pos;
  pos.first = static_cast<std::uint32_t>(floor_p);
  pos.second = std::min(chroma - 1, pos.first + 1);
  const float w = std::roundf((p - floor_p) * 256.0F);
  // A NaN fails both comparisons and gives 0.
  pos.weight = w >= 0.0F ? static_cast<std::int32_t>(std::min(w, 256.0F)) : 0;
  return pos;
}

std::uint8_t clamp_byte(std::int32_t value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

void write_pixel(std::uint8_t* out, std::int32_t luma, std::int32_t d, std::int32_t e) {
  const std::int32_t c = 298 * luma;
  out[0] = clamp_byte((c + 409 * e - 4640) >> 8);
  out[1] = clamp_byte((c - 100 * d - 208 * e - 4640) >> 8);
  out[2] = clamp_byte((c + 516 * d - 4640) >> 8);
  out[3] = 255;
}

const std::uint8_t* row_of(const std::uint8_t* plane, std::ptrdiff_t stride, std::uint32_t row) {
  return plane + static_cast<std::ptrdiff_t>(row) * stride;
}

// c0 + ((weight * (c1 - c0)) >> 8), stored as 255 minus it.
std::uint8_t blend_sample(std::int32_t c0, std::int32_t c1, std::int32_t weight) {
  return static_cast<std::uint8_t>(255 - (c0 + ((weight * (c1 - c0)) >> 8)));
}

// The padding entries of a blended row of `cw` columns at out + 1.
void pad_row(std::uint8_t* out, std::uint32_t cw) {
  out[0] = out[1];
  out[cw + 1] = out[cw];
}

// blend_sample for every chroma column, into a row padded as
// yuv_to_rgba_simd.hpp describes (`out` is its entry 0).
void blend_chroma_row(const std::uint8_t* first, const std::uint8_t* second, std::int32_t weight, std::uint32_t cw,
                      bool avx2, std::uint8_t* out) {
  std::uint8_t* const columns = out + 1;
  std::uint32_t k = 0;
#if defined(__SSE2__)
  // The format's weights are 0, 64 and 192: no blend, or a quarter of the
  // way from the nearer row to the farther one.
  if (weight == 0 || weight == 64 || weight == 192) {
    const std::uint8_t* near = weight == 192 ? second : first;
    const std::uint8_t* far = weight == 64 ? second : first;
    if (avx2) k = static_cast<std::uint32_t>(detail::blend_chroma_avx2(near, far, cw, columns));
    const __m128i ones = _mm_set1_epi8(static_cast<char>(0xFF));
    for (; k + 16 <= cw; k += 16) {
      const __m128i a = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(near + k)), ones);
      const __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(far + k)), ones);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(columns + k), _mm_avg_epu8(a, _mm_avg_epu8(a, b)));
    }
  }
#endif
  for (; k < cw; ++k) columns[k] = blend_sample(first[k], second[k], weight);
  pad_row(out, cw);
}

// Pixels [x, end) of one row with the column pattern of the format: pixel 0
// takes chroma column 0; pixel 2j + 1 blends columns j and j + 1 with weight
// 64, pixel 2j + 2 with weight 192. In the padded rows both take entry
// x / 2 + 1 and move a quarter towards the entry before (even x) or after
// (odd x).
void rgba_row_scalar(const detail::RgbaRow& row, std::size_t x, std::size_t end) {
  const auto chroma = [](const std::uint8_t* c, std::size_t near, std::size_t far) {
    const std::int32_t a = 255 - c[near];
    const std::int32_t b = 255 - c[far];
    return a + ((b - a) >> 2) - 128;
  };
  for (; x < end; ++x) {
    const std::size_t near = x / 2 + 1;
    const std::size_t far = (x & 1U) != 0 ? near + 1 : near - 1;
    write_pixel(row.out + 4 * x, row.y[x], chroma(row.u, near, far), chroma(row.v, near, far));
  }
}

std::atomic<RgbaPath> active_path{RgbaPath::best};

RgbaPath resolve(RgbaPath wanted) {
#if defined(__SSE2__)
  const RgbaPath best = detail::cpu_has_avx2() ? RgbaPath::avx2 : RgbaPath::sse2;
#else
  const RgbaPath best = RgbaPath::none;
#endif
  if (wanted == RgbaPath::best) return best;
  if (wanted == RgbaPath::avx2 && best != RgbaPath::avx2) return best;
  if (wanted == RgbaPath::sse2 && best == RgbaPath::none) return best;
  return wanted;
}

}  // namespace

namespace detail {

#if defined(__SSE2__)
namespace {

// A quarter of the way from `near` to `far`, on bytes stored as 255 - c.
__m128i quarter_towards(__m128i near, __m128i far) { return _mm_avg_epu8(near, _mm_avg_epu8(near, far)); }

// The chroma of the 16 pixels from pixel 2m, with `c` at padded entry m, as
// 16-bit d (or e): pixels 0..7 and 8..15.
void chroma_step(const std::uint8_t* c, __m128i& low, __m128i& high) {
  const __m128i before = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c));
  const __m128i near = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 1));
  const __m128i after = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(c + 2));
  const __m128i even = quarter_towards(near, before);
  const __m128i odd = quarter_towards(near, after);
  const __m128i signed_bytes = _mm_xor_si128(_mm_unpacklo_epi8(even, odd), _mm_set1_epi8(0x7F));
  // Each byte twice in a lane, shifted down with its sign.
  low = _mm_srai_epi16(_mm_unpacklo_epi8(signed_bytes, signed_bytes), 8);
  high = _mm_srai_epi16(_mm_unpackhi_epi8(signed_bytes, signed_bytes), 8);
}

struct Rgb16 {
  __m128i r;
  __m128i g;
  __m128i b;
};

// A multiplier hidden from the compiler, which would otherwise turn a
// multiplication by a constant into shifts and adds that queue on one port.
__m128i multiplier(std::int16_t value) {
  __m128i v = _mm_set1_epi16(value);
  asm("" : "+x"(v));
  return v;
}

// Eight pixels from 16-bit luma and chroma, in 16-bit lanes (see
// yuv_to_rgba_simd.hpp for why the split sums equal the 32-bit ones).
Rgb16 rgb8(__m128i luma, __m128i d, __m128i e) {
  const __m128i t = _mm_add_epi16(_mm_mullo_epi16(luma, multiplier(42)), _mm_set1_epi16(-4640));
  const __m128i xr = _mm_add_epi16(t, _mm_mullo_epi16(e, multiplier(153)));
  const __m128i xg =
      _mm_sub_epi16(_mm_add_epi16(t, _mm_mullo_epi16(e, multiplier(48))), _mm_mullo_epi16(d, multiplier(100)));
  const __m128i d2 = _mm_add_epi16(d, d);
  const __m128i xb = _mm_add_epi16(t, _mm_add_epi16(d2, d2));
  Rgb16 out;
  out.r = _mm_add_epi16(_mm_add_epi16(luma, e), _mm_srai_epi16(xr, 8));
  out.g = _mm_add_epi16(_mm_sub_epi16(luma, e), _mm_srai_epi16(xg, 8));
  out.b = _mm_add_epi16(_mm_add_epi16(luma, d2), _mm_srai_epi16(xb, 8));
  return out;
}

}  // namespace

std::size_t rgba_row_sse2(const RgbaRow& row, std::size_t x) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi8(static_cast<char>(0xFF));
  for (; x + 16 <= row.width; x += 16) {
    __m128i d_lo;
    __m128i d_hi;
    __m128i e_lo;
    __m128i e_hi;
    chroma_step(row.u + x / 2, d_lo, d_hi);
    chroma_step(row.v + x / 2, e_lo, e_hi);
    const __m128i luma = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.y + x));
    const Rgb16 lo = rgb8(_mm_unpacklo_epi8(luma, zero), d_lo, e_lo);
    const Rgb16 hi = rgb8(_mm_unpackhi_epi8(luma, zero), d_hi, e_hi);
    // Saturating packs are the clamp to 0..255.
    const __m128i r = _mm_packus_epi16(lo.r, hi.r);
    const __m128i g = _mm_packus_epi16(lo.g, hi.g);
    const __m128i b = _mm_packus_epi16(lo.b, hi.b);
    const __m128i rg_lo = _mm_unpacklo_epi8(r, g);
    const __m128i rg_hi = _mm_unpackhi_epi8(r, g);
    const __m128i ba_lo = _mm_unpacklo_epi8(b, alpha);
    const __m128i ba_hi = _mm_unpackhi_epi8(b, alpha);
    auto* out = reinterpret_cast<__m128i*>(row.out + 4 * x);
    _mm_storeu_si128(out, _mm_unpacklo_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 1, _mm_unpackhi_epi16(rg_lo, ba_lo));
    _mm_storeu_si128(out + 2, _mm_unpacklo_epi16(rg_hi, ba_hi));
    _mm_storeu_si128(out + 3, _mm_unpackhi_epi16(rg_hi, ba_hi));
  }
  return x;
}

#if !defined(KAVLUD_RGBA_AVX2)
std::size_t rgba_row_avx2(const RgbaRow&, std::size_t x) { return x; }
std::size_t blend_chroma_avx2(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*) {
  return 0;
}
bool cpu_has_avx2() { return false; }
#else
bool cpu_has_avx2() {
  __builtin_cpu_init();
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif
#else
std::size_t rgba_row_sse2(const RgbaRow&, std::size_t x) { return x; }
std::size_t rgba_row_avx2(const RgbaRow&, std::size_t x) { return x; }
std::size_t blend_chroma_avx2(const std::uint8_t*, const std::uint8_t*, std::size_t, std::uint8_t*) {
  return 0;
}
bool cpu_has_avx2() { return false; }
#endif

}  // namespace detail

RgbaPath set_rgba_conversion_path(RgbaPath path) {
  const RgbaPath chosen = resolve(path);
  active_path.store(chosen);
  return chosen;
}

void i420_to_rgba_fast(const I420View& image, std::uint32_t width, std::uint32_t height, RgbaScratch& scratch,
                       std::vector<std::uint8_t>& out) {
  out.resize(std::size_t{width} * height * 4);
  if (width == 0 || height == 0) return;
  const std::uint32_t cw = (width + 1) / 2;
  const std::uint32_t ch = (height + 1) / 2;
  // A padding entry at each end; no step reads past them.
  scratch.u_row.resize(std::size_t{cw} + 2);
  scratch.v_row.resize(std::size_t{cw} + 2);
  // The rows' positions depend on the height alone, and a decoder converts
  // pictures of one size over and over.
  if (scratch.row_blends.size() != height) {
    scratch.row_blends.resize(height);
    for (std::uint32_t y = 0; y < height; ++y) {
      const ChromaPosition pos = chroma_position(y, height, ch);
      scratch.row_blends[y] = {pos.first, pos.second, pos.weight};
    }
  }
  RgbaPath path = active_path.load(std::memory_order_relaxed);
  if (path == RgbaPath::best) path = set_rgba_conversion_path(RgbaPath::best);
  const bool avx2 = path == RgbaPath::avx2;

  detail::RgbaRow row;
  row.u = scratch.u_row.data();
  row.v = scratch.v_row.data();
  row.width = width;
  for (std::uint32_t y = 0; y < height; ++y) {
    const RgbaScratch::RowBlend& pos = scratch.row_blends[y];
    blend_chroma_row(row_of(image.u, image.u_stride, pos.first), row_of(image.u, image.u_stride, pos.second),
                     pos.weight, cw, avx2, scratch.u_row.data());
    blend_chroma_row(row_of(image.v, image.v_stride, pos.first), row_of(image.v, image.v_stride, pos.second),
                     pos.weight, cw, avx2, scratch.v_row.data());
    row.y = row_of(image.y, image.y_stride, y);
    row.out = out.data() + std::size_t{y} * width * 4;
    std::size_t x = 0;
    if (avx2) x = detail::rgba_row_avx2(row, x);
    if (path == RgbaPath::avx2 || path == RgbaPath::sse2) {
      x = detail::rgba_row_sse2(row, x);
      // The last pixels of a row at least one step wide: one more step that
      // ends at the row's end, or one pixel before it when the width is odd
      // (steps start on an even pixel), writes again some pixels already
      // written, with the same bytes.
      if (x < width && width >= 16) x = detail::rgba_row_sse2(row, (width - 16) & ~std::size_t{1});
    }
    rgba_row_scalar(row, x, width);
  }
}

void i420_to_rgba_reference(const I420View& image, std::uint32_t width, std::uint32_t height,
                            std::vector<std::uint8_t>& out) {
  out.assign(std::size_t{width} * height * 4, 0);
  if (width == 0 || height == 0) return;
  const std::uint32_t cw = (width + 1) / 2;
  const std::uint32_t ch = (height + 1) / 2;
  std::vector<std::int32_t> work(std::size_t{cw} * 2);
  for (std::uint32_t y = 0; y < height; ++y) {
    const ChromaPosition vp = chroma_position(y, height, ch);
    for (std::uint32_t k = 0; k < cw; ++k) {
      const std::int32_t u0 = row_of(image.u, image.u_stride, vp.first)[k];
      const std::int32_t u1 = row_of(image.u, image.u_stride, vp.second)[k];
      const std::int32_t v0 = row_of(image.v, image.v_stride, vp.first)[k];
      const std::int32_t v1 = row_of(image.v, image.v_stride, vp.second)[k];
      work[k] = u0 + ((vp.weight * (u1 - u0)) >> 8) - 128;
      work[cw + k] = v0 + ((vp.weight * (v1 - v0)) >> 8) - 128;
    }
    const std::uint8_t* luma = row_of(image.y, image.y_stride, y);
    for (std::uint32_t x = 0; x < width; ++x) {
      const ChromaPosition hp = chroma_position(x, width, cw);
      const std::int32_t u0 = work[hp.first];
      const std::int32_t u1 = work[hp.second];
      const std::int32_t v0 = work[cw + hp.first];
      const std::int32_t v1 = work[cw + hp.second];
      const std::int32_t d = u0 + (((u1 - u0) * hp.weight) >> 8);
      const std::int32_t e = v0 + (((v1 - v0) * hp.weight) >> 8);
      write_pixel(out.data() + (std::size_t{y} * width + x) * 4, luma[x], d, e);
    }
  }
}

}  // namespace kavlud::remote_view
