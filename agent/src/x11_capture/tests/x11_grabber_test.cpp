#include "x11_capture/x11_grabber.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "x11_capture/xcb_connection.hpp"
#include "xvfb_painter.hpp"

namespace kavlud::x11_capture {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::uint16_t kWidth = 1280;
constexpr std::uint16_t kHeight = 720;

class X11GrabberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testing::start_painted_xvfb(kWidth, kHeight);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(started->server);
    painter_ = std::move(started->painter);
  }

  void fill(std::int16_t x, std::int16_t y, std::uint16_t width, std::uint16_t height, std::uint32_t rgb) {
    ASSERT_TRUE(testing::fill_root(*painter_, x, y, width, height, rgb)) << "the painter's connection broke";
  }

  // B, G, R of pixel (x, y).
  static std::array<std::uint8_t, 3> bgr_at(const video::BgraFrame& frame, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = std::size_t{y} * frame.stride + 4u * x;
    return {frame.pixels[at], frame.pixels[at + 1], frame.pixels[at + 2]};
  }

  std::unique_ptr<testing::XvfbServer> server_;
  std::unique_ptr<XcbConnection> painter_;
};

TEST_F(X11GrabberTest, TheScreenIsOneDisplayWithOneMonitor) {
  EXPECT_THAT(list_x11_displays(*painter_), ::testing::ElementsAre(X11Display{0, 0, 0, kWidth, kHeight}));
  auto monitors = randr_active_monitors(*painter_, painter_->screen(0)->root);
  ASSERT_TRUE(monitors.has_value()) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  EXPECT_EQ((*monitors)[0].x, 0);
  EXPECT_EQ((*monitors)[0].width, kWidth);
  EXPECT_EQ((*monitors)[0].height, kHeight);
}

TEST_F(X11GrabberTest, SeesDrawnRectanglesWithTheirColoursSizeAndStride) {
  fill(0, 0, kWidth, kHeight, 0x000000);
  fill(100, 50, 200, 100, 0x123456);
  fill(400, 300, 10, 10, 0xff8000);

  auto grabber = X11ShmGrabber::create(server_->display_name(), list_x11_displays(*painter_).at(0));
  ASSERT_TRUE(grabber.has_value()) << grabber.error();
  auto frame = (*grabber)->grab();
  ASSERT_TRUE(frame.has_value()) << frame.error();
  EXPECT_EQ(frame->width, kWidth);
  EXPECT_EQ(frame->height, kHeight);
  EXPECT_EQ(frame->stride, 4u * kWidth);
  EXPECT_EQ(frame->pixels.size(), std::size_t{4} * kWidth * kHeight);

  using Bgr = std::array<std::uint8_t, 3>;
  const Bgr blue_grey = {0x56, 0x34, 0x12};
  const Bgr orange = {0x00, 0x80, 0xff};
  const Bgr black = {0, 0, 0};
  struct Probe {
    std::uint32_t x, y;
    Bgr expected;
  };
  const Probe probes[] = {
      {100, 50, blue_grey},  {299, 149, blue_grey}, {99, 50, black},      {300, 149, black},
      {100, 150, black},     {100, 49, black},      {405, 305, orange},   {409, 309, orange},
      {410, 309, black},     {0, 0, black},         {kWidth - 1, kHeight - 1, black},
  };
  for (const Probe& p : probes) {
    EXPECT_EQ(bgr_at(*frame, p.x, p.y), p.expected) << "pixel " << p.x << "," << p.y;
  }
}

TEST_F(X11GrabberTest, GrabsAnAreaFromItsOriginAndFollowsLaterDrawing) {
  fill(0, 0, kWidth, kHeight, 0x000000);
  fill(640, 360, 320, 180, 0x20a0c0);
  auto grabber = X11ShmGrabber::create(server_->display_name(), X11Display{0, 640, 360, 320, 180});
  ASSERT_TRUE(grabber.has_value()) << grabber.error();

  auto first = (*grabber)->grab();
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->width, 320u);
  EXPECT_EQ(first->height, 180u);
  EXPECT_EQ(first->stride, 1280u);
  const auto first_time = first->captured_at;
  EXPECT_EQ(bgr_at(*first, 0, 0), (std::array<std::uint8_t, 3>{0xc0, 0xa0, 0x20}));
  EXPECT_EQ(bgr_at(*first, 319, 179), (std::array<std::uint8_t, 3>{0xc0, 0xa0, 0x20}));

  fill(640 + 10, 360 + 20, 1, 1, 0xffffff);
  auto second = (*grabber)->grab();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_EQ(bgr_at(*second, 10, 20), (std::array<std::uint8_t, 3>{0xff, 0xff, 0xff}));
  EXPECT_EQ(bgr_at(*second, 11, 20), (std::array<std::uint8_t, 3>{0xc0, 0xa0, 0x20}));
  EXPECT_GE(second->captured_at, first_time);
}

// The server's damage reports of the grabbed area: each drawing reports
// again (the damage is cleared before the report), a grab made after a
// report holds the drawing, and drawing outside the area reports nothing.
TEST_F(X11GrabberTest, ReportsEachDrawingInItsAreaAndAGrabAfterTheReportHoldsIt) {
  fill(0, 0, kWidth, kHeight, 0x000000);  // before the watch: not reported
  auto grabber = X11ShmGrabber::create(server_->display_name(), X11Display{0, 640, 360, 320, 180});
  ASSERT_TRUE(grabber.has_value()) << grabber.error();
  std::vector<video::RowSpan> no_watch;
  EXPECT_FALSE((*grabber)->take_reported_rows(no_watch)) << "no watch yet: any row may have changed";
  std::mutex mutex;
  std::condition_variable reported;
  int reports = 0;
  (*grabber)->report_changes_to([&] {
    {
      std::lock_guard lock(mutex);
      ++reports;
    }
    reported.notify_all();
  });
  auto wait_for_reports = [&](int n) {
    std::unique_lock lock(mutex);
    return reported.wait_for(lock, 20s, [&] { return reports >= n; });
  };

  const std::array<std::uint32_t, 3> colours{0x112233, 0x445566, 0x778899};
  for (int round = 1; round <= static_cast<int>(colours.size()); ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t rgb = colours[static_cast<std::size_t>(round - 1)];
    fill(0, 0, 100, 100, rgb);  // another part of the screen
    // Away from the pointer in the middle of the screen, which the server
    // draws itself and which reports damage of its own when drawn over.
    fill(640 + 200, 360 + 100, 8, 8, rgb);
    ASSERT_TRUE(wait_for_reports(round)) << "no damage report";
    // The report names the rows of the drawing in the area's coordinates,
    // once: the next take names nothing new.
    std::vector<video::RowSpan> rows;
    ASSERT_TRUE((*grabber)->take_reported_rows(rows));
    EXPECT_TRUE(std::ranges::any_of(rows, [](const video::RowSpan& r) { return r.first <= 100 && r.end >= 108; }))
        << rows.size() << " spans, none over rows 100..107";
    EXPECT_TRUE(std::ranges::all_of(rows, [](const video::RowSpan& r) { return r.first < r.end && r.end <= 180; }));
    ASSERT_TRUE((*grabber)->take_reported_rows(rows));
    EXPECT_TRUE(rows.empty());
    auto frame = (*grabber)->grab();
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(bgr_at(*frame, 202, 102), (std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(rgb & 0xff),
                                                                  static_cast<std::uint8_t>((rgb >> 8) & 0xff),
                                                                  static_cast<std::uint8_t>(rgb >> 16)}));
  }
  std::lock_guard lock(mutex);
  EXPECT_EQ(reports, static_cast<int>(colours.size()))
      << "drawing outside the area, or before the watch began, was reported";
}

// A grab of some rows brings only those up to date; the other rows keep
// what the grab before left, and a whole grab brings everything.
TEST_F(X11GrabberTest, AGrabOfSomeRowsRefreshesOnlyThoseRows) {
  fill(0, 0, kWidth, kHeight, 0x102030);
  auto grabber = X11ShmGrabber::create(server_->display_name(), X11Display{0, 640, 360, 320, 180});
  ASSERT_TRUE(grabber.has_value()) << grabber.error();
  ASSERT_TRUE((*grabber)->grab().has_value());
  fill(640 + 10, 360 + 5, 4, 4, 0xffffff);    // rows 5..8
  fill(640 + 10, 360 + 70, 4, 4, 0xffffff);   // rows 70..73
  fill(640 + 10, 360 + 150, 4, 4, 0xffffff);  // rows 150..153
  const std::array<video::RowSpan, 2> rows{video::RowSpan{0, 64}, video::RowSpan{128, 180}};
  auto part = (*grabber)->grab_rows(rows);
  ASSERT_TRUE(part.has_value()) << part.error();
  const std::array<std::uint8_t, 3> white{0xff, 0xff, 0xff};
  const std::array<std::uint8_t, 3> old{0x30, 0x20, 0x10};
  EXPECT_EQ(bgr_at(*part, 11, 6), white);
  EXPECT_EQ(bgr_at(*part, 11, 71), old) << "a row outside the grabbed ones";
  EXPECT_EQ(bgr_at(*part, 11, 151), white);
  EXPECT_EQ(bgr_at(*part, 20, 6), old);
  // Rows the display does not have: the whole display.
  const std::array<video::RowSpan, 1> past{video::RowSpan{170, 200}};
  auto whole = (*grabber)->grab_rows(past);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(bgr_at(*whole, 11, 71), white);
}

TEST_F(X11GrabberTest, FollowsItsDisplayThroughResolutionChanges) {
  auto grabber = X11ShmGrabber::create(server_->display_name(), list_x11_displays(*painter_).at(0));
  ASSERT_TRUE(grabber.has_value()) << grabber.error();
  auto before = (*grabber)->grab();
  ASSERT_TRUE(before.has_value()) << before.error();
  EXPECT_EQ(before->width, kWidth);

  struct Step {
    std::uint16_t width, height;
  };
  // Smaller (the old area no longer fits), larger again (the old area still
  // fits but is no longer the whole display), and an odd size.
  for (const Step step : {Step{640, 360}, Step{kWidth, kHeight}, Step{801, 599}}) {
    SCOPED_TRACE(std::to_string(step.width) + "x" + std::to_string(step.height));
    ASSERT_TRUE(testing::resize_screen(*painter_, step.width, step.height));
    fill(0, 0, step.width, step.height, 0x102030);
    fill(static_cast<std::int16_t>(step.width - 1), static_cast<std::int16_t>(step.height - 1), 1, 1, 0xffffff);
    auto frame = (*grabber)->grab();
    ASSERT_TRUE(frame.has_value()) << frame.error();
    EXPECT_EQ(frame->width, step.width);
    EXPECT_EQ(frame->height, step.height);
    EXPECT_EQ(frame->stride, 4u * step.width);
    EXPECT_EQ(frame->pixels.size(), std::size_t{4} * step.width * step.height);
    EXPECT_EQ(bgr_at(*frame, 0, 0), (std::array<std::uint8_t, 3>{0x30, 0x20, 0x10}));
    EXPECT_EQ(bgr_at(*frame, step.width - 1u, step.height - 1u), (std::array<std::uint8_t, 3>{0xff, 0xff, 0xff}));
    EXPECT_EQ((*grabber)->display(), (X11Display{0, 0, 0, step.width, step.height}));
  }
}

TEST_F(X11GrabberTest, NamesTheFailingCall) {
  // An area of the caller's choosing is not a listed display, so it is kept
  // even where it does not fit the screen.
  auto too_big = X11ShmGrabber::create(server_->display_name(), X11Display{0, 0, 0, kWidth + 16, kHeight});
  ASSERT_TRUE(too_big.has_value()) << too_big.error();
  auto frame = (*too_big)->grab();
  ASSERT_FALSE(frame.has_value());
  EXPECT_EQ(frame.error(), "xcb_shm_get_image: BadMatch (error 8)");

  auto no_area = X11ShmGrabber::create(server_->display_name(), X11Display{0, 0, 0, 0, kHeight});
  ASSERT_FALSE(no_area.has_value());

  auto no_screen = X11ShmGrabber::create(server_->display_name(), X11Display{3, 0, 0, 10, 10});
  ASSERT_FALSE(no_screen.has_value());
  EXPECT_THAT(no_screen.error(), StartsWith("xcb_connect: "));

  auto no_server = XcbConnection::connect(":65000");
  ASSERT_FALSE(no_server.has_value());
  EXPECT_THAT(no_server.error(), StartsWith("xcb_connect: "));
}

TEST(X11GrabberFormat, RefusesAScreenThatIsNot32BitBgrx) {
  auto server = testing::XvfbServer::start(320, 240, 16);
  ASSERT_TRUE(server.has_value()) << server.error();
  auto grabber = X11ShmGrabber::create((*server)->display_name(), X11Display{0, 0, 0, 320, 240});
  ASSERT_FALSE(grabber.has_value());
  EXPECT_THAT(grabber.error(), HasSubstr("is not 32-bit BGRX"));
}

}  // namespace
}  // namespace kavlud::x11_capture
