#include "remote_view/video_decoder.hpp"

#include "decoder_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavlud::remote_view {
namespace {

using testing::Colour;

constexpr Colour kRed{220, 30, 30};
constexpr Colour kGreen{30, 200, 40};
constexpr Colour kBlue{20, 40, 210};
constexpr Colour kGrey{128, 128, 128};
constexpr Colour kYellow{230, 220, 20};

constexpr std::uint16_t kW = 128;
constexpr std::uint16_t kH = 64;

// Four full-height strips, red, green, blue, grey, from the host's encoder.
std::vector<core::TileRect> strips() {
  const auto frame = testing::bgra_frame(kW, kH, [](std::uint32_t x, std::uint32_t) {
    const Colour colours[] = {kRed, kGreen, kBlue, kGrey};
    return colours[x / 32];
  });
  std::vector<core::TileRect> tiles;
  for (std::uint32_t i = 0; i < 4; ++i) tiles.push_back(testing::encode_tile(frame, kW, kH, {32 * i, 0, 32, kH}));
  return tiles;
}

std::vector<std::uint8_t> expected_frame(std::uint32_t w, std::uint32_t h, const std::vector<core::TileRect>& tiles,
                                         std::vector<std::uint8_t> base = {}) {
  if (base.empty()) base.assign(std::size_t{w} * h * 4, 0);
  for (const auto& tile : tiles) testing::paste(base, w, h, tile);
  return base;
}

TEST(VideoDecoder, FullRefreshThenPartialUpdateComposeTheScreen) {
  VideoDecoderState state;
  const auto tiles = strips();
  auto first = decode_video_packet(state, testing::batch(1, kW, kH, tiles));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, kW);
  EXPECT_EQ(first->height, kH);
  const auto want = expected_frame(kW, kH, tiles);
  EXPECT_EQ(first->rgba, want);
  EXPECT_TRUE(testing::near(testing::pixel(first->rgba, kW, 5, 5), kRed));
  EXPECT_TRUE(testing::near(testing::pixel(first->rgba, kW, 40, 60), kGreen));
  EXPECT_TRUE(testing::near(testing::pixel(first->rgba, kW, 70, 30), kBlue));
  EXPECT_TRUE(testing::near(testing::pixel(first->rgba, kW, 127, 63), kGrey));
  // One context served all four tiles of one size.
  EXPECT_EQ(state.contexts_created(), 1U);

  const auto update = testing::solid_tile(64, 32, 32, 32, kYellow);
  auto second = decode_video_packet(state, testing::batch(2, kW, kH, {update}));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->rgba, expected_frame(kW, kH, {update}, want));
  EXPECT_TRUE(testing::near(testing::pixel(second->rgba, kW, 80, 40), kYellow));
  EXPECT_TRUE(testing::near(testing::pixel(second->rgba, kW, 80, 10), kBlue));
  EXPECT_EQ(state.last_frame_id(), 2U);
  // The answer is a copy: the state keeps its picture.
  second->rgba.assign(second->rgba.size(), 0);
  EXPECT_EQ(state.frame_rgba(), expected_frame(kW, kH, {update}, want));
}

// Updates handed out share the state's picture: whatever the receiver keeps
// of them, a kept picture never changes afterwards, each new one is the
// whole composed screen, and its rectangles name what changed since the
// update before.
TEST(VideoDecoder, SharedUpdatesStayAsHandedOutAndNameTheirChanges) {
  const auto tiles = strips();
  const std::vector<std::vector<core::TileRect>> updates = {
      {testing::solid_tile(64, 32, 32, 32, kYellow)},
      {testing::solid_tile(0, 0, 32, 32, kBlue), testing::solid_tile(96, 32, 32, 32, kRed)},
      {testing::solid_tile(120, 60, 32, 32, kGreen)},  // overhangs: clipped to 8 x 4
      {testing::solid_tile(32, 0, 64, 64, kGrey)},
      {testing::solid_tile(64, 32, 32, 32, kBlue)},
  };
  // What the receiver keeps: nothing, the latest update (as the view's frame
  // slot does), or every update.
  enum class Keep { none, latest, all };
  for (const Keep keep : {Keep::none, Keep::latest, Keep::all}) {
    SCOPED_TRACE(static_cast<int>(keep));
    VideoDecoderState state;
    std::vector<PictureUpdate> kept;
    std::vector<std::vector<std::uint8_t>> snapshots;
    auto want = expected_frame(kW, kH, tiles);
    auto first = decode_video_update(state, testing::batch(1, kW, kH, tiles));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->changed.empty());  // the first picture: all of it
    EXPECT_EQ(first->picture->rgba, want);
    std::uint64_t previous = first->picture->serial;
    EXPECT_NE(previous, 0U);
    if (keep != Keep::none) {
      snapshots.push_back(first->picture->rgba);
      kept.push_back(std::move(*first));
    }
    std::uint32_t id = 2;
    for (const auto& update : updates) {
      auto next = decode_video_update(state, testing::batch(id++, kW, kH, update));
      ASSERT_TRUE(next);
      want = expected_frame(kW, kH, update, want);
      EXPECT_EQ(next->picture->rgba, want);
      EXPECT_EQ(next->base, previous);
      EXPECT_NE(next->picture->serial, previous);
      previous = next->picture->serial;
      std::vector<PictureRect> rects;
      for (const auto& t : update) {
        rects.push_back({t.x, t.y, std::min<std::uint32_t>(t.w, kW - t.x), std::min<std::uint32_t>(t.h, kH - t.y)});
      }
      EXPECT_EQ(next->changed, rects);
      if (keep == Keep::latest) {
        kept.clear();
        snapshots.clear();
      }
      if (keep != Keep::none) {
        snapshots.push_back(next->picture->rgba);
        kept.push_back(std::move(*next));
      }
      for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].picture->rgba, snapshots[i]) << i;
    }
  }
}

// A batch that fails after some of its tiles were written leaves them in
// the picture; the next update names them too.
TEST(VideoDecoder, TilesOfAFailedBatchCountAsChangedInTheNextUpdate) {
  VideoDecoderState state;
  auto first = decode_video_update(state, testing::batch(1, kW, kH, strips()));
  ASSERT_TRUE(first);
  const auto good = testing::solid_tile(0, 0, 32, 32, kYellow);
  auto bad = testing::solid_tile(64, 0, 32, 32, kBlue);
  bad.data.resize(3);
  EXPECT_FALSE(decode_video_update(state, testing::batch(2, kW, kH, {good, bad})));
  const auto later = testing::solid_tile(96, 32, 32, 32, kRed);
  auto next = decode_video_update(state, testing::batch(2, kW, kH, {later}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->base, first->picture->serial);
  EXPECT_EQ(next->changed, (std::vector<PictureRect>{{0, 0, 32, 32}, {96, 32, 32, 32}}));
  EXPECT_EQ(next->picture->rgba, expected_frame(kW, kH, {good, later}, expected_frame(kW, kH, strips())));
}

// The same while the receiver keeps only the latest update: the picture
// before is written again, and what it lacks under a tile of the batch waits
// for that tile; when the batch fails first, it is still brought over.
TEST(VideoDecoder, AFailedBatchStillBringsOverWhatItsUnwrittenTilesCovered) {
  VideoDecoderState state;
  auto held = decode_video_update(state, testing::batch(1, kW, kH, strips()));
  ASSERT_TRUE(held);
  const auto green = testing::solid_tile(64, 0, 32, 32, kGreen);
  held = decode_video_update(state, testing::batch(2, kW, kH, {green}));
  ASSERT_TRUE(held);
  const auto base = expected_frame(kW, kH, {green}, expected_frame(kW, kH, strips()));
  const auto good = testing::solid_tile(0, 0, 32, 32, kYellow);
  auto bad = testing::solid_tile(64, 0, 32, 32, kBlue);
  bad.data.resize(3);
  EXPECT_FALSE(decode_video_update(state, testing::batch(3, kW, kH, {good, bad})));
  const auto later = testing::solid_tile(96, 32, 32, 32, kRed);
  auto next = decode_video_update(state, testing::batch(3, kW, kH, {later}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->picture->rgba, expected_frame(kW, kH, {good, later}, base));
  EXPECT_EQ(next->changed, (std::vector<PictureRect>{{0, 0, 32, 32}, {96, 32, 32, 32}}));
  // A batch over the same place as the one before succeeds the same way.
  held = std::move(next);
  const auto again = testing::solid_tile(96, 32, 32, 32, kBlue);
  next = decode_video_update(state, testing::batch(4, kW, kH, {again}));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->picture->rgba, expected_frame(kW, kH, {good, again}, base));
}

TEST(VideoDecoder, FrameIdsAreComparedOnTheCircle) {
  const auto tile = testing::solid_tile(0, 0, 16, 16, kGrey);
  auto packet = [&](std::uint32_t id) { return testing::batch(id, 32, 32, {tile}); };

  VideoDecoderState fresh;
  EXPECT_FALSE(decode_video_packet(fresh, packet(0)));
  EXPECT_FALSE(decode_video_packet(fresh, packet(0x8000'0000U)));
  EXPECT_TRUE(decode_video_packet(fresh, packet(1)));
  EXPECT_FALSE(decode_video_packet(fresh, packet(1)));  // repeated

  VideoDecoderState wrapping;
  // Half the circle at a time up to 16 below the wrap, then across it.
  for (std::uint32_t id : {0x7FFF'FFFEU, 0xFFFF'FFF0U, 0xFFFF'FFF1U, 0U, 5U}) {
    EXPECT_TRUE(decode_video_packet(wrapping, packet(id))) << id;
  }
  EXPECT_FALSE(decode_video_packet(wrapping, packet(0xFFFF'FFFFU)));
  EXPECT_EQ(wrapping.last_frame_id(), 5U);
}

// Hostile and malformed packets: nothing comes out, nothing is written out
// of place.
TEST(VideoDecoder, MalformedPacketsYieldNothingAndLeaveTheStateAlone) {
  const auto tile = testing::solid_tile(0, 0, 16, 16, kRed);
  const auto good = testing::batch(1, 32, 32, {tile});
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 3);
  std::vector<std::uint8_t> wrong_magic = good;
  wrong_magic[3] = 'X';
  std::vector<std::uint8_t> garbage_tile = testing::batch(1, 32, 32, {core::TileRect{0, 0, 16, 16, {1, 2, 3, 4, 5}}});
  const auto single = core::encode_tile_packet(1, 32, 32, 0, 1, tile);
  const auto too_wide = testing::batch(1, 8200, 16, {tile});
  const auto too_many_pixels = testing::batch(1, 8000, 8000, {tile});
  const auto empty_frame = testing::batch(1, 0, 32, {tile});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    bool resized;  // the buffer took the batch's size before the failure
  };
  const Case cases[] = {
      {"truncated", truncated, false},
      {"wrong magic", wrong_magic, false},
      {"single RVFF tile", single, false},
      {"frame wider than 8192", too_wide, false},
      {"too many pixels", too_many_pixels, false},
      {"zero frame width", empty_frame, false},
      {"undecodable tile", garbage_tile, true},
      {"empty", {}, false},
      {"short RVP9", {'R', 'V', 'P', '9', 0, 0, 0, 0, 1}, false},
  };
  for (const auto& c : cases) {
    VideoDecoderState state;
    EXPECT_FALSE(decode_video_packet(state, c.packet)) << c.name;
    EXPECT_EQ(state.last_frame_id(), 0U) << c.name;
    EXPECT_EQ(state.frame_width() != 0, c.resized) << c.name;
  }
}

// A bitstream that declares a picture larger than the limits is refused
// before libvpx allocates it, even inside a small tile rectangle.
TEST(VideoDecoder, DeclaredSizeOverTheLimitIsRefused) {
  VideoDecoderState state(DecoderLimits{.max_side = 32, .max_pixels = 32 * 32});
  auto big = testing::solid_tile(0, 0, 64, 64, kBlue);
  big.w = 16;
  big.h = 16;
  EXPECT_FALSE(decode_video_packet(state, testing::batch(1, 32, 32, {big})));
  EXPECT_TRUE(decode_video_packet(state, testing::batch(1, 32, 32, {testing::solid_tile(0, 0, 16, 16, kBlue)})));
}

TEST(VideoDecoder, ABadTileEndsTheBatchButKeepsEarlierTiles) {
  VideoDecoderState state;
  const auto first = testing::solid_tile(0, 0, 16, 16, kGreen);
  core::TileRect narrow = testing::solid_tile(16, 0, 16, 16, kRed);
  narrow.w = 1;
  EXPECT_FALSE(decode_video_packet(state, testing::batch(7, 32, 32, {first, narrow})));
  EXPECT_EQ(state.last_frame_id(), 0U);
  EXPECT_TRUE(testing::near(testing::pixel(state.frame_rgba(), 32, 4, 4), kGreen));

  // The same id can be retried, and the earlier tile is in the next frame.
  const auto other = testing::solid_tile(16, 16, 16, 16, kBlue);
  auto retried = decode_video_packet(state, testing::batch(7, 32, 32, {other}));
  ASSERT_TRUE(retried);
  EXPECT_TRUE(testing::near(testing::pixel(retried->rgba, 32, 4, 4), kGreen));
  EXPECT_TRUE(testing::near(testing::pixel(retried->rgba, 32, 20, 20), kBlue));

  // 1 x 10 ends a batch, 2 x 2 is decoded.
  core::TileRect one_wide = testing::solid_tile(0, 0, 2, 10, kRed);
  one_wide.w = 1;
  EXPECT_FALSE(decode_video_packet(state, testing::batch(8, 32, 32, {one_wide})));
  EXPECT_TRUE(decode_video_packet(state, testing::batch(8, 32, 32, {testing::solid_tile(30, 30, 2, 2, kRed)})));
}

// Tiles that overhang the frame are clipped: rows below and columns to the
// right are never written (no wrap into the next row), and a tile wholly
// outside changes nothing while the batch still succeeds.
TEST(VideoDecoder, OverhangingTilesAreClippedToTheFrame) {
  VideoDecoderState state;
  const auto base = testing::solid_tile(0, 0, 64, 64, kGrey);
  ASSERT_TRUE(decode_video_packet(state, testing::batch(1, 64, 64, {base})));
  const auto before = state.frame_rgba();

  const auto bottom = testing::solid_tile(0, 54, 32, 64, kRed);  // 10 rows inside
  const auto right = testing::solid_tile(48, 0, 32, 16, kBlue);   // 16 columns inside
  const auto outside = testing::solid_tile(0, 64, 16, 16, kGreen);
  auto out = decode_video_packet(state, testing::batch(2, 64, 64, {bottom, right, outside}));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->rgba.size(), 64U * 64 * 4);
  EXPECT_EQ(out->rgba, expected_frame(64, 64, {bottom, right}, before));
  EXPECT_TRUE(testing::near(testing::pixel(out->rgba, 64, 10, 53), kGrey));
  EXPECT_TRUE(testing::near(testing::pixel(out->rgba, 64, 10, 54), kRed));
  EXPECT_TRUE(testing::near(testing::pixel(out->rgba, 64, 63, 5), kBlue));
  // The row after the blue tile's rows starts with the grey base, not with
  // the blue tile's overhang.
  EXPECT_TRUE(testing::near(testing::pixel(out->rgba, 64, 0, 1), kGrey));
}

TEST(VideoDecoder, ContextIsReusedForEqualRoundedSizesOnly) {
  VideoDecoderState state;
  ASSERT_TRUE(decode_video_packet(state, testing::batch(1, 256, 64, {testing::solid_tile(0, 0, 64, 64, kRed)})));
  EXPECT_EQ(state.contexts_created(), 1U);
  core::TileRect odd = testing::solid_tile(64, 0, 64, 64, kBlue);
  odd.w = 65;  // rounds down to 64: the same context
  ASSERT_TRUE(decode_video_packet(state, testing::batch(2, 256, 64, {odd})));
  EXPECT_EQ(state.contexts_created(), 1U);
  ASSERT_TRUE(decode_video_packet(state, testing::batch(3, 256, 64, {testing::solid_tile(0, 0, 62, 64, kGreen)})));
  EXPECT_EQ(state.contexts_created(), 2U);
  EXPECT_EQ(state.context_width(), 62U);
  EXPECT_EQ(state.codec(), CodecKind::Vp9);
}

TEST(VideoDecoder, ASizeChangeClearsThePicture) {
  VideoDecoderState state;
  ASSERT_TRUE(decode_video_packet(state, testing::batch(1, 64, 32, {testing::solid_tile(0, 0, 64, 32, kRed)})));
  auto turned = decode_video_packet(state, testing::batch(2, 32, 64, {testing::solid_tile(0, 0, 16, 16, kBlue)}));
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->width, 32U);
  EXPECT_EQ(turned->height, 64U);
  EXPECT_TRUE(testing::near(testing::pixel(turned->rgba, 32, 4, 4), kBlue));
  // Same byte count as before, but none of the old red is left.
  EXPECT_EQ(testing::pixel(turned->rgba, 32, 20, 40), (std::array<int, 4>{0, 0, 0, 0}));
}

TEST(VideoDecoder, WholeFramesOfBothCodecs) {
  const auto picture = testing::bgra_frame(64, 48, [](std::uint32_t x, std::uint32_t y) {
    return x < 32 ? (y < 24 ? kRed : kGreen) : (y < 24 ? kBlue : kGrey);
  });
  const auto vp8 = testing::encode_whole_frame(false, 64, 48, picture);
  const auto vp9 = testing::encode_whole_frame(true, 64, 48, picture);

  VideoDecoderState state;
  auto first = decode_video_packet(state, testing::frame_packet(false, 1, 64, 48, vp8));
  ASSERT_TRUE(first);
  EXPECT_EQ(state.codec(), CodecKind::Vp8);
  EXPECT_TRUE(testing::near(testing::pixel(first->rgba, 64, 8, 8), kRed, 12));
  EXPECT_TRUE(testing::near(testing::pixel(first->rgba, 64, 50, 40), kGrey, 12));

  auto second = decode_video_packet(state, testing::frame_packet(true, 2, 64, 48, vp9));
  ASSERT_TRUE(second);
  EXPECT_EQ(state.codec(), CodecKind::Vp9);
  EXPECT_EQ(state.contexts_created(), 2U);
  EXPECT_EQ(second->rgba, testing::expected_picture(vp9).rgba);

  // The header only selects the context: a header that says 64 x 40 gives
  // the decoded 64 x 48, and the next packet with that header reuses it.
  auto lying = decode_video_packet(state, testing::frame_packet(true, 3, 64, 40, vp9));
  ASSERT_TRUE(lying);
  EXPECT_EQ(lying->height, 48U);
  ASSERT_TRUE(decode_video_packet(state, testing::frame_packet(true, 4, 64, 40, vp9)));
  EXPECT_EQ(state.contexts_created(), 3U);

  // A whole frame whose picture exceeds the limits is refused.
  VideoDecoderState small(DecoderLimits{.max_side = 32, .max_pixels = 1024});
  EXPECT_FALSE(decode_video_packet(small, testing::frame_packet(true, 1, 64, 48, vp9)));
  EXPECT_EQ(small.frame_width(), 0U);
}

}  // namespace
}  // namespace kavlud::remote_view
