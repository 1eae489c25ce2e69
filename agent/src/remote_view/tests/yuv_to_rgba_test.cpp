#include "remote_view/yuv_to_rgba.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace kavlud::remote_view {
namespace {

// Planes with rows padded past their width, as a decoder's are.
struct Planes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::ptrdiff_t y_stride = 0;
  std::ptrdiff_t c_stride = 0;
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;

  Planes(std::uint32_t w, std::uint32_t h, std::uint32_t padding = 7)
      : width(w),
        height(h),
        y_stride(static_cast<std::ptrdiff_t>(w + padding)),
        c_stride(static_cast<std::ptrdiff_t>((w + 1) / 2 + padding)),
        y(static_cast<std::size_t>(y_stride) * h),
        u(static_cast<std::size_t>(c_stride) * ((h + 1) / 2)),
        v(u.size()) {}

  [[nodiscard]] I420View view() const { return {y.data(), u.data(), v.data(), y_stride, c_stride, c_stride}; }

  void fill(std::uint8_t luma, std::uint8_t cb, std::uint8_t cr) {
    std::fill(y.begin(), y.end(), luma);
    std::fill(u.begin(), u.end(), cb);
    std::fill(v.begin(), v.end(), cr);
  }
  void randomise(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto* plane : {&y, &u, &v}) {
      for (auto& b : *plane) b = static_cast<std::uint8_t>(byte(rng));
    }
  }
};

std::vector<std::uint8_t> convert(const Planes& p, RgbaPath path) {
  set_rgba_conversion_path(path);
  RgbaScratch scratch;
  std::vector<std::uint8_t> out(3, 0xEE);  // stale contents must not survive
  i420_to_rgba_fast(p.view(), p.width, p.height, scratch, out);
  set_rgba_conversion_path(RgbaPath::best);
  return out;
}

TEST(YuvToRgba, KnownColoursOfTheLimitedRange) {
  struct Case {
    std::uint8_t y, u, v;
    std::array<std::uint8_t, 4> rgba;
  };
  const Case cases[] = {
      {16, 128, 128, {0, 0, 0, 255}},
      {235, 128, 128, {255, 255, 255, 255}},
      {81, 90, 240, {255, 0, 0, 255}},  // clamped
      {126, 128, 128, {128, 128, 128, 255}},
  };
  for (const auto& c : cases) {
    Planes p(5, 3);
    p.fill(c.y, c.u, c.v);
    std::vector<std::uint8_t> reference;
    i420_to_rgba_reference(p.view(), p.width, p.height, reference);
    for (RgbaPath path : {RgbaPath::none, RgbaPath::sse2, RgbaPath::avx2}) {
      const auto out = convert(p, path);
      ASSERT_EQ(out.size(), 5U * 3 * 4);
      for (std::size_t i = 0; i < 15; ++i) {
        EXPECT_EQ((std::array<std::uint8_t, 4>{out[4 * i], out[4 * i + 1], out[4 * i + 2], out[4 * i + 3]}), c.rgba)
            << "Y " << int{c.y} << " pixel " << i;
      }
      EXPECT_EQ(out, reference);
    }
  }
}

// Every path gives the reference's bytes, for narrow, odd and wide sizes
// (whole vector steps and every remainder).
TEST(YuvToRgba, EveryPathMatchesTheReferenceBitForBit) {
  std::mt19937 rng(20261215);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  for (std::uint32_t w = 1; w <= 70; ++w) sizes.emplace_back(w, 1 + w % 7);
  sizes.emplace_back(1920, 4);
  sizes.emplace_back(1366, 9);
  sizes.emplace_back(33, 2);
  sizes.emplace_back(2, 33);
  for (auto [w, h] : sizes) {
    Planes p(w, h);
    p.randomise(rng);
    std::vector<std::uint8_t> reference;
    i420_to_rgba_reference(p.view(), w, h, reference);
    for (RgbaPath path : {RgbaPath::none, RgbaPath::sse2, RgbaPath::avx2}) {
      ASSERT_EQ(convert(p, path), reference) << w << "x" << h << " path " << static_cast<int>(path);
    }
  }
}

// A decoder keeps one scratch for pictures whose size changes: what the
// conversion keeps in it from one picture must not leak into the next, for
// a new width at the same height, a new height at the same width, and
// sizes that grow and shrink.
TEST(YuvToRgba, OneScratchReusedAcrossSizesMatchesTheReference) {
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{64, 32}, {17, 32}, {17, 9}, {1920, 9}, {1920, 8},
                                                           {3, 1},   {64, 33}, {64, 32}, {65, 64}};
  std::mt19937 rng(3);
  for (RgbaPath path : {RgbaPath::none, RgbaPath::sse2, RgbaPath::avx2}) {
    set_rgba_conversion_path(path);
    RgbaScratch scratch;
    std::vector<std::uint8_t> out;
    for (auto [w, h] : sizes) {
      Planes p(w, h);
      p.randomise(rng);
      std::vector<std::uint8_t> reference;
      i420_to_rgba_reference(p.view(), w, h, reference);
      i420_to_rgba_fast(p.view(), w, h, scratch, out);
      ASSERT_EQ(out, reference) << w << "x" << h << " path " << static_cast<int>(path);
    }
  }
  set_rgba_conversion_path(RgbaPath::best);
}

// The vector steps work in 16-bit lanes: every luma against the extremes of
// both chroma planes, in rows of every length around the step sizes and
// with the planes' rows padded by various amounts, including a 4K frame,
// gives the reference's bytes.
TEST(YuvToRgba, VectorPathsMatchTheReferenceAtExtremesStridesAndLargeSizes) {
  struct Case {
    std::uint32_t width, height, padding;
    bool extremes;  // chroma samples of 0 and 255 next to each other
  };
  const Case cases[] = {
      {1, 1, 0, true},    {2, 2, 0, true},     {17, 3, 1, true},    {18, 5, 33, true},  {31, 2, 0, true},
      {33, 7, 5, true},   {47, 9, 64, true},   {49, 4, 3, false},   {63, 3, 0, true},   {65, 65, 9, true},
      {256, 256, 0, true}, {257, 3, 15, true}, {1919, 5, 1, false}, {1920, 1080, 0, false},
      {3840, 2160, 32, false},
  };
  std::mt19937 rng(46);
  for (const auto& c : cases) {
    Planes p(c.width, c.height, c.padding);
    p.randomise(rng);
    if (c.extremes) {
      // Luma sweeps every value; chroma alternates between the ends.
      for (std::size_t i = 0; i < p.y.size(); ++i) p.y[i] = static_cast<std::uint8_t>(i * 7);
      for (std::size_t i = 0; i < p.u.size(); ++i) {
        p.u[i] = (i / 3) % 2 == 0 ? 0 : 255;
        p.v[i] = (i / 2) % 3 == 0 ? 255 : 0;
      }
    }
    std::vector<std::uint8_t> reference;
    i420_to_rgba_reference(p.view(), c.width, c.height, reference);
    for (RgbaPath path : {RgbaPath::sse2, RgbaPath::avx2}) {
      const auto out = convert(p, path);
      ASSERT_EQ(out.size(), reference.size());
      const auto diff = std::mismatch(out.begin(), out.end(), reference.begin());
      ASSERT_TRUE(diff.first == out.end())
          << c.width << "x" << c.height << " padding " << c.padding << " path " << static_cast<int>(path)
          << ": first difference at pixel " << (diff.first - out.begin()) / 4;
    }
  }
}

// Chroma is blended between neighbouring samples: a ramp in U gives the
// reference's interpolated blues, and one column or two rows use sample 0
// throughout.
TEST(YuvToRgba, ChromaIsInterpolatedAndNarrowImagesUseTheFirstSample) {
  Planes ramp(8, 4);
  ramp.fill(126, 128, 128);
  for (std::uint32_t row = 0; row < 2; ++row) {
    for (std::uint32_t k = 0; k < 4; ++k) ramp.u[row * static_cast<std::size_t>(ramp.c_stride) + k] = static_cast<std::uint8_t>(128 + 32 * k);
  }
  const auto out = convert(ramp, RgbaPath::best);
  // Blue grows monotonically along the row and pixel 0 takes sample 0 alone.
  EXPECT_EQ(out[2], 128);
  for (std::uint32_t x = 1; x < 8; ++x) EXPECT_GE(out[4 * x + 2], out[4 * (x - 1) + 2]) << x;
  EXPECT_GT(out[4 * 7 + 2], out[4 * 1 + 2]);

  Planes column(1, 6);
  column.fill(126, 128, 128);
  column.u[0] = 200;  // first chroma row
  column.u[static_cast<std::size_t>(column.c_stride)] = 60;
  std::vector<std::uint8_t> reference;
  i420_to_rgba_reference(column.view(), 1, 6, reference);
  EXPECT_EQ(convert(column, RgbaPath::best), reference);

}

TEST(YuvToRgba, EmptyImageGivesNoBytes) {
  Planes p(0, 0);
  EXPECT_TRUE(convert(p, RgbaPath::best).empty());
}

}  // namespace
}  // namespace kavlud::remote_view
