#pragma once
// The SSE2 kernel of bgra_to_i420, written over a small set of lane
// operations (instantiated in convert.cpp; the AVX2 path in convert_avx2.cpp
// has a kernel of its own built on byte multiply-adds, which SSE2 lacks).
// Include it only inside an anonymous namespace: a file that instantiates it
// must keep its own copy, compiled for its own instruction set. It uses no
// standard library code for the same reason.
//
// One step converts two complete rows of 16 pixels per 128-bit lane: 32 luma
// values and 8 chroma samples per lane, exactly as the scalar definition.
// Block pixel k of a chroma sample is, in raster order, 0 top-even, 1
// top-odd, 2 bottom-even, 3 bottom-odd.

// Ops provides: type V; load(row, k) for pixels 4k..4k+3 of each lane's 16
// (which pixels of the row a lane takes is up to Ops, as long as its stores
// put them back in order); store_luma(dst, v) for 16 bytes per lane;
// store_chroma(u, v, packed) for 8 U bytes then 8 V bytes per lane;
// absdiff16 and minkey16 (unsigned 16-bit minimum when unsigned_min, else
// signed); and the lane operations used below.
template <class Ops>
struct ChannelsOf {
  typename Ops::V r[2];  // [0] even columns, [1] odd columns
  typename Ops::V g[2];
  typename Ops::V b[2];
};

// Splits 16 BGRA pixels per lane into even and odd columns of each channel as
// 16-bit lanes. Masks and shifts pull bytes apart and two rounds of packing
// put them side by side (packing keeps each lane's order), which needs far
// fewer shuffles than interleaving bytes.
template <class Ops>
inline ChannelsOf<Ops> load_channels(const unsigned char* row) {
  using V = typename Ops::V;
  const V low = Ops::set16(0x00FF);
  const V p0 = Ops::load(row, 0);
  const V p1 = Ops::load(row, 1);
  const V p2 = Ops::load(row, 2);
  const V p3 = Ops::load(row, 3);
  // Per pixel the words B | G << 8 and R | A << 8: the low bytes are B and
  // R, the high bytes G and A. br01 holds B0 R0 B1 R1 .. B7 R7, ga01 G0 A0 ..
  const V br01 = Ops::packus16(Ops::and_(p0, low), Ops::and_(p1, low));
  const V br23 = Ops::packus16(Ops::and_(p2, low), Ops::and_(p3, low));
  const V ga01 = Ops::packus16(Ops::srl16(p0, 8), Ops::srl16(p1, 8));
  const V ga23 = Ops::packus16(Ops::srl16(p2, 8), Ops::srl16(p3, 8));
  // B0 .. B15 and so on, each channel's 16 pixels in order.
  const V b = Ops::packus16(Ops::and_(br01, low), Ops::and_(br23, low));
  const V r = Ops::packus16(Ops::srl16(br01, 8), Ops::srl16(br23, 8));
  const V g = Ops::packus16(Ops::and_(ga01, low), Ops::and_(ga23, low));
  ChannelsOf<Ops> c;
  c.b[0] = Ops::and_(b, low);
  c.b[1] = Ops::srl16(b, 8);
  c.g[0] = Ops::and_(g, low);
  c.g[1] = Ops::srl16(g, 8);
  c.r[0] = Ops::and_(r, low);
  c.r[1] = Ops::srl16(r, 8);
  return c;
}

// 16-bit unsigned lane arithmetic: the sum reaches 56228 at most.
template <class Ops>
inline typename Ops::V luma_lanes(typename Ops::V r, typename Ops::V g, typename Ops::V b) {
  auto sum = Ops::add16(Ops::mul16(r, Ops::set16(66)), Ops::mul16(g, Ops::set16(129)));
  sum = Ops::add16(sum, Ops::add16(Ops::mul16(b, Ops::set16(25)), Ops::set16(128)));
  return Ops::add16(Ops::srl16(sum, 8), Ops::set16(16));
}

// (sum + 128) / 256 + 128 with division toward zero; the sum lies within
// -28560..28560, so signed 16-bit lanes hold it.
template <class Ops>
inline typename Ops::V chroma_lanes(typename Ops::V sum) {
  sum = Ops::add16(sum, Ops::set16(128));
  const auto bias = Ops::and_(Ops::sra16(sum, 15), Ops::set16(255));
  return Ops::add16(Ops::sra16(Ops::add16(sum, bias), 8), Ops::set16(128));
}

template <class Ops>
inline void convert_step(const unsigned char* top_row, const unsigned char* bottom_row, unsigned char* y_top,
                         unsigned char* y_bottom, unsigned char* u_out, unsigned char* v_out) {
  using V = typename Ops::V;
  const ChannelsOf<Ops> top = load_channels<Ops>(top_row);
  const ChannelsOf<Ops> bottom = load_channels<Ops>(bottom_row);
  const V r[4] = {top.r[0], top.r[1], bottom.r[0], bottom.r[1]};
  const V g[4] = {top.g[0], top.g[1], bottom.g[0], bottom.g[1]};
  const V b[4] = {top.b[0], top.b[1], bottom.b[0], bottom.b[1]};
  V luma[4];
  for (int k = 0; k < 4; ++k) luma[k] = luma_lanes<Ops>(r[k], g[k], b[k]);

  // Luma is at most 235, so an even column's value and its odd neighbour's
  // shifted up are the two bytes in pixel order.
  Ops::store_luma(y_top, Ops::or_(luma[0], Ops::sll16(luma[1], 8)));
  Ops::store_luma(y_bottom, Ops::or_(luma[2], Ops::sll16(luma[3], 8)));

  // The pair choice as one key per pair, smallest wins: luma difference in
  // the high byte, then the pair luma (inverted on a bright block, where the
  // brighter pair wins). The sign bit is flipped so signed 16-bit minimum
  // orders the keys as unsigned numbers. Equal keys go to the earlier pair.
  const V mean = Ops::srl16(Ops::add16(Ops::add16(luma[0], luma[1]), Ops::add16(luma[2], luma[3])), 2);
  const V invert = Ops::and_(Ops::cmpgt16(mean, Ops::set16(127)), Ops::set16(0xFF));
  [[maybe_unused]] const V sign = Ops::set16(-32768);
  constexpr int pair_i[6] = {0, 0, 0, 1, 1, 2};
  constexpr int pair_j[6] = {1, 2, 3, 2, 3, 3};
  V key[6];
  for (int p = 0; p < 6; ++p) {
    const V li = luma[pair_i[p]];
    const V lj = luma[pair_j[p]];
    const V diff = Ops::absdiff16(li, lj);
    const V pair_luma = Ops::xor_(Ops::srl16(Ops::add16(li, lj), 1), invert);
    key[p] = Ops::or_(Ops::sll16(diff, 8), pair_luma);
    if constexpr (!Ops::unsigned_min) key[p] = Ops::xor_(key[p], sign);
  }
  const V best = Ops::minkey16(Ops::minkey16(Ops::minkey16(key[0], key[1]), Ops::minkey16(key[2], key[3])),
                               Ops::minkey16(key[4], key[5]));
  V first[6];
  V taken = Ops::cmpeq16(key[0], best);
  first[0] = taken;
  for (int p = 1; p < 6; ++p) {
    const V hit = Ops::cmpeq16(key[p], best);
    first[p] = Ops::andnot_(taken, hit);
    taken = Ops::or_(taken, hit);
  }
  // Each block pixel is in the chosen pair or not.
  const V chosen[4] = {
      Ops::or_(Ops::or_(first[0], first[1]), first[2]),
      Ops::or_(Ops::or_(first[0], first[3]), first[4]),
      Ops::or_(Ops::or_(first[1], first[3]), first[5]),
      Ops::or_(Ops::or_(first[2], first[4]), first[5]),
  };
  V colour[3];
  const V* channels[3] = {r, g, b};
  for (int ch = 0; ch < 3; ++ch) {
    const V* c = channels[ch];
    const V sum = Ops::add16(Ops::add16(Ops::and_(chosen[0], c[0]), Ops::and_(chosen[1], c[1])),
                             Ops::add16(Ops::and_(chosen[2], c[2]), Ops::and_(chosen[3], c[3])));
    colour[ch] = Ops::srl16(sum, 1);
  }

  V u_sum = Ops::add16(Ops::mul16(colour[0], Ops::set16(-38)), Ops::mul16(colour[1], Ops::set16(-74)));
  u_sum = Ops::add16(u_sum, Ops::mul16(colour[2], Ops::set16(112)));
  V v_sum = Ops::add16(Ops::mul16(colour[0], Ops::set16(112)), Ops::mul16(colour[1], Ops::set16(-94)));
  v_sum = Ops::add16(v_sum, Ops::mul16(colour[2], Ops::set16(-18)));
  Ops::store_chroma(u_out, v_out, Ops::packus16(chroma_lanes<Ops>(u_sum), chroma_lanes<Ops>(v_sum)));
}

// The lane operations shared by the 128-bit and 256-bit instantiations; `P`
// is the intrinsic prefix (_mm or _mm256), `S` the integer suffix (si128 or
// si256).
#define KAVLUD_CONVERT_LANE_OPS(P, S)                                          \
  static V zero() { return P##_setzero_##S(); }                              \
  static V set16(short x) { return P##_set1_epi16(x); }                      \
  static V add16(V a, V b) { return P##_add_epi16(a, b); }                   \
  static V sub16(V a, V b) { return P##_sub_epi16(a, b); }                   \
  /* The multiplier is hidden from the compiler, which would otherwise  */   \
  /* turn a constant one into shifts and adds that queue on one port.   */   \
  static V mul16(V a, V b) {                                                 \
    asm("" : "+x"(b));                                                       \
    return P##_mullo_epi16(a, b);                                            \
  }                                                                          \
  static V srl16(V a, int n) { return P##_srli_epi16(a, n); }                \
  static V sll16(V a, int n) { return P##_slli_epi16(a, n); }                \
  static V sra16(V a, int n) { return P##_srai_epi16(a, n); }                \
  static V and_(V a, V b) { return P##_and_##S(a, b); }                      \
  static V or_(V a, V b) { return P##_or_##S(a, b); }                        \
  static V xor_(V a, V b) { return P##_xor_##S(a, b); }                      \
  static V andnot_(V a, V b) { return P##_andnot_##S(a, b); }                \
  static V cmpgt16(V a, V b) { return P##_cmpgt_epi16(a, b); }               \
  static V cmpeq16(V a, V b) { return P##_cmpeq_epi16(a, b); }               \
  static V max16(V a, V b) { return P##_max_epi16(a, b); }                   \
  static V min16(V a, V b) { return P##_min_epi16(a, b); }                   \
  static V packus16(V a, V b) { return P##_packus_epi16(a, b); }
