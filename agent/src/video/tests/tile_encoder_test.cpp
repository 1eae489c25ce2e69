#include "video/tile_encoder.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "kavlud/core/video/packets.hpp"
#include "video/convert.hpp"
#include "vp9_test_decoder.hpp"

namespace kavlud::video {
namespace {

struct BitrateCase {
  const char* name;
  std::uint32_t tile_width, tile_height, frame_width, frame_height;
  float quality;
  std::uint32_t kbps;
};

class TileBitrate : public ::testing::TestWithParam<BitrateCase> {};

TEST_P(TileBitrate, FollowsTheResolutionTable) {
  const BitrateCase& c = GetParam();
  EXPECT_EQ(tile_target_bitrate(c.tile_width, c.tile_height, c.frame_width, c.frame_height, c.quality), c.kbps);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TileBitrate,
    ::testing::Values(
        // Tile rate 9, display rate 3628, a quarter of it 907.
        BitrateCase{"tile_of_1080p", 64, 64, 1920, 1080, 1.75F, 907},
        // A quarter of 1750 is 437, under the floor.
        BitrateCase{"tile_of_720p", 64, 64, 1280, 720, 1.75F, 512},
        BitrateCase{"tile_of_2160p", 64, 64, 3840, 2160, 1.75F, 2187},
        BitrateCase{"whole_1080p", 1920, 1080, 1920, 1080, 1.75F, 3628},
        // Nearest row 800 x 600: round(500 * 1.08) = 540, times 1.75 = 945.
        BitrateCase{"strip_of_1080p", 1920, 270, 1920, 1080, 1.75F, 945},
        // 393600 pixels lie half-way between 640 x 480 and 800 x 600: the
        // smaller row wins, round(400 * 1.282) = 513 at quality 1.
        BitrateCase{"half_way_takes_the_smaller_row", 656, 600, 656, 600, 1.0F, 513},
        // Quality clamps to 0.25..2, NaN to 0.25.
        BitrateCase{"quality_above_two", 1920, 1080, 1920, 1080, 5.0F, 4146},
        BitrateCase{"quality_zero", 1920, 1080, 1920, 1080, 0.0F, 518},
        BitrateCase{"quality_nan", 1920, 1080, 1920, 1080, std::nanf(""), 518},
        // A tile larger than the frame it claims counts as the frame.
        BitrateCase{"tile_beyond_frame", 3840, 2160, 64, 64, 1.0F, 5000}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TileBitrateLimits, PixelCountsSaturateInsteadOfWrapping) {
  // 65536 x 65536 wraps to 0 pixels in 32 bits; saturated it is about 518
  // times the largest row.
  EXPECT_GT(tile_target_bitrate(65536, 65536, 65536, 65536, 1.0F), 2'500'000U);
}

TEST(QuantizerRange, FollowsQuality) {
  EXPECT_EQ(quantizer_range(1.75F), (QuantizerRange{5, 39}));
  EXPECT_EQ(quantizer_range(2.0F), (QuantizerRange{0, 37}));
  EXPECT_EQ(quantizer_range(9.0F), (QuantizerRange{0, 37}));
  EXPECT_EQ(quantizer_range(0.0F), (QuantizerRange{36, 56}));
  EXPECT_EQ(quantizer_range(-1.0F), (QuantizerRange{36, 56}));
  EXPECT_EQ(quantizer_range(1.0F), (QuantizerRange{18, 47}));
  EXPECT_EQ(quantizer_range(std::nanf("")), (QuantizerRange{36, 56}));
}

TEST(CreateTileEncoder, RefusesBadSizes) {
  struct Case {
    std::uint32_t w, h;
    const char* error;
  };
  for (const Case& c : {Case{1, 64, "invalid dimensions 1x64"}, Case{64, 0, "invalid dimensions 64x0"},
                        Case{63, 64, "dimensions must be even (63x64)"},
                        Case{64, 33, "dimensions must be even (64x33)"}}) {
    const auto e = create_tile_encoder(c.w, c.h, 512, 1.75F);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error(), c.error);
  }
}

TEST(EncodeTileFrame, RefusesAShortBuffer) {
  auto encoder = create_tile_encoder(16, 16, 512, 1.75F);
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  const std::vector<std::uint8_t> yuv(16 * 16 * 3 / 2 - 1, 0);
  const auto packets = encode_tile_frame(*encoder, 0, yuv, true);
  ASSERT_FALSE(packets.has_value());
  EXPECT_EQ(packets.error(), "YUV buffer too small: 383 < 384");
}

TEST(EncodeTileFrame, GivesKeyFramePackets) {
  auto encoder = create_tile_encoder(64, 32, 512, 1.75F);
  ASSERT_TRUE(encoder.has_value()) << encoder.error();
  const std::vector<std::uint8_t> yuv(64 * 32 * 3 / 2, 128);
  const auto packets = encode_tile_frame(*encoder, 0, yuv, true);
  ASSERT_TRUE(packets.has_value()) << packets.error();
  ASSERT_FALSE(packets->empty());
  EXPECT_TRUE(packets->back().keyframe);
  EXPECT_FALSE(packets->back().data.empty());
}

using testing::Vp9Decoder;

// A BGRA screen with soft gradients, a few hard-edged boxes and some text-like
// stripes, so tiles carry real detail.
struct Screen {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;

  Screen(std::uint32_t w, std::uint32_t h) : width(w), height(h), stride(std::size_t{4} * w + 16), bytes(stride * h) {
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = bytes.data() + y * stride + 4 * x;
        p[0] = static_cast<std::uint8_t>((x * 255) / w);
        p[1] = static_cast<std::uint8_t>((y * 255) / h);
        p[2] = static_cast<std::uint8_t>(((x + y) * 128) / (w + h) + 64);
        if ((x / 40 + y / 40) % 3 == 0) p[0] = p[1] = p[2] = 240;
        if (y % 16 < 2 && x % 64 < 48) p[0] = p[1] = p[2] = 20;
        p[3] = 255;
      }
    }
  }
};

// The I420 planes of `rect` (rounded down to even) cut from the screen, the
// picture the decoded tile should resemble.
std::vector<std::uint8_t> source_i420(const Screen& s, CaptureRect rect) {
  const std::uint32_t tw = rect.width & ~1U;
  const std::uint32_t th = rect.height & ~1U;
  std::vector<std::uint8_t> tile(std::size_t{tw} * 4 * th, 0);
  for (std::uint32_t row = 0; row < th; ++row) {
    const std::size_t from = (rect.y + row) * s.stride + std::size_t{rect.x} * 4;
    if (from + std::size_t{tw} * 4 > s.bytes.size()) break;
    std::copy_n(s.bytes.begin() + static_cast<std::ptrdiff_t>(from), std::size_t{tw} * 4,
                tile.begin() + static_cast<std::ptrdiff_t>(row * tw * 4));
  }
  std::vector<std::uint8_t> out;
  bgra_to_i420(tw, th, std::size_t{tw} * 4, tile, out);
  return out;
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.size());
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

struct TileCase {
  const char* name;
  CaptureRect rect;
  std::uint32_t width, height;  // the encoded size
};

class EncodeDirtyTile : public ::testing::TestWithParam<TileCase> {};

TEST_P(EncodeDirtyTile, DecodesToTheSourcePicture) {
  const Screen screen(320, 200);
  const TileCase& c = GetParam();
  const auto bytes = encode_dirty_tile(screen.bytes, screen.stride, screen.width, screen.height, c.rect,
                                       default_tile_quality);
  ASSERT_TRUE(bytes.has_value());
  Vp9Decoder decoder;
  const Vp9Decoder::Picture picture = decoder.decode(*bytes);
  ASSERT_EQ(picture.width, c.width);
  ASSERT_EQ(picture.height, c.height);
  const std::vector<std::uint8_t> expected = source_i420(screen, c.rect);
  ASSERT_EQ(picture.i420.size(), expected.size());
  EXPECT_GT(psnr(picture.i420, expected), 30.0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeDirtyTile,
    ::testing::Values(TileCase{"block", {64, 64, 64, 64}, 64, 64},
                      TileCase{"odd_rounds_down", {10, 20, 65, 33}, 64, 32},
                      TileCase{"smallest", {100, 100, 2, 2}, 2, 2},
                      TileCase{"whole_frame", {0, 0, 320, 200}, 320, 200},
                      TileCase{"strip", {80, 0, 80, 200}, 80, 200}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(EncodeDirtyTileEdges, TooSmallGivesNothing) {
  const Screen screen(64, 64);
  EXPECT_FALSE(encode_dirty_tile(screen.bytes, screen.stride, 64, 64, {0, 0, 1, 100}, 1.75F).has_value());
  EXPECT_FALSE(encode_dirty_tile(screen.bytes, screen.stride, 64, 64, {0, 0, 100, 1}, 1.75F).has_value());
}

TEST(EncodeDirtyTileEdges, RowsPastTheFrameAreBlack) {
  // White frame cut after 16 rows; a 32-row tile decodes white above, black below.
  const std::uint32_t w = 32;
  std::vector<std::uint8_t> frame(std::size_t{w} * 4 * 16, 255);
  const auto bytes = encode_dirty_tile(frame, std::size_t{w} * 4, w, 32, {0, 0, 32, 32}, 1.75F);
  ASSERT_TRUE(bytes.has_value());
  Vp9Decoder decoder;
  const auto picture = decoder.decode(*bytes);
  ASSERT_EQ(picture.height, 32U);
  EXPECT_NEAR(picture.i420[4 * w + 5], 235, 6);   // row 4
  EXPECT_NEAR(picture.i420[28 * w + 5], 16, 6);   // row 28
}

TEST(EncodeDirtyTileEdges, TilesTravelInABatchAndDecodeOneByOne) {
  const Screen screen(256, 128);
  const std::vector<CaptureRect> rects{{0, 0, 64, 64}, {128, 64, 128, 64}, {64, 0, 64, 128}};
  std::vector<core::TileRect> tiles;
  for (const CaptureRect& r : rects) {
    auto bytes = encode_dirty_tile(screen.bytes, screen.stride, screen.width, screen.height, r, 1.75F);
    ASSERT_TRUE(bytes.has_value());
    tiles.push_back(core::TileRect{static_cast<std::uint16_t>(r.x), static_cast<std::uint16_t>(r.y),
                                   static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height),
                                   std::move(*bytes)});
  }
  const std::vector<std::uint8_t> packet = core::encode_tile_batch(42, 256, 128, tiles);
  const auto batch = core::parse_tile_batch(packet);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->tiles.size(), rects.size());
  EXPECT_EQ(batch->sequence, 42U);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const core::TileRect& t = batch->tiles[i];
    Vp9Decoder decoder;
    const auto picture = decoder.decode(t.data);
    ASSERT_EQ(picture.width, t.w);
    ASSERT_EQ(picture.height, t.h);
    EXPECT_GT(psnr(picture.i420, source_i420(screen, rects[i])), 30.0) << i;
  }
}

// The tile pool gives encoders fewer threads when it runs several at once,
// and the default follows the CPUs the process may use, so the thread count
// must never reach the bytes a viewer receives. Sizes up to four VP9 tile
// columns wide, where libvpx does split the work between threads.
TEST(EncodeDirtyTileThreads, ThreadCountLeavesTheBytesAlone) {
  const Screen screen(1152, 256);
  const std::vector<CaptureRect> rects{{64, 64, 64, 64},   {64, 200, 64, 56}, {10, 10, 2, 2},  {0, 0, 256, 256},
                                       {100, 20, 640, 96}, {0, 0, 1088, 64},  {0, 0, 1152, 256}};
  for (const CaptureRect& r : rects) {
    SCOPED_TRACE(::testing::PrintToString(r.width) + "x" + ::testing::PrintToString(r.height));
    const auto one = encode_dirty_tile(screen.bytes, screen.stride, screen.width, screen.height, r, 1.75F, 1);
    ASSERT_TRUE(one.has_value());
    for (unsigned threads : {2U, 8U}) {
      EXPECT_EQ(encode_dirty_tile(screen.bytes, screen.stride, screen.width, screen.height, r, 1.75F, threads), one)
          << threads << " threads";
    }
  }
}

TEST(EncodeDirtyTileThreads, HardwareThreadsFollowTheCpusThisThreadMayUse) {
  unsigned confined = 0;
  std::thread([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    std::size_t first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    confined = hardware_thread_count();
  }).join();
  EXPECT_EQ(confined, 1U) << "one allowed CPU is one hardware thread, however many the machine has";
  EXPECT_GE(hardware_thread_count(), 1U);
  EXPECT_LE(hardware_thread_count(), 8U);
}

}  // namespace
}  // namespace kavlud::video
