#include "input/capture_area.hpp"

#include "displays/host_display.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

namespace kavlud::input {
namespace {

TEST(CaptureAreaMapping, MapsFractionsIntoTheAreaWithEdgeSnapping) {
  const CaptureArea area{1920, 1080, 1920, 0};
  struct Case {
    std::optional<double> x;
    std::optional<double> y;
    ScreenPoint expected;
  };
  const std::vector<Case> cases = {
      {0.0, 0.0, {1920, 0}},       {0.003, 0.004, {1920, 0}},  {0.5, 0.5, {2880, 540}},  // 959.5 rounds up
      {0.9961, 0.996, {3839, 1079}}, {1.7, -0.2, {3839, 0}},  {std::nullopt, 1.0, {1920, 1079}},
      {0.25, 0.75, {2400, 809}},  // 479.75 and 809.25
  };
  for (const Case& c : cases) {
    auto point = map_to_capture_area(area, c.x, c.y);
    ASSERT_TRUE(point);
    EXPECT_EQ(*point, c.expected) << c.x.value_or(-1) << "," << c.y.value_or(-1);
  }
  const CaptureArea far{100, 100, std::numeric_limits<std::int32_t>::max() - 10, 0};
  EXPECT_EQ(map_to_capture_area(far, 1.0, 0.0)->x, std::numeric_limits<std::int32_t>::max());
}

TEST(CaptureAreaMapping, UnsetAreaFailsBothMappings) {
  for (const CaptureArea& area : {CaptureArea{}, CaptureArea{1920, 0, 0, 0}, CaptureArea{-5, 10, 0, 0}}) {
    EXPECT_EQ(map_to_capture_area(area, 0.5, 0.5).error(), kCaptureAreaNotSet);
    EXPECT_EQ(clamp_normalized_point(area, 0.5, 0.5).error(), kCaptureAreaNotSet);
  }
  auto clamped = clamp_normalized_point({10, 10, 0, 0}, 1.5, std::nullopt);
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->x, 1.0);
  EXPECT_EQ(clamped->y, 0.0);
}

// A monitor source with two side-by-side monitors, as the X server would list
// them; Xvfb offers only one.
class TwoMonitors final : public displays::DisplaySource {
 public:
  std::expected<std::vector<x11_capture::X11Display>, std::string> list_displays() override {
    return std::vector<x11_capture::X11Display>{{0, 0, 0, 1920, 1080}, {0, 1920, 0, 2560, 1440}};
  }
  std::expected<std::vector<x11_capture::MonitorGeometry>, std::string> active_monitors() override {
    return std::vector<x11_capture::MonitorGeometry>{{0, 0, 1920, 1080, true}, {1920, 0, 2560, 1440, false}};
  }
  std::expected<std::unique_ptr<video::ScreenCapturer>, std::string> open_capturer(const x11_capture::X11Display&) override {
    return std::unexpected(std::string("not here"));
  }
};

TEST(CaptureAreaMapping, FollowsTheSelectedMonitorOfSeveral) {
  TwoMonitors source;
  displays::DisplaySelection selection;
  const displays::HostDisplays displays(source, std::nullopt, selection);
  CaptureAreaStore store;
  const auto hand_over = [&](const displays::CaptureArea& area) { set_capture_area_for_display(store, area); };

  selection.set(1);
  displays.update_capture_area_for_display(2560, 1440, hand_over);
  EXPECT_EQ(store.get(), (CaptureArea{2560, 1440, 1920, 0}));
  EXPECT_EQ(*map_to_capture_area(store.get(), 0.0, 0.0), (ScreenPoint{1920, 0}));
  EXPECT_EQ(*map_to_capture_area(store.get(), 1.0, 1.0), (ScreenPoint{4479, 1439}));

  selection.set(0);
  displays.update_capture_area_for_display(1920, 1080, hand_over);
  EXPECT_EQ(*map_to_capture_area(store.get(), 1.0, 0.5), (ScreenPoint{1919, 540}));

  store.clear();
  EXPECT_FALSE(map_to_capture_area(store.get(), 0.5, 0.5));
}

}  // namespace
}  // namespace kavlud::input
