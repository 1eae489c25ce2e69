#include "video/convert.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <vector>

namespace kavlud::video {
namespace {

struct Bgra {
  std::uint8_t b, g, r;
};

// A width x height BGRA image with `stride` bytes per row (padding 0xAB).
std::vector<std::uint8_t> image(std::size_t width, std::size_t height, std::size_t stride,
                                const std::vector<Bgra>& pixels) {
  std::vector<std::uint8_t> out(stride * height, 0xAB);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      const Bgra& p = pixels[y * width + x];
      std::uint8_t* q = out.data() + y * stride + 4 * x;
      q[0] = p.b;
      q[1] = p.g;
      q[2] = p.r;
      q[3] = 0x5A;  // alpha never matters
    }
  }
  return out;
}

struct Planes {
  std::vector<std::uint8_t> y, u, v;
};

Planes split(const std::vector<std::uint8_t>& out, std::size_t width, std::size_t height) {
  const std::size_t luma = width * height;
  const std::size_t chroma = ((width + 1) / 2) * ((height + 1) / 2);
  EXPECT_EQ(out.size(), luma + 2 * chroma);
  Planes p;
  p.y.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(luma));
  p.u.assign(out.begin() + static_cast<std::ptrdiff_t>(luma), out.begin() + static_cast<std::ptrdiff_t>(luma + chroma));
  p.v.assign(out.begin() + static_cast<std::ptrdiff_t>(luma + chroma), out.end());
  return p;
}

constexpr Bgra black{0, 0, 0};
constexpr Bgra white{255, 255, 255};
constexpr Bgra red{0, 0, 255};
constexpr Bgra green{0, 255, 0};
constexpr Bgra blue{255, 0, 0};
constexpr Bgra yellow{0, 255, 255};
constexpr Bgra cyan{255, 255, 0};

struct ColourCase {
  const char* name;
  std::array<Bgra, 4> block;  // raster order of one 2x2 block
  std::array<std::uint8_t, 4> y;
  std::uint8_t u, v;
};

class BlockColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(BlockColour, GivesExactPlanes) {
  const ColourCase& c = GetParam();
  const std::vector<Bgra> px(c.block.begin(), c.block.end());
  std::vector<std::uint8_t> out;
  bgra_to_i420(2, 2, 8, image(2, 2, 8, px), out);
  const Planes p = split(out, 2, 2);
  EXPECT_EQ(p.y, std::vector<std::uint8_t>(c.y.begin(), c.y.end()));
  EXPECT_EQ(p.u.at(0), c.u);
  EXPECT_EQ(p.v.at(0), c.v);
}

INSTANTIATE_TEST_SUITE_P(
    Values, BlockColour,
    ::testing::Values(
        ColourCase{"black", {black, black, black, black}, {16, 16, 16, 16}, 128, 128},
        ColourCase{"white", {white, white, white, white}, {235, 235, 235, 235}, 128, 128},
        ColourCase{"red", {red, red, red, red}, {82, 82, 82, 82}, 91, 240},
        ColourCase{"blue", {blue, blue, blue, blue}, {41, 41, 41, 41}, 240, 111},
        ColourCase{"green", {green, green, green, green}, {144, 144, 144, 144}, 55, 35},
        // A plain average would give U 119, V 156.
        ColourCase{"three_white_one_red", {white, red, white, white}, {235, 82, 235, 235}, 128, 128},
        // Equal differences on a dark block: the darker pair wins, in any order.
        ColourCase{"red_blue_rows", {red, red, blue, blue}, {82, 82, 41, 41}, 240, 111},
        ColourCase{"red_blue_columns", {red, blue, red, blue}, {82, 41, 82, 41}, 240, 111},
        ColourCase{"red_blue_diagonal", {red, blue, blue, red}, {82, 41, 41, 82}, 240, 111},
        ColourCase{"blue_red_rows", {blue, blue, red, red}, {41, 41, 82, 82}, 240, 111},
        // On a bright block the brighter pair wins.
        ColourCase{"yellow_cyan_rows", {yellow, yellow, cyan, cyan}, {210, 210, 169, 169}, 17, 146},
        ColourCase{"cyan_yellow_diagonal", {cyan, yellow, yellow, cyan}, {169, 210, 210, 169}, 17, 146}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ChooseBlockChroma, WalksPairsInOrderWithTieBreaks) {
  // Greys with lumas 100, 110, 200 and 210 (mean 155, bright): (0,1) and
  // (2,3) both differ by 10 and the brighter (2,3) wins.
  const std::array<Rgb, 4> greys{Rgb{98, 98, 98}, Rgb{109, 109, 109}, Rgb{214, 214, 214}, Rgb{226, 226, 226}};
  ASSERT_EQ(luma_of(greys[0]), 100);
  ASSERT_EQ(luma_of(greys[3]), 210);
  EXPECT_EQ(choose_block_chroma(greys), (Rgb{220, 220, 220}));
  // The same lumas made dark (mean under 128): the darker pair stays.
  const std::array<Rgb, 4> dark{Rgb{98, 98, 98}, Rgb{109, 109, 109}, Rgb{20, 20, 20}, Rgb{31, 31, 31}};
  EXPECT_EQ(choose_block_chroma(dark), (Rgb{25, 25, 25}));

  EXPECT_EQ(choose_block_chroma({}), (Rgb{0, 0, 0}));
  const std::array<Rgb, 1> one{Rgb{10, 20, 30}};
  EXPECT_EQ(choose_block_chroma(one), (Rgb{10, 20, 30}));
  // Two pixels: their average, with integer division per channel.
  const std::array<Rgb, 2> two{Rgb{255, 0, 1}, Rgb{0, 255, 2}};
  EXPECT_EQ(choose_block_chroma(two), (Rgb{127, 127, 1}));
  // Three pixels: the closest pair (1,2) among (0,1), (0,2), (1,2).
  const std::array<Rgb, 3> three{Rgb{0, 0, 0}, Rgb{200, 200, 200}, Rgb{202, 202, 202}};
  EXPECT_EQ(choose_block_chroma(three), (Rgb{201, 201, 201}));
}

TEST(ChromaFormula, DividesTowardZero) {
  // -38*0 - 74*2 + 112*1 + 128 = 92 -> 0 -> 128.
  EXPECT_EQ(chroma_u_of(Rgb{0, 2, 1}), 128);
  // -38*3 - 74*2 + 128 = -134 -> 0 (flooring would give -1 -> 127).
  EXPECT_EQ(chroma_u_of(Rgb{3, 2, 0}), 128);
  // 112*0 - 94*3 - 18*0 + 128 = -154 -> 0 -> 128; -94*5 + 128 = -342 -> -1 -> 127.
  EXPECT_EQ(chroma_v_of(Rgb{0, 3, 0}), 128);
  EXPECT_EQ(chroma_v_of(Rgb{0, 5, 0}), 127);
}

TEST(BgraToI420, OddSizesUseTheEdgePixelsOnly) {
  // 3 x 3: the last chroma column takes the last pixel column's two pixels,
  // the bottom-right sample the single corner pixel.
  const std::vector<Bgra> px{white, white, red,    //
                             white, white, blue,   //
                             green, black, yellow};
  std::vector<std::uint8_t> out;
  bgra_to_i420(3, 3, 12, image(3, 3, 12, px), out);
  const Planes p = split(out, 3, 3);
  EXPECT_EQ(p.y, (std::vector<std::uint8_t>{235, 235, 82, 235, 235, 41, 144, 16, 210}));
  // Column 1, row 0: red and blue average to (127, 0, 127).
  const Rgb purple{127, 0, 127};
  EXPECT_EQ(p.u, (std::vector<std::uint8_t>{128, chroma_u_of(purple), chroma_u_of(Rgb{0, 127, 0}), 17}));
  EXPECT_EQ(p.v, (std::vector<std::uint8_t>{128, chroma_v_of(purple), chroma_v_of(Rgb{0, 127, 0}), 146}));
}

TEST(BgraToI420, PixelsPastTheBufferAreBlackAndLeftOutOfChroma) {
  // 4 x 2 with stride 16, but only the first row and one pixel of the second.
  const std::vector<Bgra> px{red, red, blue, blue, white, white, white, white};
  std::vector<std::uint8_t> bytes = image(4, 2, 16, px);
  bytes.resize(16 + 4);
  std::vector<std::uint8_t> out;
  bgra_to_i420(4, 2, 16, bytes, out);
  const Planes p = split(out, 4, 2);
  EXPECT_EQ(p.y, (std::vector<std::uint8_t>{82, 82, 41, 41, 235, 16, 16, 16}));
  // Block 0 has red, red, white: the two reds agree exactly.
  EXPECT_EQ(p.u[0], 91);
  EXPECT_EQ(p.v[0], 240);
  // Block 1 has only the two blue pixels.
  EXPECT_EQ(p.u[1], 240);

  // No pixel at all: Y 16 everywhere, chroma 128.
  bgra_to_i420(4, 2, 16, std::span<const std::uint8_t>(bytes.data(), 3), out);
  const Planes empty = split(out, 4, 2);
  EXPECT_EQ(empty.y, std::vector<std::uint8_t>(8, 16));
  EXPECT_EQ(empty.u, (std::vector<std::uint8_t>{128, 128}));
  EXPECT_EQ(empty.v, (std::vector<std::uint8_t>{128, 128}));
}

TEST(BgraToI420, ZeroSizeOrStrideLeavesTheOutputAlone) {
  const std::vector<std::uint8_t> bytes(64, 0x40);
  for (const auto& [w, h, s] : {std::array<std::size_t, 3>{0, 2, 8}, {2, 0, 8}, {2, 2, 0}}) {
    std::vector<std::uint8_t> out{1, 2, 3};
    bgra_to_i420(w, h, s, bytes, out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 2, 3}));
  }
}

// The conversion as written in its definition, one pixel and one block at a
// time, for comparing the vector path against.
std::vector<std::uint8_t> reference_i420(std::size_t width, std::size_t height, std::size_t stride,
                                         const std::vector<std::uint8_t>& bytes) {
  const auto available = [&](std::size_t x, std::size_t y) {
    return x < width && y < height && y * stride + 4 * x + 3 < bytes.size();
  };
  const auto pixel = [&](std::size_t x, std::size_t y) {
    const std::uint8_t* p = bytes.data() + y * stride + 4 * x;
    return Rgb{p[2], p[1], p[0]};
  };
  std::vector<std::uint8_t> out;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      out.push_back(available(x, y) ? static_cast<std::uint8_t>(luma_of(pixel(x, y))) : 16);
    }
  }
  std::vector<std::uint8_t> v_plane;
  for (std::size_t cy = 0; cy < (height + 1) / 2; ++cy) {
    for (std::size_t cx = 0; cx < (width + 1) / 2; ++cx) {
      std::vector<Rgb> block;
      for (const auto& [dx, dy] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) {
        const std::size_t x = 2 * cx + static_cast<std::size_t>(dx);
        const std::size_t y = 2 * cy + static_cast<std::size_t>(dy);
        if (available(x, y)) block.push_back(pixel(x, y));
      }
      const Rgb c = choose_block_chroma(block);
      out.push_back(chroma_u_of(c));
      v_plane.push_back(chroma_v_of(c));
    }
  }
  out.insert(out.end(), v_plane.begin(), v_plane.end());
  return out;
}

class ConversionPath : public ::testing::TestWithParam<VectorPath> {
 protected:
  void SetUp() override { in_use_ = set_conversion_path(GetParam()); }
  void TearDown() override { set_conversion_path(VectorPath::best); }
  VectorPath in_use_ = VectorPath::best;
};

TEST_P(ConversionPath, MatchesTheDefinitionOnRandomImages) {
  std::mt19937 rng(7);
  // A small palette makes equal lumas and tie-breaks common; full-range
  // noise covers the extremes of every lane.
  const std::array<Bgra, 8> palette{black, white, red, green, blue, yellow, cyan, Bgra{98, 98, 98}};
  struct Shape {
    std::size_t width, height, stride, cut;
  };
  // Widths around the 16- and 32-pixel steps, odd sizes, padded strides and
  // buffers that end inside a row.
  for (const Shape& s : {Shape{64, 64, 256, 0}, Shape{37, 21, 160, 0}, Shape{130, 66, 544, 0},
                         Shape{16, 2, 64, 0}, Shape{32, 2, 128, 0}, Shape{33, 5, 132, 0}, Shape{63, 4, 252, 0},
                         Shape{48, 8, 200, 700}, Shape{1, 1, 4, 0}, Shape{17, 3, 68, 1}, Shape{96, 6, 400, 300}}) {
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<std::uint8_t> bytes(s.stride * s.height);
      for (std::size_t i = 0; i < bytes.size(); i += 4) {
        if (kind == 0) {
          const Bgra& p = palette[rng() % palette.size()];
          bytes[i] = p.b;
          bytes[i + 1] = p.g;
          bytes[i + 2] = p.r;
        } else {
          for (std::size_t k = 0; k < 3; ++k) bytes[i + k] = static_cast<std::uint8_t>(rng());
        }
        bytes[i + 3] = static_cast<std::uint8_t>(rng());
      }
      // Shortened from the end (erase: GCC 12 takes a shrinking resize for a
      // growing one at -O1 and warns about the fill it would need).
      if (s.cut != 0) bytes.erase(bytes.end() - static_cast<std::ptrdiff_t>(std::min(bytes.size(), s.cut)), bytes.end());
      std::vector<std::uint8_t> out(5, 9);  // a wrong size is replaced
      bgra_to_i420(s.width, s.height, s.stride, bytes, out);
      EXPECT_EQ(out, reference_i420(s.width, s.height, s.stride, bytes))
          << "path " << static_cast<int>(in_use_) << ": " << s.width << "x" << s.height << " stride " << s.stride << " cut " << s.cut << " kind " << kind;
      // A second call into the same buffer gives the same result.
      bgra_to_i420(s.width, s.height, s.stride, bytes, out);
      EXPECT_EQ(out, reference_i420(s.width, s.height, s.stride, bytes));
    }
  }
}

// Whole frames of the sizes the capture sees (and a padded odd one), each
// path against one reference per image: the vector steps cover nearly all of
// such a frame.
TEST(BgraToI420, EveryPathMatchesTheDefinitionOnWholeFrames) {
  std::mt19937 rng(46);
  const std::array<Bgra, 6> palette{black, white, red, blue, yellow, cyan};
  struct Shape {
    std::size_t width, height, stride;
  };
  for (const Shape& s : {Shape{1920, 1080, 7680}, Shape{1367, 769, 5500}, Shape{3840, 2160, 15360}}) {
    for (int kind = 0; kind < 2; ++kind) {
      std::vector<std::uint8_t> bytes(s.stride * s.height);
      for (std::size_t i = 0; i < bytes.size(); i += 4) {
        // Runs of one palette colour give flat blocks and edges; noise the rest.
        const Bgra p = kind == 0 ? palette[(i / 4 / 3 + i / s.stride) % palette.size()]
                                 : Bgra{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                        static_cast<std::uint8_t>(rng())};
        bytes[i] = p.b;
        bytes[i + 1] = p.g;
        bytes[i + 2] = p.r;
        bytes[i + 3] = static_cast<std::uint8_t>(rng());
      }
      const std::vector<std::uint8_t> reference = reference_i420(s.width, s.height, s.stride, bytes);
      for (VectorPath path : {VectorPath::avx2, VectorPath::sse2, VectorPath::none}) {
        const VectorPath used = set_conversion_path(path);
        std::vector<std::uint8_t> out;
        bgra_to_i420(s.width, s.height, s.stride, bytes, out);
        set_conversion_path(VectorPath::best);
        ASSERT_EQ(out.size(), reference.size());
        const auto diff = std::mismatch(out.begin(), out.end(), reference.begin());
        EXPECT_TRUE(diff.first == out.end()) << "path " << static_cast<int>(used) << ": " << s.width << "x" << s.height
                                             << " kind " << kind << ", first difference at byte "
                                             << (diff.first - out.begin());
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConversionPath,
                         ::testing::Values(VectorPath::best, VectorPath::avx2, VectorPath::sse2, VectorPath::none));

}  // namespace
}  // namespace kavlud::video
