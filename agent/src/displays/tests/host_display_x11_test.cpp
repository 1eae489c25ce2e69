#include "displays/host_display.hpp"

#include <gtest/gtest.h>

#include "x11_capture/tests/xvfb_server.hpp"

namespace kavlud::displays {
namespace {

// The whole X11 path on a real server: listing through RandR, then opening
// and grabbing the listed display.
TEST(HostDisplaysOnXvfb, ListsTheOneMonitorAndCapturesIt) {
  auto server = x11_capture::testing::XvfbServer::start(1024, 768);
  ASSERT_TRUE(server.has_value()) << server.error();
  X11DisplaySource source((*server)->display_name());
  DisplaySelection selection;
  HostDisplays displays(source, std::nullopt, selection);

  const std::vector<video::DisplayInfo> listed = displays.list_capture_displays();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], (video::DisplayInfo{0, 1024, 768, 0, 0, "Display 1", true}));

  auto capturer = displays.open_display_capturer(0);
  ASSERT_TRUE(capturer.has_value()) << capturer.error();
  auto frame = (*capturer)->grab();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, 1024u);
  EXPECT_EQ(frame->height, 768u);

  auto missing = displays.open_display_capturer(1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Display not found");

  selection.set(0);
  EXPECT_EQ(displays.capture_area_for_display(1024, 768), (CaptureArea{1024, 768, 0, 0}));
}

TEST(HostDisplaysOnXvfb, AnUnreachableServerListsNothing) {
  X11DisplaySource source(":65001");
  DisplaySelection selection;
  HostDisplays displays(source, std::nullopt, selection);
  EXPECT_TRUE(displays.list_capture_displays().empty());
  auto capturer = displays.open_display_capturer(0);
  ASSERT_FALSE(capturer.has_value());
  EXPECT_EQ(capturer.error(), "Could not list displays: xcb_connect: socket, pipe or stream error");
}

}  // namespace
}  // namespace kavlud::displays
