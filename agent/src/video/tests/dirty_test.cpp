#include "video/dirty.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace kavlud::video {
namespace {

using Blocks = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Frame {
  std::uint32_t width;
  std::uint32_t height;
  std::size_t stride;
  std::vector<std::uint8_t> bytes;

  Frame(std::uint32_t w, std::uint32_t h, std::size_t padding = 0)
      : width(w), height(h), stride(std::size_t{4} * w + padding), bytes(stride * h, 0x10) {}

  void touch(std::uint32_t x, std::uint32_t y) { bytes[y * stride + 4 * x + 3] ^= 0xFF; }
  // Changes one pixel of every listed block.
  void touch_blocks(const Blocks& blocks) {
    for (const auto& [c, r] : blocks) touch(64 * c + 5, 64 * r + 7);
  }
};

DirtyResult detect(DirtyTracker& tracker, const Frame& f) {
  return detect_dirty_rects(tracker, f.bytes, f.width, f.height, f.stride);
}

TEST(DirtyTracker, FirstFrameAndResetAreFullRefreshes) {
  DirtyTracker tracker;
  Frame f(200, 100);
  DirtyResult r = detect(tracker, f);
  EXPECT_TRUE(r.full_refresh);
  EXPECT_EQ(r.changed_ratio, 1.0F);
  EXPECT_EQ(r.rects, (std::vector<CaptureRect>{{0, 0, 200, 100}}));

  r = detect(tracker, f);
  EXPECT_FALSE(r.full_refresh);
  EXPECT_EQ(r.changed_ratio, 0.0F);
  EXPECT_TRUE(r.rects.empty());

  tracker.reset();
  EXPECT_FALSE(tracker.holds_frame());
  r = detect(tracker, f);
  EXPECT_TRUE(r.full_refresh);
  EXPECT_EQ(r.rects, (std::vector<CaptureRect>{{0, 0, 200, 100}}));
}

TEST(DirtyTracker, NewGeometryIsAFullRefreshEvenWithTheSameBytes) {
  DirtyTracker tracker;
  Frame f(128, 64);
  ASSERT_TRUE(detect(tracker, f).full_refresh);
  // Same bytes read as 64 x 128, then with a wider stride.
  EXPECT_TRUE(detect_dirty_rects(tracker, f.bytes, 64, 128, 256).full_refresh);
  EXPECT_TRUE(detect_dirty_rects(tracker, f.bytes, 64, 128, 512).full_refresh);
  EXPECT_FALSE(detect_dirty_rects(tracker, f.bytes, 64, 128, 512).full_refresh);
}

TEST(DirtyTracker, StrideZeroComparesAndStoresNothing) {
  DirtyTracker tracker;
  Frame f(64, 64);
  DirtyResult r = detect_dirty_rects(tracker, f.bytes, 64, 64, 0);
  EXPECT_TRUE(r.full_refresh);
  EXPECT_TRUE(r.rects.empty());
  EXPECT_EQ(r.changed_ratio, 0.0F);
  EXPECT_FALSE(tracker.holds_frame());

  ASSERT_TRUE(detect(tracker, f).full_refresh);
  Frame other(64, 64);
  other.touch(1, 1);
  r = detect_dirty_rects(tracker, other.bytes, 64, 64, 0);
  EXPECT_FALSE(r.full_refresh);
  EXPECT_TRUE(r.rects.empty());
  // The stored frame is still the first one.
  EXPECT_TRUE(detect(tracker, f).rects.empty());
}

struct ChangeCase {
  const char* name;
  std::uint32_t width, height;
  Blocks changed;
  std::vector<CaptureRect> expected;
};

class ChangedBlocks : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedBlocks, MergeIntoTheExpectedRectangles) {
  const ChangeCase& c = GetParam();
  DirtyTracker tracker;
  Frame f(c.width, c.height, 12);
  ASSERT_TRUE(detect(tracker, f).full_refresh);
  f.touch_blocks(c.changed);
  const DirtyResult r = detect(tracker, f);
  EXPECT_FALSE(r.full_refresh);
  EXPECT_EQ(r.rects, c.expected);
  const std::uint32_t blocks = ((c.width + 63) / 64) * ((c.height + 63) / 64);
  EXPECT_EQ(r.changed_ratio, static_cast<float>(c.changed.size()) / static_cast<float>(blocks));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedBlocks,
    ::testing::Values(
        ChangeCase{"one_block", 1920, 1080, {{1, 0}}, {{64, 0, 64, 64}}},
        ChangeCase{"bottom_right_of_1366x768", 1366, 768, {{21, 11}}, {{1344, 704, 22, 64}}},
        ChangeCase{"last_row_of_1080p", 1920, 1080, {{3, 16}}, {{192, 1024, 64, 56}}},
        ChangeCase{"corner_touch", 640, 480, {{0, 0}, {1, 1}}, {{0, 0, 128, 128}}},
        ChangeCase{"gap_in_row", 640, 480, {{0, 0}, {2, 0}}, {{0, 0, 64, 64}, {128, 0, 64, 64}}},
        // The block at (2, 0) is tested before the first rectangle has grown
        // to reach it, so only the second pass merges it.
        ChangeCase{"two_passes", 640, 480, {{0, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}, {{0, 0, 192, 128}}},
        ChangeCase{"apart_in_columns", 640, 480, {{3, 0}, {3, 2}, {5, 5}},
                   {{192, 0, 64, 64}, {192, 128, 64, 64}, {320, 320, 64, 64}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(DirtyTracker, SinglePixelChangeOf1080p) {
  DirtyTracker tracker;
  Frame f(1920, 1080);
  ASSERT_TRUE(detect(tracker, f).full_refresh);
  f.touch(100, 10);
  const DirtyResult r = detect(tracker, f);
  EXPECT_EQ(r.rects, (std::vector<CaptureRect>{{64, 0, 64, 64}}));
  EXPECT_EQ(r.changed_ratio, 1.0F / 510.0F);
}

TEST(DirtyTracker, FullChangeIsOneRectangle) {
  DirtyTracker tracker;
  Frame f(300, 200);
  ASSERT_TRUE(detect(tracker, f).full_refresh);
  for (auto& b : f.bytes) b = 0x77;
  const DirtyResult r = detect(tracker, f);
  EXPECT_FALSE(r.full_refresh);
  EXPECT_EQ(r.changed_ratio, 1.0F);
  EXPECT_EQ(r.rects, (std::vector<CaptureRect>{{0, 0, 300, 200}}));
}

TEST(DirtyTracker, BlocksPastAShortBufferCountAsChanged) {
  DirtyTracker tracker;
  Frame f(128, 128);
  ASSERT_TRUE(detect(tracker, f).full_refresh);
  // Cut the buffer inside row 70: every block of block row 1 reaches past it,
  // and so does block (1, 1) of the stored copy afterwards.
  std::vector<std::uint8_t> shorter(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(70 * f.stride + 8));
  DirtyResult r = detect_dirty_rects(tracker, shorter, 128, 128, f.stride);
  EXPECT_FALSE(r.full_refresh);
  EXPECT_EQ(r.rects, (std::vector<CaptureRect>{{0, 64, 128, 64}}));
  EXPECT_EQ(r.changed_ratio, 0.5F);
  // Back to the whole frame: the stored copy is the short one now.
  r = detect(tracker, f);
  EXPECT_EQ(r.rects, (std::vector<CaptureRect>{{0, 64, 128, 64}}));
}

TEST(DirtyTracker, PaddingBytesTakeNoPart) {
  DirtyTracker tracker;
  Frame f(64, 64, 16);
  ASSERT_TRUE(detect(tracker, f).full_refresh);
  f.bytes[10 * f.stride + 4 * 64 + 3] ^= 1;  // inside the row padding
  EXPECT_TRUE(detect(tracker, f).rects.empty());
}

// Each detection must compare against exactly the frame before it, however
// the stored copy is kept up to date.
TEST(DirtyTracker, ComparesWithTheImmediatelyPrecedingFrame) {
  std::mt19937 rng(3);
  constexpr std::uint32_t w = 200;
  constexpr std::uint32_t h = 130;
  Frame previous(w, h, 8);
  DirtyTracker tracker;
  ASSERT_TRUE(detect(tracker, previous).full_refresh);
  for (int round = 0; round < 40; ++round) {
    Frame next = previous;
    // A few pixels anywhere in a block, often several rows apart, so a block
    // differs both in its first differing row and further down.
    const auto edits = static_cast<std::uint32_t>(rng() % 6);
    for (std::uint32_t k = 0; k < edits; ++k) {
      next.bytes[(rng() % h) * next.stride + 4 * (rng() % w) + rng() % 4] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    }
    // Some rounds change most blocks, some repeat the previous frame exactly.
    if (round % 7 == 0) {
      for (std::size_t i = 0; i < next.bytes.size(); i += 97) next.bytes[i] ^= 0x3C;
    }
    if (round % 3 == 2) next = previous;
    std::vector<CaptureRect> expected_blocks;
    for (std::uint32_t r = 0; r * 64 < h; ++r) {
      for (std::uint32_t c = 0; c * 64 < w; ++c) {
        bool differs = false;
        for (std::uint32_t y = 64 * r; y < std::min(h, 64 * r + 64) && !differs; ++y) {
          for (std::uint32_t x = 64 * c; x < std::min(w, 64 * c + 64) && !differs; ++x) {
            for (std::uint32_t b = 0; b < 4; ++b) {
              const std::size_t i = y * next.stride + 4 * x + b;
              differs = differs || next.bytes[i] != previous.bytes[i];
            }
          }
        }
        if (differs) expected_blocks.push_back({64 * c, 64 * r, std::min(64U, w - 64 * c), std::min(64U, h - 64 * r)});
      }
    }
    const DirtyResult result = detect(tracker, next);
    EXPECT_EQ(result.rects, merge_touching_rects(expected_blocks)) << "round " << round;
    previous = next;
  }
}

TEST(MergeTouchingRects, SharedEdgesAndCornersMergeGapsDoNot) {
  EXPECT_EQ(merge_touching_rects({{0, 0, 10, 10}, {10, 0, 5, 5}}), (std::vector<CaptureRect>{{0, 0, 15, 10}}));
  EXPECT_EQ(merge_touching_rects({{0, 0, 10, 10}, {10, 10, 5, 5}}), (std::vector<CaptureRect>{{0, 0, 15, 15}}));
  EXPECT_EQ(merge_touching_rects({{0, 0, 10, 10}, {11, 0, 5, 5}}),
            (std::vector<CaptureRect>{{0, 0, 10, 10}, {11, 0, 5, 5}}));
  EXPECT_TRUE(merge_touching_rects({}).empty());
}

TEST(BlocksToRects, ClipsEdgeBlocks) {
  const Blocks blocks{{2, 1}, {0, 0}};
  EXPECT_EQ(blocks_to_rects(blocks, 150, 100), (std::vector<CaptureRect>{{128, 64, 22, 36}, {0, 0, 64, 64}}));
}

}  // namespace
}  // namespace kavlud::video
