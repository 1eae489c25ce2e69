#include "video/dirty.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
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

// The plain way: every block on its own, row by row, and the kept copy
// brought up to date as the tracker does it (only the changed blocks' spans
// while the length stays and at most half the blocks changed, otherwise the
// whole frame). Any faster comparison must give the same rectangles, ratio
// and kept bytes.
class ReferenceDetector {
 public:
  DirtyResult detect(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height,
                     std::size_t stride) {
    DirtyResult result;
    if (stride == 0) {
      result.full_refresh = previous_.empty();
      return result;
    }
    if (previous_.empty() || width != width_ || height != height_ || stride != stride_) {
      store(frame, width, height, stride);
      result.rects = {{0, 0, width, height}};
      result.changed_ratio = 1.0F;
      result.full_refresh = true;
      return result;
    }
    const std::uint32_t columns = (width + 63) / 64;
    const std::uint32_t rows = (height + 63) / 64;
    const std::size_t limit = std::min(frame.size(), previous_.size());
    Blocks changed;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < columns; ++c) {
        const std::size_t x0 = std::size_t{4} * 64 * c;
        const std::size_t length = std::size_t{4} * std::min(64U, width - 64 * c);
        for (std::uint32_t y = 64 * r; y < std::min(height, 64 * r + 64); ++y) {
          if (!fits(limit, y, stride, x0, length) ||
              !std::equal(frame.begin() + static_cast<std::ptrdiff_t>(y * stride + x0),
                          frame.begin() + static_cast<std::ptrdiff_t>(y * stride + x0 + length),
                          previous_.begin() + static_cast<std::ptrdiff_t>(y * stride + x0))) {
            changed.emplace_back(c, r);
            break;
          }
        }
      }
    }
    result.changed_ratio = static_cast<float>(changed.size()) / static_cast<float>(columns * rows);
    result.rects = merge_touching_rects(blocks_to_rects(changed, width, height));
    if (frame.size() == previous_.size() && changed.size() * 2 <= std::size_t{columns} * rows) {
      for (const auto& [c, r] : changed) {
        const std::size_t x0 = std::size_t{4} * 64 * c;
        const std::size_t length = std::size_t{4} * std::min(64U, width - 64 * c);
        for (std::uint32_t y = 64 * r; y < std::min(height, 64 * r + 64); ++y) {
          if (!fits(frame.size(), y, stride, x0, length)) break;
          std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(y * stride + x0), length,
                      previous_.begin() + static_cast<std::ptrdiff_t>(y * stride + x0));
        }
      }
    } else {
      store(frame, width, height, stride);
    }
    return result;
  }

  void reset() { previous_.clear(); }
  [[nodiscard]] const std::vector<std::uint8_t>& stored() const { return previous_; }

 private:
  // Whether [y * stride + x0, + length) lies inside `limit` bytes, without
  // wrapping however large the stride.
  static bool fits(std::size_t limit, std::size_t y, std::size_t stride, std::size_t x0, std::size_t length) {
    if (y != 0 && stride > limit / y) return false;
    return x0 + length <= limit - y * stride;
  }

  void store(std::span<const std::uint8_t> frame, std::uint32_t width, std::uint32_t height, std::size_t stride) {
    previous_.assign(frame.begin(), frame.end());
    width_ = width;
    height_ = height;
    stride_ = stride;
  }

  std::vector<std::uint8_t> previous_;
  std::size_t stride_ = 0;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

struct Geometry {
  const char* name;
  std::uint32_t width, height;
  std::size_t stride;  // 0: 4 * width
  std::size_t length;  // 0: height * stride
};

class SameResultAsBlockByBlock : public ::testing::TestWithParam<Geometry> {};

// Many frames in a row, each changed in one of several ways, through the
// tracker and through the reference side by side.
TEST_P(SameResultAsBlockByBlock, OverManyFrames) {
  const Geometry& g = GetParam();
  const std::uint32_t w = g.width;
  const std::uint32_t h = g.height;
  const std::size_t stride = g.stride != 0 ? g.stride : std::size_t{4} * w;
  const std::size_t full_length = g.length != 0 ? g.length : stride * h;
  const std::uint32_t columns = (w + 63) / 64;
  const std::uint32_t rows = (h + 63) / 64;
  std::mt19937 rng(static_cast<std::uint32_t>(w * 7919 + h));
  const auto below = [&rng](std::size_t n) { return n == 0 ? std::size_t{0} : std::size_t{rng()} % n; };

  std::vector<std::uint8_t> frame(full_length);
  for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
  // Flips bytes of pixel (x, y) when the buffer holds it.
  const auto touch = [&](std::uint32_t x, std::uint32_t y) {
    const std::size_t at = y * stride + 4 * std::size_t{x} + below(4);
    if (y < h && x < w && (y == 0 || stride <= frame.size() / y) && at < frame.size()) {
      frame[at] = static_cast<std::uint8_t>(frame[at] ^ (1 + below(255)));
    }
  };
  const auto block_point = [&](std::uint32_t c, std::uint32_t r) {
    const std::uint32_t bw = std::min(64U, w - 64 * c);
    const std::uint32_t bh = std::min(64U, h - 64 * r);
    // Often on a block's edge rows and columns, where spans meet.
    const std::uint32_t dx = below(3) == 0 ? (below(2) == 0 ? 0 : bw - 1) : static_cast<std::uint32_t>(below(bw));
    const std::uint32_t dy = below(3) == 0 ? (below(2) == 0 ? 0 : bh - 1) : static_cast<std::uint32_t>(below(bh));
    touch(64 * c + dx, 64 * r + dy);
  };

  DirtyTracker tracker;
  ReferenceDetector reference;
  for (int step = 0; step < 160; ++step) {
    std::string what;
    std::size_t passed = frame.size();
    std::uint32_t reported_w = w;
    std::size_t reported_stride = stride;
    switch (below(12)) {
      case 0:
        what = "unchanged";
        break;
      case 1: {
        what = "stray bytes, padding included";
        for (std::size_t k = 1 + below(8); k > 0; --k) frame[below(frame.size())] ^= 0x5A;
        break;
      }
      case 2:
      case 3: {
        // From a few blocks to nearly all, at varied rows, so a band has
        // blocks found at different rows and runs split and shrink.
        const double share[] = {0.02, 0.1, 0.4, 0.6, 1.0};
        const double p = share[below(5)];
        what = "blocks at share " + std::to_string(p);
        for (std::uint32_t r = 0; r < rows; ++r) {
          for (std::uint32_t c = 0; c < columns; ++c) {
            if (static_cast<double>(rng()) / 4294967296.0 < p) block_point(c, r);
          }
        }
        break;
      }
      case 4: {
        what = "patch";
        const auto x0 = static_cast<std::uint32_t>(below(w));
        const auto y0 = static_cast<std::uint32_t>(below(h));
        const auto pw = static_cast<std::uint32_t>(1 + below(std::min(w - x0, 150U)));
        const auto ph = static_cast<std::uint32_t>(1 + below(std::min(h - y0, 150U)));
        for (std::uint32_t y = y0; y < y0 + ph; ++y) {
          for (std::uint32_t x = x0; x < x0 + pw; ++x) touch(x, y);
        }
        break;
      }
      case 5:
        // Rows changed both inside and just past their last pixel (padding,
        // or the next row's first pixel), so a span that runs past the
        // frame's width shows.
        what = "rows and what follows them";
        for (std::size_t k = 1 + below(4); k > 0; --k) {
          const auto y = static_cast<std::uint32_t>(below(h));
          touch(static_cast<std::uint32_t>(below(w)), y);
          touch(0, y + 1);
          const std::size_t row_end = y * stride + 4 * std::size_t{w};
          if (stride > 4 * std::size_t{w} && (y == 0 || stride <= frame.size() / y) && row_end < frame.size()) {
            frame[row_end + below(std::min(stride - 4 * std::size_t{w}, frame.size() - row_end))] ^= 0x81;
          }
        }
        break;
      case 6:
        what = "last column and last row";
        for (std::uint32_t r = 0; r < rows; ++r) {
          if (below(2) == 0) block_point(columns - 1, r);
        }
        for (std::uint32_t c = 0; c < columns; ++c) {
          if (below(2) == 0) block_point(c, rows - 1);
        }
        break;
      case 7:
        // Cut anywhere, at a row's start or inside a row.
        passed = below(2) == 0 ? below(full_length + 1) : std::min(full_length, stride * below(h + 1));
        what = "short buffer of " + std::to_string(passed) + " bytes";
        break;
      case 8:
        what = "other geometry";
        if (below(2) == 0) {
          reported_w = w > 1 ? w - 1 : w + 1;
        } else {
          reported_stride = stride + 4;
        }
        break;
      case 9:
        what = "stride 0";
        reported_stride = 0;
        break;
      case 10:
        what = "everything";
        for (auto& b : frame) b = static_cast<std::uint8_t>(~b);
        break;
      default:
        what = "reset";
        tracker.reset();
        reference.reset();
        break;
    }
    const std::span<const std::uint8_t> bytes(frame.data(), passed);
    const DirtyResult expected = reference.detect(bytes, reported_w, h, reported_stride);
    const DirtyResult got = detect_dirty_rects(tracker, bytes, reported_w, h, reported_stride);
    ASSERT_EQ(got.rects, expected.rects) << "step " << step << ": " << what;
    ASSERT_EQ(got.changed_ratio, expected.changed_ratio) << "step " << step << ": " << what;
    ASSERT_EQ(got.full_refresh, expected.full_refresh) << "step " << step << ": " << what;
    ASSERT_EQ(tracker.holds_frame(), !reference.stored().empty()) << "step " << step << ": " << what;
    ASSERT_TRUE(std::ranges::equal(tracker.stored_frame(), reference.stored())) << "step " << step << ": " << what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Geometries, SameResultAsBlockByBlock,
    ::testing::Values(Geometry{"one_pixel", 1, 1, 0, 0}, Geometry{"two_by_two", 2, 2, 0, 0},
                      Geometry{"one_block", 64, 64, 0, 0}, Geometry{"just_over_a_block", 65, 65, 0, 0},
                      Geometry{"thin_row", 63, 1, 0, 0},
                      // Strides with padding, one of them not a whole pixel.
                      Geometry{"padded", 200, 130, 4 * 200 + 8, 0}, Geometry{"odd_padding", 127, 130, 4 * 127 + 3, 0},
                      Geometry{"tall", 130, 200, 4 * 130 + 64, 0}, Geometry{"even_blocks", 640, 128, 0, 0},
                      Geometry{"laptop_width", 1366, 72, 4 * 1366 + 64, 0},
                      Geometry{"many_columns", 3840, 130, 0, 0},
                      // Only the first row fits; the rows after it lie far
                      // past the buffer, the third one past 2^64.
                      Geometry{"stride_past_the_buffer", 130, 3, std::numeric_limits<std::size_t>::max() / 2 + 1,
                               4 * 130 + 16}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Comparing only the rows change reports named. The expected result is a
// whole-frame comparison of a frame in which only the painting inside the
// compared block rows happened; the look after it (a tick's whole
// comparison of the real frame) must find exactly the painting outside
// them, so a report that was lost, merged with another or wrong never
// loses a change.
struct ReportedRowsCase {
  const char* name;
  std::vector<CaptureRect> painted;
  std::vector<RowSpan> reported;
};

class ReportedRows : public ::testing::TestWithParam<ReportedRowsCase> {};

TEST_P(ReportedRows, FindWhatTheWholeFrameFindsThereAndLeaveTheRestForTheTick) {
  const ReportedRowsCase& c = GetParam();
  Frame base(1920, 1080, 12);
  for (std::size_t i = 0; i < base.bytes.size(); ++i) base.bytes[i] = static_cast<std::uint8_t>(i * 131 >> 3);
  Frame painted = base;
  Frame inside = base;  // only the painting in the compared block rows
  std::vector<char> compared((base.height + 63) / 64);
  for (const RowSpan& span : c.reported) {
    for (std::uint32_t y = span.first; y < std::min(span.end, base.height); ++y) compared[y / 64] = 1;
  }
  for (const CaptureRect& r : c.painted) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
        painted.touch(x, y);
        if (compared[y / 64] != 0) inside.touch(x, y);
      }
    }
  }

  DirtyTracker rows;
  DirtyTracker whole;
  ASSERT_TRUE(detect(rows, base).full_refresh);
  ASSERT_TRUE(detect(whole, base).full_refresh);
  const DirtyResult got = detect_dirty_rows(rows, painted.bytes, painted.width, painted.height, painted.stride,
                                            c.reported);
  const DirtyResult expected = detect(whole, inside);
  EXPECT_EQ(got.rects, expected.rects);
  EXPECT_EQ(got.changed_ratio, expected.changed_ratio);
  EXPECT_FALSE(got.full_refresh);

  const DirtyResult tick = detect(rows, painted);
  const DirtyResult rest = detect(whole, painted);
  EXPECT_EQ(tick.rects, rest.rects) << "the tick finds what the reports missed";
  EXPECT_TRUE(detect(rows, painted).rects.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ReportedRows,
    ::testing::Values(
        // The bench's block at (923, 519): two block rows, two columns.
        ReportedRowsCase{"one_block_over_two_block_rows", {{923, 519, 64, 64}}, {{519, 583}}},
        ReportedRowsCase{"scattered_blocks",
                         {{10, 20, 64, 64}, {700, 300, 64, 64}, {1500, 700, 64, 64}, {1850, 1010, 64, 64}},
                         {{20, 84}, {300, 364}, {700, 764}, {1010, 1074}}},
        // One report for two places far apart, as a bounding box gives it.
        ReportedRowsCase{"merged_report", {{100, 50, 8, 8}, {1800, 900, 8, 8}}, {{50, 908}}},
        ReportedRowsCase{"one_report_lost", {{100, 50, 8, 8}, {1800, 900, 8, 8}}, {{50, 58}}},
        ReportedRowsCase{"no_report_at_all", {{400, 400, 30, 30}}, {}},
        ReportedRowsCase{"report_without_a_change", {{400, 400, 30, 30}}, {{0, 64}}},
        // Spans past the height, empty and upside down count for nothing
        // beyond the frame's own rows.
        ReportedRowsCase{"spans_past_the_frame_and_empty",
                         {{5, 1075, 5, 5}, {600, 600, 4, 4}},
                         {{1070, 5000}, {600, 600}, {700, 650}, {2000, 3000}}},
        ReportedRowsCase{"last_short_block_row", {{1900, 1078, 20, 2}}, {{1079, 1080}}},
        // Most blocks of the frame change inside the compared rows, one
        // more block row outside them.
        ReportedRowsCase{"most_blocks_within_the_rows", {{0, 0, 1920, 1080}}, {{0, 960}}},
        ReportedRowsCase{"whole_frame_reported", {{0, 0, 1920, 1080}}, {{0, 1080}}},
        ReportedRowsCase{"overlapping_spans_out_of_order",
                         {{64, 128, 64, 64}, {64, 256, 64, 64}},
                         {{256, 300}, {130, 260}, {128, 140}}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A buffer of another length, a new geometry or no stored frame is looked
// at as a whole, whatever rows were reported.
TEST(DirtyTracker, ReportedRowsFallBackToTheWholeFrameWhereNoComparisonCanBeMade) {
  DirtyTracker tracker;
  Frame f(200, 200);
  const std::vector<RowSpan> first_rows{{0, 8}};
  EXPECT_TRUE(detect_dirty_rows(tracker, f.bytes, f.width, f.height, f.stride, first_rows).full_refresh);
  EXPECT_TRUE(detect_dirty_rows(tracker, f.bytes, 100, 200, f.stride, first_rows).full_refresh);
  ASSERT_TRUE(detect(tracker, f).full_refresh);

  f.touch(150, 150);
  const std::span<const std::uint8_t> shorter(f.bytes.data(), f.bytes.size() - 4);
  const DirtyResult r = detect_dirty_rows(tracker, shorter, f.width, f.height, f.stride, first_rows);
  EXPECT_FALSE(r.full_refresh);
  // The touched block, and the last one, which no longer fits the buffer.
  EXPECT_EQ(r.rects, (std::vector<CaptureRect>{{128, 128, 72, 72}}));
}

// The block rows a grab of reported rows covers: whole bands, merged where
// they meet, the last one cut at the height, nothing past it.
TEST(BlockRowsOf, WholeBandsMergedWhereTheyMeet) {
  struct Case {
    const char* name;
    std::vector<RowSpan> rows;
    std::vector<RowSpan> bands;
  };
  const std::vector<Case> cases = {
      {"one row", {{70, 71}}, {{64, 128}}},
      {"over a band edge", {{519, 583}}, {{512, 640}}},
      {"neighbours merge, a gap does not", {{0, 1}, {64, 65}, {300, 310}}, {{0, 128}, {256, 320}}},
      {"out of order and overlapping", {{300, 310}, {0, 200}, {100, 130}}, {{0, 320}}},
      {"the last band is short", {{1070, 1071}}, {{1024, 1080}}},
      {"past the height, empty, upside down", {{1080, 2000}, {5, 5}, {90, 80}}, {}},
  };
  std::vector<RowSpan> bands{{1, 2}};  // cleared first
  for (const Case& c : cases) {
    block_rows_of(c.rows, 1080, bands);
    EXPECT_EQ(bands, c.bands) << c.name;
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
