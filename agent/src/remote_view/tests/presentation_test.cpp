#include "remote_view/presentation.hpp"

#include "common/tests/recording_events.hpp"
#include "remote_view/image_ops.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace kavlud::remote_view {
namespace {

using namespace std::chrono_literals;

// A checkerboard of 8-pixel squares: blurring visibly changes it.
std::vector<std::uint8_t> checkerboard(std::uint32_t w, std::uint32_t h, std::uint8_t bright = 255) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = ((x / 8 + y / 8) % 2) != 0 ? bright : 0;
      std::uint8_t* p = rgba.data() + (std::size_t{y} * w + x) * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return rgba;
}

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::size_t i = 0; i < rgba.size(); i += 4) {
    rgba[i] = r;
    rgba[i + 1] = g;
    rgba[i + 2] = b;
    rgba[i + 3] = 255;
  }
  return rgba;
}

struct PresentationFixture {
  kavlud::testing::RecordingEvents events;
  ViewerSessionTables sessions;
  NativeView native{events, sessions, PreparationMode::manual};
  ViewerPresentation::Clock::time_point now{std::chrono::seconds(1000)};
  ViewerPresentation presentation{events, native, sessions, [this] { return now; }};
  std::vector<const void*> reattached;
  ViewHandle view = std::make_shared<int>(1);

  PresentationFixture() {
    presentation.set_reattach_hook([this](const ViewHandle& h) { reattached.push_back(h.get()); });
  }
  [[nodiscard]] std::vector<std::uint8_t> shown() const {
    auto frame = native.latest_frame();
    return frame ? frame->rgba : std::vector<std::uint8_t>{};
  }
};

TEST(ViewerPresentation, OverlayShowsFramesBlurredAndThrottledThenTheHeldFrameOnHide) {
  PresentationFixture f;
  f.presentation.register_viewer_presentation("s1", true);
  f.presentation.bind_viewer_connection("s1", f.view);
  const auto first = checkerboard(64, 32);
  const auto second = solid(64, 32, 200, 10, 10);

  f.presentation.present_viewer_frame(f.view, 64, 32, first, std::string("s1"));
  const auto blurred = f.shown();
  ASSERT_EQ(blurred.size(), first.size());
  EXPECT_NE(blurred, first);
  EXPECT_EQ(f.reattached.size(), 1U);

  f.now += 50ms;
  f.presentation.present_viewer_frame(f.view, 64, 32, second, std::string("s1"));
  EXPECT_EQ(f.shown(), blurred);  // not presented
  EXPECT_EQ(f.presentation.held_frame_size("s1"), (std::pair<std::uint32_t, std::uint32_t>{64, 32}));
  EXPECT_EQ(f.events.count("viewer-frame-ready"), 1U);
  EXPECT_FALSE(f.presentation.is_viewer_input_allowed(f.view));

  f.presentation.set_viewer_sas_overlay("s1", false);
  EXPECT_EQ(f.shown(), second);  // unblurred, at once
  EXPECT_FALSE(f.presentation.held_frame_size("s1"));
  EXPECT_EQ(f.events.named("viewer-sas-visibility").back(), (nlohmann::json{{"session_id", "s1"}, {"visible", false}}));
  EXPECT_TRUE(f.presentation.is_viewer_input_allowed(f.view));

  f.now += 10ms;
  f.presentation.present_viewer_frame(f.view, 64, 32, first, std::string("s1"));
  EXPECT_EQ(f.shown(), first);

  // Showing it again presents nothing until the next frame.
  f.presentation.set_viewer_sas_overlay("s1", true);
  EXPECT_EQ(f.shown(), first);
  f.now += 200ms;
  f.presentation.present_viewer_frame(f.view, 64, 32, checkerboard(64, 32, 128), std::string("s1"));
  EXPECT_NE(f.shown(), first);
  EXPECT_NE(f.shown(), checkerboard(64, 32, 128));
  EXPECT_EQ(f.events.count("viewer-frame-ready"), 1U);
  EXPECT_EQ(f.events.named("viewer-frame-ready")[0],
            (nlohmann::json{{"session_id", "s1"}, {"width", 64}, {"height", 32}}));
}

TEST(ViewerPresentation, FrameReadyComesOnceEvenWhenTheFirstFrameIsHeldBack) {
  PresentationFixture f;
  f.presentation.register_viewer_presentation("s1", true);
  f.presentation.present_viewer_frame(f.view, 8, 8, checkerboard(8, 8), std::string("s1"));
  f.presentation.present_viewer_frame(f.view, 8, 8, checkerboard(8, 8), std::string("s1"));  // throttled
  EXPECT_TRUE(f.presentation.is_viewer_frame_received("s1"));
  EXPECT_EQ(f.events.count("viewer-frame-ready"), 1U);
  // Unknown sessions are dropped silently; no id goes straight to the view.
  f.presentation.present_viewer_frame(f.view, 8, 8, solid(8, 8, 1, 2, 3), std::string("nobody"));
  EXPECT_FALSE(f.presentation.is_viewer_frame_received("nobody"));
  f.presentation.present_viewer_frame(f.view, 4, 4, solid(4, 4, 9, 9, 9), std::nullopt);
  EXPECT_EQ(f.shown(), solid(4, 4, 9, 9, 9));
}

TEST(ViewerPresentation, ParallelFramesOnlyWhileTheOverlayIsUpAndPacedByModeChanges) {
  PresentationFixture f;
  const auto frame = checkerboard(32, 32);
  f.presentation.register_viewer_presentation("p", false);
  f.presentation.present_parallel_frame("p", "lan", 32, 32, frame, false);
  EXPECT_FALSE(f.native.latest_frame());

  f.presentation.set_viewer_sas_overlay("p", true);
  // No handle bound: dropped, but the throttle moved.
  f.presentation.present_parallel_frame("p", "lan", 32, 32, frame, false);
  EXPECT_FALSE(f.native.latest_frame());
  f.presentation.bind_viewer_connection("p", f.view);
  f.now += 50ms;
  f.presentation.present_parallel_frame("p", "lan", 32, 32, frame, false);
  EXPECT_FALSE(f.native.latest_frame());

  f.now += 100ms;
  f.presentation.present_parallel_frame("p", "lan", 32, 32, frame, true);
  ASSERT_TRUE(f.native.latest_frame());
  EXPECT_TRUE(f.presentation.is_viewer_frame_received("p"));
  EXPECT_TRUE(f.presentation.is_viewer_screen_locked(std::string("p")));

  struct Step {
    std::chrono::milliseconds after;
    const char* mode;
    bool shown;
  };
  const Step steps[] = {{200ms, "relay", false}, {600ms, "relay", true}, {150ms, "relay", true}};
  for (const auto& step : steps) {
    f.native.reset_native_video_frame();
    f.now += step.after;
    f.presentation.present_parallel_frame("p", step.mode, 32, 32, frame, false);
    EXPECT_EQ(static_cast<bool>(f.native.latest_frame()), step.shown) << step.after.count() << " " << step.mode;
  }

  // Activation re-presents the held blurred parallel frame.
  f.native.reset_native_video_frame();
  f.presentation.activate_viewer_presentation("p");
  EXPECT_TRUE(f.native.latest_frame());
}

TEST(ViewerPresentation, InputNeedsABoundHandleAndAHiddenOverlay) {
  PresentationFixture f;
  const ViewHandle stranger = std::make_shared<int>(2);
  EXPECT_FALSE(f.presentation.is_viewer_input_allowed(stranger));
  f.presentation.register_viewer_presentation("s", false);
  f.presentation.bind_viewer_connection("s", f.view);
  f.presentation.bind_viewer_connection("s", f.view);  // once only
  EXPECT_TRUE(f.presentation.is_viewer_input_allowed(f.view));
  f.presentation.remove_viewer_presentation("s");
  EXPECT_FALSE(f.presentation.is_viewer_input_allowed(f.view));
  // An unknown session: no event.
  f.presentation.set_viewer_sas_overlay("s", true);
  EXPECT_EQ(f.events.count("viewer-sas-visibility"), 0U);
}

TEST(ViewerPresentation, ActiveSessionAndScreenLockedTable) {
  PresentationFixture f;
  f.presentation.set_active_viewer_session_id(std::string("a"));
  f.presentation.set_viewer_screen_locked(std::nullopt, true);  // the active one
  EXPECT_TRUE(f.presentation.is_viewer_screen_locked(std::nullopt));
  EXPECT_TRUE(f.presentation.is_viewer_screen_locked(std::string("a")));
  EXPECT_FALSE(f.presentation.is_viewer_screen_locked(std::string("b")));

  // The same id again is no change: blackness stays as it was.
  f.native.present_native_frame(4, 4, solid(4, 4, 200, 200, 200), std::string("a"), 0);
  EXPECT_EQ(f.native.get_native_frame_black_state(std::string("a")), 2);  // view not open
  EXPECT_FALSE(ViewerSessionTables{}.set_active(std::nullopt));
  EXPECT_FALSE(f.sessions.set_active(std::string("a")));
  EXPECT_TRUE(f.sessions.set_active(std::string("b")));

  f.presentation.set_active_viewer_session_id(std::nullopt);
  EXPECT_FALSE(f.presentation.is_viewer_screen_locked(std::string("a")));
}

TEST(BlackFrame, Table) {
  constexpr std::uint32_t w = 256;
  constexpr std::uint32_t h = 128;
  auto black = solid(w, h, 0, 0, 0);
  auto with_window = black;
  // A 16 x 16 white window at (40, 40) hits no sample (multiples of 32).
  for (std::uint32_t y = 40; y < 56; ++y) {
    for (std::uint32_t x = 40; x < 56; ++x) {
      for (std::size_t c = 0; c < 3; ++c) with_window[(std::size_t{y} * w + x) * 4 + c] = 255;
    }
  }
  // A dark gradient: every sample lit, none bright, mean 30, spread about 12.
  auto gradient = black;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto v = static_cast<std::uint8_t>(((x / 32) % 2) != 0 ? 42 : 21);
      for (std::size_t c = 0; c < 3; ++c) gradient[(std::size_t{y} * w + x) * 4 + c] = v;
    }
  }
  std::vector<std::uint8_t> short_frame(100);
  struct Case {
    const char* name;
    const std::vector<std::uint8_t>* rgba;
    bool locked;
    bool black;
  };
  const auto grey = solid(w, h, 128, 128, 128);
  const Case cases[] = {
      {"all black", &black, false, true},
      {"small window between samples", &with_window, false, true},
      {"mid grey", &grey, false, false},
      {"dark gradient with spread", &gradient, false, false},
      {"short frame", &short_frame, false, true},
      {"short frame of a locked screen", &short_frame, true, true},
      {"black locked screen", &black, true, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_black_frame(*c.rgba, w, h, c.locked), c.black) << c.name;
}

TEST(BlurredFrame, KeepsSizeHandleAndBlackness) {
  EXPECT_EQ(blur_working_size(100, 50), (ImageSize{256, 128}));
  EXPECT_EQ(blur_working_size(1920, 1080), (ImageSize{256, 144}));
  EXPECT_EQ(blur_working_size(1, 3000), (ImageSize{1, 256}));
  const ViewHandle view = std::make_shared<int>(3);
  PresentedFrame frame{checkerboard(100, 50), view, 100, 50, 1};
  const auto blurred = make_blurred_frame(frame);
  ASSERT_TRUE(blurred);
  EXPECT_EQ(blurred->width, 100U);
  EXPECT_EQ(blurred->height, 50U);
  EXPECT_EQ(blurred->rgba.size(), frame.rgba.size());
  EXPECT_EQ(blurred->view, view);
  EXPECT_EQ(blurred->black, 1);
  // Sharp edges are gone: the centre of a square is no longer pure.
  EXPECT_GT(blurred->rgba[(std::size_t{3} * 100 + 7) * 4], 0);
  EXPECT_FALSE(make_blurred_frame(PresentedFrame{std::vector<std::uint8_t>(10), view, 100, 50, 0}));
  EXPECT_FALSE(make_blurred_frame(PresentedFrame{{}, view, 0, 0, 0}));
}

// The blur keeps each channel where it was and the picture the right way
// round, at the sizes it reduces (a screen), keeps (the working size) and
// enlarges (a small picture): a flat colour stays that colour, and a
// picture red on its left and blue on its right (under it: green at the
// top, black at the bottom) keeps those far from its edges.
TEST(BlurredFrame, KeepsColoursAndTheirPlaces) {
  struct Case {
    std::uint32_t w, h;
  };
  for (const Case c : {Case{1920, 1080}, Case{256, 144}, Case{100, 50}, Case{3, 3000}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const auto flat = blur_rgba(solid(c.w, c.h, 40, 120, 200), c.w, c.h);
    ASSERT_TRUE(flat);
    ASSERT_EQ(flat->size(), std::size_t{c.w} * c.h * 4);
    for (std::size_t i = 0; i < flat->size(); i += 4) {
      ASSERT_EQ((std::array{(*flat)[i], (*flat)[i + 1], (*flat)[i + 2], (*flat)[i + 3]}),
                (std::array<std::uint8_t, 4>{40, 120, 200, 255}))
          << "pixel " << i / 4;
    }

    std::vector<std::uint8_t> split(std::size_t{c.w} * c.h * 4);
    for (std::uint32_t y = 0; y < c.h; ++y) {
      for (std::uint32_t x = 0; x < c.w; ++x) {
        std::uint8_t* p = split.data() + (std::size_t{y} * c.w + x) * 4;
        p[0] = x < c.w / 2 ? 255 : 0;
        p[1] = y < c.h / 2 ? 255 : 0;
        p[2] = x < c.w / 2 ? 0 : 255;
        p[3] = 255;
      }
    }
    const auto blurred = blur_rgba(split, c.w, c.h);
    ASSERT_TRUE(blurred);
    const auto at = [&](std::uint32_t x, std::uint32_t y) { return blurred->data() + (std::size_t{y} * c.w + x) * 4; };
    if (c.w >= 64) {
      EXPECT_GT(at(c.w / 8, c.h / 2)[0], 240) << "left is red";
      EXPECT_LT(at(c.w / 8, c.h / 2)[2], 15);
      EXPECT_GT(at(c.w - 1 - c.w / 8, c.h / 2)[2], 240) << "right is blue";
      EXPECT_LT(at(c.w - 1 - c.w / 8, c.h / 2)[0], 15);
    }
    EXPECT_GT(at(c.w / 2, c.h / 8)[1], 240) << "top is green";
    EXPECT_LT(at(c.w / 2, c.h - 1 - c.h / 8)[1], 15) << "bottom has none";
    EXPECT_EQ(at(c.w / 2, c.h / 2)[3], 255);
  }
}

}  // namespace
}  // namespace kavlud::remote_view
