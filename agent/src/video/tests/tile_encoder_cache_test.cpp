// Kept tile encoders against fresh ones: the bytes a viewer receives must not
// change when the capture side stops creating an encoder per tile.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/tests/process_counts.hpp"
#include "video/convert.hpp"
#include "video/tile_encoder.hpp"
#include "video/tile_pool.hpp"
#include "vp9_test_decoder.hpp"

namespace kavlud::video {
namespace {

enum class Content { text, noise, flat, gradient };

// A w x h BGRA picture of one kind; `seed` varies it between tiles.
std::vector<std::uint8_t> picture(Content content, std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  std::vector<std::uint8_t> bgra(std::size_t{w} * h * 4, 255);
  std::mt19937 random(seed);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = bgra.data() + (std::size_t{y} * w + x) * 4;
      switch (content) {
        case Content::text: {
          // Dark strokes on a light background, in lines like glyphs.
          const std::uint32_t line = (y + seed) % 18;
          const bool ink = line > 3 && line < 14 && ((x * 7 + y * 3 + seed) % 11 < 3 || (x + seed) % 9 == 0);
          p[0] = p[1] = p[2] = ink ? 30 : 245;
          break;
        }
        case Content::noise:
          p[0] = static_cast<std::uint8_t>(random());
          p[1] = static_cast<std::uint8_t>(random());
          p[2] = static_cast<std::uint8_t>(random());
          break;
        case Content::flat:
          p[0] = static_cast<std::uint8_t>(40 + seed * 13);
          p[1] = 120;
          p[2] = 200;
          break;
        case Content::gradient:
          p[0] = static_cast<std::uint8_t>(x * 255 / w);
          p[1] = static_cast<std::uint8_t>(y * 255 / h);
          p[2] = static_cast<std::uint8_t>((x + y + seed) & 0xFF);
          break;
      }
      p[3] = 255;
    }
  }
  return bgra;
}

std::vector<std::uint8_t> fresh_bytes(std::uint32_t w, std::uint32_t h, std::uint32_t bitrate, float quality,
                                      unsigned threads, const std::vector<std::uint8_t>& i420) {
  auto encoder = create_tile_encoder(w, h, bitrate, quality, threads);
  if (!encoder) return {};
  auto packets = encode_tile_frame(*encoder, 0, i420, true);
  if (!packets || packets->empty()) return {};
  return {packets->back().data.begin(), packets->back().data.end()};
}

struct Configuration {
  std::uint32_t width, height;
  std::uint32_t frame_width, frame_height;  // for the bitrate
  float quality;
  unsigned threads;
  // Whether encoders of this configuration are kept. At quality 2 the
  // quantiser a fresh 480 x 1080 encoder picks cannot be pinned exactly, so
  // that one must stay with fresh encoders.
  bool kept = true;
};

std::string name_of(const Configuration& c) {
  return std::to_string(c.width) + "x" + std::to_string(c.height) + "_q" +
         std::to_string(static_cast<int>(c.quality * 100)) + "_t" + std::to_string(c.threads);
}

void PrintTo(const Configuration& c, std::ostream* os) { *os << name_of(c); }

// Every size the capture loop sends, from a changed block to the strip of a
// 4K full refresh, at the product's quality and the ends of the range.
const std::vector<Configuration> configurations{
    {64, 64, 1920, 1080, 1.75F, 1},    {64, 64, 1920, 1080, 0.0F, 1},     {64, 64, 1920, 1080, 1.0F, 1},
    {64, 64, 1920, 1080, 2.0F, 1},     {128, 128, 1920, 1080, 1.75F, 1},  {128, 64, 1920, 1080, 1.75F, 1},
    {256, 256, 1920, 1080, 1.75F, 2},  {256, 256, 1920, 1080, 0.5F, 2},   {640, 192, 1920, 1080, 1.75F, 1},
    {480, 1080, 1920, 1080, 1.75F, 2}, {480, 1080, 1920, 1080, 0.0F, 2},  {480, 1080, 1920, 1080, 2.0F, 2, false},
    {960, 2160, 3840, 2160, 1.75F, 2}, {960, 2160, 3840, 2160, 0.25F, 2},
};

// Text, noise, flat, a gradient, then the same kinds again with other
// details, and a flat tile after noise (the largest swing in size).
const std::vector<std::pair<Content, std::uint32_t>> sequence{
    {Content::text, 1},     {Content::noise, 2}, {Content::flat, 3}, {Content::gradient, 4},
    {Content::noise, 5},    {Content::flat, 6},  {Content::text, 7}, {Content::gradient, 8},
};

class KeptTileEncoders : public ::testing::TestWithParam<Configuration> {};

TEST_P(KeptTileEncoders, WriteAFreshEncodersBytes) {
  {
    const Configuration& c = GetParam();
    // Trusted at once, so every tile after the first really comes from a
    // kept encoder and is compared here.
    TileEncoderCache::Limits limits;
    limits.verified_reuses = 0;
    TileEncoderCache cache(limits);
    const std::uint32_t bitrate = tile_target_bitrate(c.width, c.height, c.frame_width, c.frame_height, c.quality);
    // The large ones take long to create fresh; fewer tiles there.
    const std::size_t tiles = std::uint64_t{c.width} * c.height > 256 * 256 ? 5 : sequence.size();
    for (std::size_t i = 0; i < tiles; ++i) {
      const auto& [content, seed] = sequence[i];
      SCOPED_TRACE(seed);
      std::vector<std::uint8_t> i420;
      bgra_to_i420(c.width, c.height, std::size_t{c.width} * 4, picture(content, c.width, c.height, seed), i420);
      const auto kept = cache.encode(c.width, c.height, bitrate, c.quality, c.threads, i420);
      ASSERT_TRUE(kept.has_value()) << kept.error();
      ASSERT_EQ(*kept, fresh_bytes(c.width, c.height, bitrate, c.quality, c.threads, i420));
      testing::Vp9Decoder decoder;
      const auto decoded = decoder.decode(*kept);
      EXPECT_EQ(decoded.width, c.width);
      EXPECT_EQ(decoded.height, c.height);
    }
    const TileEncoderCache::Stats stats = cache.stats();
    EXPECT_EQ(stats.fresh_encoders, c.kept ? 1U : tiles);
    EXPECT_EQ(stats.reused, c.kept ? tiles - 1 : 0U);
    EXPECT_EQ(stats.mismatches, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, KeptTileEncoders, ::testing::ValuesIn(configurations),
                         [](const auto& param_info) { return name_of(param_info.param); });

TEST(TileEncoderCache, ChecksTheFirstReusesAgainstFreshEncoders) {
  TileEncoderCache cache;  // two checked reuses by default
  std::vector<std::uint8_t> i420;
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    bgra_to_i420(64, 64, 256, picture(Content::text, 64, 64, seed), i420);
    const auto bytes = cache.encode(64, 64, 907, 1.75F, 1, i420);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, fresh_bytes(64, 64, 907, 1.75F, 1, i420));
  }
  const TileEncoderCache::Stats stats = cache.stats();
  // The first tile and the two checked ones each had a fresh encoder.
  EXPECT_EQ(stats.fresh_encoders, 3U);
  EXPECT_EQ(stats.reused, 2U);
  EXPECT_EQ(stats.mismatches, 0U);
  EXPECT_GE(stats.kept, 1U);
}

TEST(TileEncoderCache, KeepsNoMoreThanItsLimits) {
  TileEncoderCache::Limits limits;
  limits.max_encoders = 2;
  limits.verified_reuses = 0;
  TileEncoderCache cache(limits);
  std::vector<std::uint8_t> i420;
  const std::vector<std::uint32_t> sides{64, 96, 64, 128, 160};
  for (std::uint32_t side : sides) {
    bgra_to_i420(side, side, std::size_t{side} * 4, picture(Content::gradient, side, side, side), i420);
    const auto bytes = cache.encode(side, side, 907, 1.75F, 1, i420);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, fresh_bytes(side, side, 907, 1.75F, 1, i420)) << side;
    EXPECT_LE(cache.stats().kept, 2U);
  }
  // 64 came back while still kept; 128 and 160 pushed the older ones out.
  EXPECT_EQ(cache.stats().reused, 1U);

  limits.max_encoders = 8;
  limits.max_pixels = 100 * 100;  // a 128 x 128 encoder is never kept
  TileEncoderCache small(limits);
  for (int i = 0; i < 3; ++i) {
    bgra_to_i420(128, 128, 512, picture(Content::flat, 128, 128, 1), i420);
    ASSERT_TRUE(small.encode(128, 128, 907, 1.75F, 1, i420).has_value());
  }
  EXPECT_EQ(small.stats().kept, 0U);
  EXPECT_EQ(small.stats().fresh_encoders, 3U);
}

// With the helper thread: configurations warmed on a plain grey tile, then
// real tiles of every kind. Each tile must still be a fresh encoder's bytes;
// the warmed quantiser must hold for real pictures, or the configuration
// would fall back to fresh encoders for good and the warming cost more than
// it saves.
class HelpedTileEncoders : public ::testing::TestWithParam<Configuration> {};

TEST_P(HelpedTileEncoders, WarmedConfigurationsWriteAFreshEncodersBytes) {
  const Configuration& c = GetParam();
  TileEncoderCache::Limits limits;
  limits.helper = true;
  TileEncoderCache cache(limits);
  const std::uint32_t bitrate = tile_target_bitrate(c.width, c.height, c.frame_width, c.frame_height, c.quality);
  cache.warm(c.width, c.height, bitrate, c.quality, c.threads);
  cache.settle();
  const std::size_t tiles = std::uint64_t{c.width} * c.height > 256 * 256 ? 5 : sequence.size();
  for (std::size_t i = 0; i < tiles; ++i) {
    const auto& [content, seed] = sequence[i];
    SCOPED_TRACE(seed);
    std::vector<std::uint8_t> i420;
    bgra_to_i420(c.width, c.height, std::size_t{c.width} * 4, picture(content, c.width, c.height, seed), i420);
    const auto bytes = cache.encode(c.width, c.height, bitrate, c.quality, c.threads, i420);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    ASSERT_EQ(*bytes, fresh_bytes(c.width, c.height, bitrate, c.quality, c.threads, i420));
    cache.settle();  // the check of this tile done before the next one
  }
  const TileEncoderCache::Stats stats = cache.stats();
  EXPECT_EQ(stats.mismatches, 0U);
  if (c.kept) {
    // Warmed, then two checked reuses (each sent from a spare), then kept
    // encoders only.
    EXPECT_EQ(stats.warmed, 1U);
    EXPECT_EQ(stats.spares_used, 2U);
    EXPECT_EQ(stats.reused, tiles - 2);
  } else {
    EXPECT_EQ(stats.reused, 0U);
    EXPECT_EQ(stats.kept, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HelpedTileEncoders,
                         ::testing::Values(configurations[0], configurations[1], configurations[4],
                                           configurations[6], configurations[9], configurations[11]),
                         [](const auto& param_info) { return name_of(param_info.param); });

// Without warming the helper still checks the first reuses (off the calling
// thread) before a kept encoder sends anything.
TEST(TileEncoderCache, HelperChecksTheFirstReusesAgainstFreshEncoders) {
  TileEncoderCache::Limits limits;
  limits.helper = true;
  TileEncoderCache cache(limits);
  std::vector<std::uint8_t> i420;
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    bgra_to_i420(64, 64, 256, picture(Content::text, 64, 64, seed), i420);
    const auto bytes = cache.encode(64, 64, 907, 1.75F, 1, i420);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, fresh_bytes(64, 64, 907, 1.75F, 1, i420));
    cache.settle();
  }
  const TileEncoderCache::Stats stats = cache.stats();
  EXPECT_EQ(stats.fresh_encoders, 3U);
  EXPECT_EQ(stats.spares_used, 2U);
  EXPECT_EQ(stats.reused, 2U);
  EXPECT_EQ(stats.mismatches, 0U);
  EXPECT_GE(stats.kept, 1U);
}

// A tile arriving while its configuration's check still runs gets a fresh
// encoder, and a burst of tiles never sends anything but a fresh encoder's
// bytes (nothing waits for the helper).
TEST(TileEncoderCache, TilesDuringARunningCheckStayFresh) {
  TileEncoderCache::Limits limits;
  limits.helper = true;
  TileEncoderCache cache(limits);
  std::vector<std::uint8_t> i420;
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    bgra_to_i420(128, 128, 512, picture(seed % 2 == 0 ? Content::noise : Content::text, 128, 128, seed), i420);
    const auto bytes = cache.encode(128, 128, 907, 1.75F, 1, i420);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(*bytes, fresh_bytes(128, 128, 907, 1.75F, 1, i420)) << seed;
  }
  cache.settle();
  EXPECT_EQ(cache.stats().mismatches, 0U);
  EXPECT_EQ(cache.stats().fresh_encoders + cache.stats().reused, 12U);
}

// A pool's encoders outlive it: the next pool on the same cache (the next
// capture of the process) starts with them.
TEST(TileEncoderCache, PoolsShareTheirEncoders) {
  TileEncoderCache::Limits limits;
  limits.verified_reuses = 0;
  auto cache = std::make_shared<TileEncoderCache>(limits);
  std::vector<std::uint8_t> frame = picture(Content::text, 256, 128, 3);
  const std::vector<CaptureRect> rects{{0, 0, 64, 64}, {128, 64, 128, 64}};
  {
    TileEncodePool first(2, cache);
    (void)first.encode(frame, 256 * 4, 256, 128, rects, default_tile_quality);
  }
  EXPECT_EQ(cache->stats().reused, 0U);
  TileEncodePool second(2, cache);
  const auto tiles = second.encode(frame, 256 * 4, 256, 128, rects, default_tile_quality);
  EXPECT_EQ(cache->stats().reused, 2U);
  EXPECT_EQ(cache->stats().fresh_encoders, 2U);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    ASSERT_TRUE(tiles[i].has_value());
    EXPECT_EQ(*tiles[i], *encode_dirty_tile(frame, 256 * 4, 256, 128, rects[i], default_tile_quality, 1));
  }
}

// The pool warms the configurations its own tiles then ask for: a changed
// block's tile of a 1920 x 1080 frame finds its configuration warmed, with a
// spare ready for its check.
TEST(TileEncoderCache, PoolWarmsTheKeysItsTilesUse) {
  TileEncoderCache::Limits limits;
  limits.helper = true;
  auto cache = std::make_shared<TileEncoderCache>(limits);
  TileEncodePool pool(2, cache);
  pool.warm(1920, 1080, default_tile_quality);
  cache->settle();
  // One block, two side by side, two stacked, four (the heartbeat tile is
  // the one block's).
  EXPECT_EQ(cache->stats().warmed, 4U);
  std::vector<std::uint8_t> frame(std::size_t{1920} * 1080 * 4, 90);
  const std::vector<CaptureRect> rects{{896, 512, 128, 128}, {64, 64, 64, 64}};
  const auto tiles = pool.encode(frame, 1920 * 4, 1920, 1080, rects, default_tile_quality);
  cache->settle();
  for (std::size_t i = 0; i < rects.size(); ++i) {
    ASSERT_TRUE(tiles[i].has_value());
    EXPECT_EQ(*tiles[i], *encode_dirty_tile(frame, 1920 * 4, 1920, 1080, rects[i], default_tile_quality, 1));
  }
  const TileEncoderCache::Stats stats = cache->stats();
  EXPECT_EQ(stats.spares_used, 2U);
  EXPECT_EQ(stats.fresh_encoders, 4U + 2U);
  EXPECT_EQ(stats.mismatches, 0U);
}

// A cache that releases what it holds when its last pool goes keeps what it
// learnt: the next pool's first tile of a checked configuration needs one
// fresh encoder, and its second tile reuses it without new checks. The
// helper ends while there is no work.
TEST(TileEncoderCache, ReleasedEncodersKeepWhatTheCacheLearnt) {
  TileEncoderCache::Limits limits;
  limits.helper = true;
  limits.release_unused = true;
  auto cache = std::make_shared<TileEncoderCache>(limits);
  std::vector<std::uint8_t> frame = picture(Content::text, 256, 128, 3);
  const std::vector<CaptureRect> rects{{0, 0, 64, 64}};
  {
    TileEncodePool first(1, cache);
    for (int i = 0; i < 4; ++i) {
      (void)first.encode(frame, 256 * 4, 256, 128, rects, default_tile_quality);
      cache->settle();
    }
    EXPECT_EQ(cache->stats().reused, 1U);
  }
  EXPECT_EQ(cache->stats().kept, 0U);
  EXPECT_EQ(cache->stats().spares, 0U);
  const std::uint64_t fresh_before = cache->stats().fresh_encoders;
  TileEncodePool second(1, cache);
  for (int i = 0; i < 2; ++i) {
    const auto tiles = second.encode(frame, 256 * 4, 256, 128, rects, default_tile_quality);
    ASSERT_TRUE(tiles[0].has_value());
    EXPECT_EQ(*tiles[0], *encode_dirty_tile(frame, 256 * 4, 256, 128, rects[0], default_tile_quality, 1));
  }
  EXPECT_EQ(cache->stats().fresh_encoders, fresh_before + 1);
  EXPECT_EQ(cache->stats().reused, 2U);
  // Work after the helper ended for want of it starts a new one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (kavlud::testing::threads_named("kavlud-vp9-warm") != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(kavlud::testing::threads_named("kavlud-vp9-warm"), 0U) << "the idle helper never ended";
  second.warm(640, 480, default_tile_quality);
  cache->settle();
  EXPECT_GE(cache->stats().warmed, 1U);
}

TEST(TileEncoderCache, ReportsEncoderErrors) {
  TileEncoderCache cache;
  const std::vector<std::uint8_t> short_buffer(10);
  const auto bytes = cache.encode(64, 64, 907, 1.75F, 1, short_buffer);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error(), "YUV buffer too small: 10 < 6144");
  EXPECT_EQ(cache.encode(3, 4, 907, 1.75F, 1, short_buffer).error(), "dimensions must be even (3x4)");
}

}  // namespace
}  // namespace kavlud::video
