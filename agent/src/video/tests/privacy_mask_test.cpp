#include "video/privacy_mask.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <vector>

namespace kavlud::video {
namespace {

// A mask on a clock the test moves by hand.
struct MaskFixture : ::testing::Test {
  std::uint64_t now = 1'000'000;
  SasMask mask{[this] { return now; }};
};

using SasMaskStates = MaskFixture;

TEST_F(SasMaskStates, ArmedCaptureWaitsUntilARectangleOrTheDeadline) {
  EXPECT_TRUE(mask.capture_allowed().allowed);
  mask.arm();
  EXPECT_TRUE(mask.is_capture_held());
  EXPECT_EQ(mask.capture_allowed().allowed, false);
  EXPECT_EQ(mask.capture_allowed().generation, 0U);
  now += 11'000;  // not yet later than the deadline
  EXPECT_TRUE(mask.is_capture_held());
  const std::uint64_t before = mask.state().generation;
  now += 1;
  const MaskCaptureDecision d = mask.capture_allowed();
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.generation, before + 1);
  EXPECT_FALSE(mask.is_capture_held());
}

TEST_F(SasMaskStates, SettingTheRectangleReleasesCaptureAndPaints) {
  mask.arm();
  const std::uint64_t armed = mask.state().generation;
  EXPECT_TRUE(mask.set_rect({10, 20, 30, 40}));
  EXPECT_EQ(mask.state().generation, armed + 1);
  const MaskCaptureDecision d = mask.capture_allowed();
  EXPECT_TRUE(d.allowed);
  EXPECT_EQ(d.generation, armed + 1);
  EXPECT_FALSE(mask.is_capture_held());
  const SasMaskSnapshot s = mask.snapshot();
  EXPECT_TRUE(s.active);
  EXPECT_EQ(s.rect, (SasMaskRect{10, 20, 30, 40}));
  EXPECT_EQ(s.expires_at_ms, now + 15'000);
}

TEST_F(SasMaskStates, TheSameRectangleAgainOnlyRenewsIt) {
  ASSERT_TRUE(mask.set_rect({1, 2, 3, 4}));
  const std::uint64_t generation = mask.state().generation;
  now += 10'000;
  EXPECT_FALSE(mask.set_rect({1, 2, 3, 4}));
  EXPECT_EQ(mask.state().generation, generation);
  now += 14'000;  // 24 s after the first set, 14 s after the renewal
  EXPECT_TRUE(mask.snapshot().active);
  now += 1'001;
  EXPECT_FALSE(mask.snapshot().active);
  EXPECT_EQ(mask.state().generation, generation + 1);
  EXPECT_TRUE(mask.set_rect({1, 2, 3, 5}));
}

TEST_F(SasMaskStates, ClearingReportsWhetherAnythingChanged) {
  EXPECT_FALSE(mask.clear());
  mask.arm();
  EXPECT_TRUE(mask.clear());
  EXPECT_FALSE(mask.is_capture_held());
  ASSERT_TRUE(mask.set_rect({0, 0, 5, 5}));
  const std::uint64_t generation = mask.state().generation;
  EXPECT_TRUE(mask.clear());
  EXPECT_EQ(mask.state().generation, generation + 1);
  EXPECT_FALSE(mask.snapshot().active);
  EXPECT_FALSE(mask.clear());
}

TEST_F(SasMaskStates, AZeroSizedRectangleLapsesAtTheNextOperation) {
  EXPECT_TRUE(mask.set_rect({5, 5, 0, 10}));
  EXPECT_FALSE(mask.snapshot().active);
  EXPECT_TRUE(mask.capture_allowed().allowed);
}

TEST_F(SasMaskStates, ArmingDropsAnActiveRectangle) {
  ASSERT_TRUE(mask.set_rect({0, 0, 5, 5}));
  mask.arm();
  EXPECT_FALSE(mask.snapshot().active);
  EXPECT_TRUE(mask.is_capture_held());
}

TEST_F(SasMaskStates, AHolderThatThrowsLeavesTheMaskClosed) {
  ASSERT_TRUE(mask.set_rect({0, 0, 5, 5}));
  try {
    SasMask::Guard guard(mask);
    ASSERT_TRUE(guard.capture_allowed().allowed);
    throw std::runtime_error("push failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mask.capture_allowed().allowed);
  EXPECT_TRUE(mask.is_capture_held());
  EXPECT_FALSE(mask.set_rect({1, 1, 5, 5}));
  EXPECT_FALSE(mask.clear());
  EXPECT_FALSE(mask.snapshot().active);
  mask.arm();
  EXPECT_FALSE(mask.capture_allowed().allowed);
}

TEST_F(SasMaskStates, SaturatesDeadlinesAtTheEndOfTime) {
  now = UINT64_MAX - 5;
  mask.arm();
  EXPECT_EQ(mask.state().pending_deadline_ms, UINT64_MAX);
  EXPECT_TRUE(mask.is_capture_held());
}

// A 16 x 8 display frame of 4-byte pixels, filled with a marker colour.
struct Canvas {
  std::uint32_t width = 16;
  std::uint32_t height = 8;
  std::size_t stride = 16 * 4 + 8;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(stride * height, 0x11);

  [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
    return bytes.data() + y * stride + 4 * x;
  }
  [[nodiscard]] bool painted(std::uint32_t x, std::uint32_t y) const { return at(x, y)[3] == 255; }
  // The pattern's offset n at a painted pixel.
  [[nodiscard]] int noise(std::uint32_t x, std::uint32_t y) const { return at(x, y)[0] - 241; }
};

TEST(PaintMaskRect, PaintsTheNoisePatternAnchoredAtTheRectangle) {
  Canvas c;
  ASSERT_TRUE(paint_mask_rect(c.bytes, c.stride, c.width, c.height, 0, 0, {2, 1, 8, 8}));
  for (std::uint32_t y = 0; y < c.height; ++y) {
    for (std::uint32_t x = 0; x < c.width; ++x) {
      const bool inside = x >= 2 && x < 10 && y >= 1;
      ASSERT_EQ(c.painted(x, y), inside) << x << "," << y;
      if (!inside) continue;
      const std::uint8_t* p = c.at(x, y);
      const int n = c.noise(x, y);
      ASSERT_GE(n, 0);
      ASSERT_LE(n, 8);
      EXPECT_EQ(p[1], 238 + n);
      EXPECT_EQ(p[2], 239 + n);
    }
  }
  // The hash of the 2x2 blocks at (i, j) = (0..1, 0..3) inside the rectangle.
  const std::array<std::array<int, 4>, 2> expected{{{0, 7, 4, 0}, {8, 0, 6, 7}}};
  for (std::uint32_t i = 0; i < 2; ++i) {
    for (std::uint32_t j = 0; j < 4; ++j) {
      for (std::uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(c.noise(2 + 2 * j + (k & 1), 1 + 2 * i + (k >> 1)), expected[i][j]) << i << "," << j;
      }
    }
  }
  // Untouched padding after each row.
  EXPECT_EQ(c.bytes[c.stride - 1], 0x11);
}

TEST(PaintMaskRect, ClipsToTheDisplayAndKeepsTheAnchor) {
  // The display starts at desktop (100, 50); the rectangle starts 3 columns
  // to its left, so painting starts at column 0 with the pattern's j = 1.
  Canvas whole;
  ASSERT_TRUE(paint_mask_rect(whole.bytes, whole.stride, whole.width, whole.height, 0, 0, {0, 0, 8, 4}));
  Canvas clipped;
  ASSERT_TRUE(paint_mask_rect(clipped.bytes, clipped.stride, clipped.width, clipped.height, 100, 50, {97, 50, 8, 4}));
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 5; ++x) EXPECT_EQ(clipped.noise(x, y), whole.noise(x + 3, y)) << x << "," << y;
    EXPECT_FALSE(clipped.painted(5, y));
  }
  EXPECT_FALSE(clipped.painted(0, 4));
}

TEST(PaintMaskRect, NothingOutsideTheDisplay) {
  Canvas c;
  const std::vector<std::uint8_t> before = c.bytes;
  // Entirely on another display, to the right; then above; then touching the edge only.
  EXPECT_FALSE(paint_mask_rect(c.bytes, c.stride, c.width, c.height, 0, 0, {1920, 0, 100, 100}));
  EXPECT_FALSE(paint_mask_rect(c.bytes, c.stride, c.width, c.height, 0, 0, {0, -100, 100, 100}));
  EXPECT_FALSE(paint_mask_rect(c.bytes, c.stride, c.width, c.height, 0, 0, {16, 0, 4, 4}));
  EXPECT_FALSE(paint_mask_rect(c.bytes, c.stride, c.width, c.height, INT32_MIN, INT32_MIN,
                               {INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX}));
  EXPECT_EQ(c.bytes, before);
}

TEST(PaintMaskRect, SkipsPixelsPastTheBuffer) {
  Canvas c;
  // Keep 2 rows and 3 pixels of the third.
  std::vector<std::uint8_t> shorter(c.bytes.begin(), c.bytes.begin() + static_cast<std::ptrdiff_t>(2 * c.stride + 12));
  ASSERT_TRUE(paint_mask_rect(shorter, c.stride, c.width, c.height, 0, 0, {0, 0, 16, 8}));
  EXPECT_EQ(shorter[2 * c.stride + 11], 255);
  EXPECT_EQ(shorter.size(), 2 * c.stride + 12);
}

TEST(PaintPrivacyMask, UsesTheActiveRectangleOnly) {
  std::uint64_t now = 5;
  SasMask mask([&] { return now; });
  Canvas c;
  EXPECT_FALSE(paint_privacy_mask(mask, c.bytes, c.stride, c.width, c.height, 0, 0));
  ASSERT_TRUE(mask.set_rect({0, 0, 2, 2}));
  EXPECT_TRUE(paint_privacy_mask(mask, c.bytes, c.stride, c.width, c.height, 0, 0));
  EXPECT_TRUE(c.painted(1, 1));
  now += 15'001;
  Canvas fresh;
  EXPECT_FALSE(paint_privacy_mask(mask, fresh.bytes, fresh.stride, fresh.width, fresh.height, 0, 0));
}

class FakeWindow : public SasMaskWindow {
 public:
  std::expected<double, std::string> scale = 1.0;
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> position = std::pair{0, 0};

  std::expected<double, std::string> scale_factor() const override { return scale; }
  std::expected<std::pair<std::int32_t, std::int32_t>, std::string> inner_position() const override {
    return position;
  }
};

struct SasCommand : MaskFixture {
  FakeWindow window;
  int refreshes = 0;
  std::function<void()> refresh = [this] { ++refreshes; };

  std::expected<void, std::string> apply(const SasOverlayArgs& args, const SasMaskWindow* w) {
    return apply_sas_capture_mask(mask, args, w, refresh);
  }
  std::expected<void, std::string> apply(const SasOverlayArgs& args) { return apply(args, &window); }
};

TEST_F(SasCommand, ScalesTheOverlayIntoDesktopPixels) {
  window.scale = 1.25;
  window.position = std::pair{100, 50};
  ASSERT_TRUE(apply({true, 10.3, 20.1, 100.1, 40.0}).has_value());
  EXPECT_EQ(mask.snapshot().rect, (SasMaskRect{112, 75, 126, 50}));
  EXPECT_EQ(refreshes, 1);
  // The same overlay again: no change, no refresh.
  ASSERT_TRUE(apply({true, 10.3, 20.1, 100.1, 40.0}).has_value());
  EXPECT_EQ(refreshes, 1);
}

TEST_F(SasCommand, HidingClearsAndIgnoresTheOtherArguments) {
  ASSERT_TRUE(apply({false, std::nullopt, std::nullopt, -5.0, std::nullopt}).has_value());
  EXPECT_EQ(refreshes, 0);  // nothing to clear
  mask.arm();
  ASSERT_TRUE(apply({false, std::nullopt, std::nullopt, -5.0, std::nullopt}, nullptr).has_value());
  EXPECT_EQ(refreshes, 1);
  EXPECT_FALSE(mask.is_capture_held());
}

TEST_F(SasCommand, RefusesBadInputAndLeavesTheStateAlone) {
  mask.arm();
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    SasOverlayArgs args;
    const char* error;
  };
  const std::vector<Case> cases{
      {{true, nan, 0.0, 10.0, 10.0}, "Invalid security overlay coordinates"},
      {{true, 0.0, 0.0, inf, 10.0}, "Invalid security overlay coordinates"},
      {{true, 0.0, 0.0, 4096.5, 10.0}, "Invalid security overlay size"},
      {{true, 0.0, 0.0, 0.0, 10.0}, "Invalid security overlay size"},
      {{true, 0.0, 0.0, std::nullopt, 10.0}, "Invalid security overlay size"},
      {{true, 0.0, 0.0, 10.0, -1.0}, "Invalid security overlay size"},
      {{true, 3e9, 0.0, 10.0, 10.0}, "Security overlay is outside the desktop"},
      {{true, 0.0, -3e9, 10.0, 10.0}, "Security overlay is outside the desktop"},
  };
  for (const Case& c : cases) {
    const auto r = apply(c.args);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
  const auto no_window = apply({true, 0.0, 0.0, 10.0, 10.0}, nullptr);
  ASSERT_FALSE(no_window.has_value());
  EXPECT_EQ(no_window.error(), "The application window is unavailable");
  window.scale = std::unexpected(std::string("no scale"));
  EXPECT_EQ(apply({true, 0.0, 0.0, 10.0, 10.0}).error(), "no scale");
  window.scale = 1.0;
  window.position = std::unexpected(std::string("no position"));
  EXPECT_EQ(apply({true, 0.0, 0.0, 10.0, 10.0}).error(), "no position");
  EXPECT_TRUE(mask.is_capture_held());
  EXPECT_EQ(refreshes, 0);
}

TEST_F(SasCommand, AcceptsTheLargestAndThinnestOverlay) {
  ASSERT_TRUE(apply({true, std::nullopt, std::nullopt, 4096.0, 1.0}).has_value());
  EXPECT_EQ(mask.snapshot().rect, (SasMaskRect{0, 0, 4096, 1}));
}

TEST(SasMaskRectForOverlay, RoundsOutwardAndKeepsAtLeastOnePixel) {
  const auto r = sas_mask_rect_for_overlay({true, -0.5, 0.25, 0.001, 0.001}, 1.0, {0, 0});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (SasMaskRect{-1, 0, 1, 1}));
  const auto zero_scale = sas_mask_rect_for_overlay({true, 5.0, 5.0, 10.0, 10.0}, 0.0, {7, 8});
  ASSERT_TRUE(zero_scale.has_value());
  EXPECT_EQ(*zero_scale, (SasMaskRect{7, 8, 1, 1}));
}

}  // namespace
}  // namespace kavlud::video
