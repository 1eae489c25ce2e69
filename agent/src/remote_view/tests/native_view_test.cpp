#include "remote_view/native_view.hpp"

#include "common/tests/recording_events.hpp"
#include "fake_poster.hpp"
#include "remote_view/image_ops.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <filesystem>
#include <fstream>

namespace kavlud::remote_view {
namespace {

std::vector<std::uint8_t> solid(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4, v);
  for (std::size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

struct NativeViewFixture {
  kavlud::testing::RecordingEvents events;
  ViewerSessionTables sessions;
  NativeView native{events, sessions, PreparationMode::manual};
  std::shared_ptr<testing::FakePoster> poster = std::make_shared<testing::FakePoster>();
  int redraws = 0;

  NativeViewFixture() {
    native.set_poster(poster);
    native.set_redraw_action([this] { ++redraws; });
  }
  ~NativeViewFixture() { poster->run_all(); }
};

TEST(NativeFrame, OnlyTheActiveSessionReachesTheSlot) {
  NativeViewFixture f;
  f.sessions.set_active(std::string("a"));
  f.native.present_native_frame(2, 2, solid(2, 2, 9), std::string("b"), 0);
  EXPECT_FALSE(f.native.latest_frame());
  f.native.present_native_frame(2, 2, solid(2, 2, 9), std::string("a"), 0);
  EXPECT_TRUE(f.native.latest_frame());
  f.native.present_native_frame(0, 2, solid(2, 2, 9), std::nullopt, 0);  // dropped
  f.native.present_native_frame(3, 3, solid(3, 3, 7), std::nullopt, 0);  // no session: accepted
  EXPECT_EQ(f.native.latest_frame()->width, 3U);
  // Closed view: no wake for the preparation.
  EXPECT_FALSE(f.native.take_wake());
}

TEST(NativeFrame, BlacknessIsReportedOnTheSecondFrameThatShowsIt) {
  NativeViewFixture f;
  f.sessions.set_active(std::string("a"));
  f.native.set_open(true);
  f.native.reset_native_video_frame();
  for (int black : {1, 1, 0, 0}) f.native.present_native_frame(2, 2, solid(2, 2, 9), std::string("a"), static_cast<std::uint8_t>(black));
  const auto reports = f.events.named("native-frame-blackness");
  ASSERT_EQ(reports.size(), 2U);
  EXPECT_EQ(reports[0], (nlohmann::json{{"black", true}}));
  EXPECT_EQ(reports[1], (nlohmann::json{{"black", false}}));
  EXPECT_TRUE(f.native.take_wake());

  // Unknown until the view has painted since the reset.
  EXPECT_EQ(f.native.get_native_frame_black_state(std::string("a")), 2);
  f.native.note_native_frame_painted();
  EXPECT_EQ(f.native.get_native_frame_black_state(std::string("a")), 0);
  EXPECT_EQ(f.native.get_native_frame_black_state(std::string("b")), 2);
  EXPECT_EQ(f.native.get_native_frame_black_state(std::nullopt), 2);
  f.native.reset_native_video_frame();
  EXPECT_EQ(f.native.get_native_frame_black_state(std::string("a")), 2);
  EXPECT_FALSE(f.native.latest_frame());
}

TEST(NativeLayoutTest, DrawRectangleTable) {
  struct Case {
    const char* name;
    std::uint32_t w, h, W, H;
    NativeViewTransform t;
    NativeLayout want;
  };
  const Case cases[] = {
      {"fit 4K in 720p", 3840, 2160, 1280, 720, {}, {1280, 720, 0, 0, 1280, 720, 3840, 2160}},
      {"manual zoom 2 centre 0.25", 3840, 2160, 1280, 720, {2.0, 0.25, 0.5, ViewScaleMode::Manual},
       {1280, 720, 0, -360, 2560, 1440, 3840, 2160}},
      {"centre 0 clamps to 0.25", 3840, 2160, 1280, 720, {2.0, 0.0, 0.5, ViewScaleMode::Manual},
       {1280, 720, 0, -360, 2560, 1440, 3840, 2160}},
      {"native ignores the centre", 1920, 1080, 1280, 720, {1.0, 0.0, 1.0, ViewScaleMode::Native},
       {1280, 720, -320, -180, 1920, 1080, 1920, 1080}},
      {"fit letterbox", 1000, 1000, 1280, 720, {}, {1280, 720, 280, 0, 720, 720, 1000, 1000}},
      {"stretch", 10, 10, 300, 200, {1.0, 0.5, 0.5, ViewScaleMode::Stretch}, {300, 200, 0, 0, 300, 200, 10, 10}},
      {"empty viewport", 10, 10, 0, 200, {}, {0, 200, 0, 0, 0, 0, 10, 10}},
  };
  for (const auto& c : cases) EXPECT_EQ(layout_frame(c.w, c.h, c.W, c.H, c.t), c.want) << c.name;
}

TEST(NativeLayoutTest, RenderNearestAtOneToOneBilinearOtherwiseMissingBytesBlack) {
  // 2 x 1: red then blue.
  const std::vector<std::uint8_t> frame = {255, 0, 0, 255, 0, 0, 255, 255};
  std::vector<std::uint32_t> px(4 * 3, 0xDEADBEEF);
  auto layout = render_frame_to_widget(2, 1, frame, px, 4, 3, {1.0, 0.5, 0.5, ViewScaleMode::Native});
  EXPECT_EQ(layout, (NativeLayout{4, 3, 1, 1, 2, 1, 2, 1}));
  EXPECT_EQ(px[0], 0U);
  EXPECT_EQ(px[4 + 1], 0xFF0000U);
  EXPECT_EQ(px[4 + 2], 0x0000FFU);
  EXPECT_EQ(px[8 + 1], 0U);

  std::vector<std::uint32_t> wide(4);
  layout = render_frame_to_widget(2, 1, frame, wide, 4, 1, {1.0, 0.5, 0.5, ViewScaleMode::Stretch});
  EXPECT_EQ(wide[0], 0xFF0000U);
  EXPECT_EQ(wide[3], 0x0000FFU);
  // Between the two: sx = 1.5 * 2 / 4 - 0.5 = 0.25.
  EXPECT_EQ(wide[1], (191U << 16) | 64U);

  const std::vector<std::uint8_t> short_frame = {255, 255, 255, 255};
  std::vector<std::uint32_t> out(2);
  render_frame_to_widget(2, 1, short_frame, out, 2, 1, {});
  EXPECT_EQ(out[0], 0xFFFFFFU);
  EXPECT_EQ(out[1], 0U);
}

// The fixed-point scale of complete frames stays within one step of the
// single-precision blend that short frames still take (a frame missing only
// its last alpha byte goes that way with every colour byte present).
TEST(NativeLayoutTest, FixedPointScaleMatchesTheExactBlend) {
  std::mt19937 rng(11);
  struct Size {
    std::uint32_t w, h, W, H;
    ViewScaleMode mode;
  };
  for (const Size z : {Size{37, 23, 101, 67, ViewScaleMode::Fit}, Size{640, 360, 333, 181, ViewScaleMode::Stretch},
                       Size{19, 40, 64, 64, ViewScaleMode::Fit}, Size{200, 100, 150, 90, ViewScaleMode::Manual}}) {
    std::vector<std::uint8_t> frame(std::size_t{z.w} * z.h * 4);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> almost(frame.begin(), frame.end() - 1);
    std::vector<std::uint32_t> fixed(std::size_t{z.W} * z.H);
    std::vector<std::uint32_t> exact(fixed.size());
    const NativeViewTransform t{1.7, 0.3, 0.6, z.mode};
    EXPECT_EQ(render_frame_to_widget(z.w, z.h, frame, fixed, z.W, z.H, t),
              render_frame_to_widget(z.w, z.h, almost, exact, z.W, z.H, t));
    int worst = 0;
    for (std::size_t i = 0; i < fixed.size(); ++i) {
      for (int shift : {0, 8, 16}) {
        worst = std::max(worst, std::abs(static_cast<int>((fixed[i] >> shift) & 0xFF) -
                                         static_cast<int>((exact[i] >> shift) & 0xFF)));
      }
    }
    EXPECT_LE(worst, 1) << z.w << "x" << z.h << " in " << z.W << "x" << z.H;
  }
}

TEST(NativeTransform, ModesZoomsAndCentres) {
  NativeViewFixture f;
  struct Case {
    const char* mode;
    std::optional<double> zoom, cx, cy;
    NativeViewTransform want;
  };
  const Case cases[] = {
      {"fit", 1.5, {}, {}, {1.5, 0.5, 0.5, ViewScaleMode::Manual}},
      {"native", 3.0, {}, {}, {1.0, 0.5, 0.5, ViewScaleMode::Native}},
      {"zoom", {}, {}, {}, {1.0, 0.5, 0.5, ViewScaleMode::Manual}},
      {"manual", 10.0, 2.0, -1.0, {4.0, 1.0, 0.0, ViewScaleMode::Manual}},
      {"fit", 1.0, NAN, 0.3, {1.0, 0.5, 0.3, ViewScaleMode::Fit}},
      {"whatever", INFINITY, {}, {}, {1.0, 0.5, 0.5, ViewScaleMode::Fit}},
      {"stretch", 0.7, {}, {}, {1.0, 0.5, 0.5, ViewScaleMode::Stretch}},
  };
  for (const auto& c : cases) {
    f.native.apply_native_view_transform(c.mode, c.zoom, c.cx, c.cy);
    EXPECT_EQ(f.native.get_native_view_transform().first, c.want) << c.mode;
  }
  const auto changes = f.events.named("native-view-transform-changed");
  ASSERT_EQ(changes.size(), std::size(cases));
  EXPECT_EQ(changes[0], (nlohmann::json{{"mode", "manual"}, {"zoom", 1.5}, {"centerX", 0.5}, {"centerY", 0.5}}));

  // Only a change moves the generation; the event goes out either way.
  const auto generation = f.native.get_native_view_transform().second;
  f.native.apply_native_view_transform("stretch", {}, {}, {});
  EXPECT_EQ(f.native.get_native_view_transform().second, generation);
  EXPECT_EQ(f.events.count("native-view-transform-changed"), std::size(cases) + 1);
  // Many redraw requests between two main-loop turns: one redraw.
  EXPECT_EQ(f.poster->queued(), 1U);
  f.poster->run_all();
  EXPECT_EQ(f.redraws, 1);
}

TEST(NativePreparation, ImagesOfAnOldGenerationAreDiscarded) {
  NativeViewFixture f;
  f.native.set_open(true);
  f.native.present_native_frame(4, 2, solid(4, 2, 100), std::nullopt, 0);
  // No widget size yet: no preparation.
  EXPECT_FALSE(f.native.prepare_native_frame());
  f.native.set_widget_size(8, 4);
  EXPECT_TRUE(f.native.take_wake());
  ASSERT_TRUE(f.native.prepare_native_frame());
  const auto prepared = [&f] {
    std::optional<PreparedView> seen;
    std::vector<std::uint32_t> pixels;
    (void)f.native.paint_prepared([&](const PreparedView& view) {
      seen = view;
      pixels.assign(view.pixels, view.pixels + std::size_t{view.layout.viewport_width} * view.layout.viewport_height);
    });
    return std::pair{seen, pixels};
  };
  const auto before = prepared().first;
  ASSERT_TRUE(before);
  f.native.invalidate_native_frame();
  EXPECT_NE(prepared().first->generation, f.native.generation());  // the draw shows none of it

  ASSERT_TRUE(f.native.prepare_native_frame());
  const auto [image, pixels] = prepared();
  ASSERT_TRUE(image);
  EXPECT_EQ(image->generation, f.native.generation());
  EXPECT_GT(image->version, before->version);
  EXPECT_EQ(image->layout, (NativeLayout{8, 4, 0, 0, 8, 4, 4, 2}));
  EXPECT_EQ(pixels.size(), 32U);
  EXPECT_EQ(pixels[0], 0x646464U);

  // Layout publication: the first publish and a scale change give an event
  // payload, the same layout again does not; an empty rectangle publishes
  // but gives none and reads as null.
  EXPECT_TRUE(f.native.publish_layout(image->layout, 1.0));
  EXPECT_FALSE(f.native.publish_layout(image->layout, 1.0));
  EXPECT_TRUE(f.native.publish_layout(image->layout, 2.0));
  EXPECT_EQ((*f.native.get_native_video_layout())["scaleFactor"], 2.0);
  EXPECT_FALSE(f.native.publish_layout(NativeLayout{8, 4, 0, 0, 0, 0, 4, 2}, 1.0));
  EXPECT_FALSE(f.native.get_native_video_layout());
  f.native.invalidate_native_frame();
  EXPECT_FALSE(f.native.get_native_video_layout());
}

// The prepared image as the draw handler sees it.
std::vector<std::uint32_t> prepared_pixels(NativeView& native) {
  std::vector<std::uint32_t> pixels;
  (void)native.paint_prepared([&](const PreparedView& view) {
    pixels.assign(view.pixels, view.pixels + std::size_t{view.layout.viewport_width} * view.layout.viewport_height);
  });
  return pixels;
}

std::vector<std::uint32_t> whole_render(const NativeFrame& frame, std::uint32_t W, std::uint32_t H,
                                        const NativeViewTransform& t) {
  std::vector<std::uint32_t> pixels(std::size_t{W} * H);
  (void)render_frame_to_widget(frame.width, frame.height, frame.rgba, pixels, W, H, t);
  return pixels;
}

// `base` with `rects` filled with fresh noise, named `serial`.
std::shared_ptr<const NativeFrame> changed_frame(const NativeFrame& base, const std::vector<PictureRect>& rects,
                                                 std::uint64_t serial, std::mt19937& rng) {
  auto next = std::make_shared<NativeFrame>(base);
  next->serial = serial;
  for (const PictureRect& r : rects) {
    for (std::uint32_t y = r.y; y < r.y + r.height; ++y) {
      for (std::uint32_t x = r.x; x < r.x + r.width; ++x) {
        std::uint8_t* p = next->rgba.data() + (std::size_t{y} * base.width + x) * 4;
        for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(rng());
      }
    }
  }
  return next;
}

// Changed rectangles redraw only the view areas they reach, and the kept
// image ends up exactly as a whole render of the new picture: at 1:1, scaled
// down and up, zoomed, stretched and overflowing, across a resize, and when
// the rectangles follow some other picture than the one in the slot.
TEST(NativePreparation, ChangedRectanglesRedrawTheirAreaAndMatchAWholeRender) {
  struct Case {
    const char* name;
    std::uint32_t w, h, W, H;
    const char* mode;
    std::optional<double> zoom, cx, cy;
  };
  const Case cases[] = {
      {"1:1", 64, 48, 64, 48, "native", {}, {}, {}},
      {"1:1 with borders", 40, 30, 64, 48, "native", {}, {}, {}},
      {"fitted down", 160, 90, 64, 48, "fit", {}, {}, {}},
      {"fitted up", 32, 18, 100, 77, "fit", {}, {}, {}},
      {"zoomed off centre", 64, 48, 50, 40, "zoom", 2.5, 0.8, 0.2},
      {"stretched", 50, 30, 80, 70, "stretch", {}, {}, {}},
      {"1:1 overflowing", 120, 80, 64, 48, "native", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativeViewFixture f;
    std::mt19937 rng(3);
    f.native.set_open(true);
    f.native.apply_native_view_transform(c.mode, c.zoom, c.cx, c.cy);
    const NativeViewTransform t = f.native.get_native_view_transform().first;
    f.native.set_widget_size(c.W, c.H);
    NativeFrame blank{std::vector<std::uint8_t>(std::size_t{c.w} * c.h * 4, 255), c.w, c.h, 0};
    auto first = changed_frame(blank, {{0, 0, c.w, c.h}}, 1, rng);
    f.native.present_native_picture(first, {}, 0, std::nullopt, 0);
    ASSERT_TRUE(f.native.prepare_native_frame());
    EXPECT_EQ(prepared_pixels(f.native), whole_render(*first, c.W, c.H, t));
    EXPECT_FALSE(f.native.take_prepared_damage());  // all of it

    // Corners and the middle change.
    const std::vector<PictureRect> rects = {{0, 0, 5, 4}, {c.w - 3, c.h - 2, 3, 2}, {c.w / 2, c.h / 3, 7, 5}};
    auto second = changed_frame(*first, rects, 2, rng);
    f.native.present_native_picture(second, rects, 1, std::nullopt, 0);
    ASSERT_TRUE(f.native.prepare_native_frame());
    const auto want = whole_render(*second, c.W, c.H, t);
    EXPECT_EQ(prepared_pixels(f.native), want);
    const auto damage = f.native.take_prepared_damage();
    ASSERT_TRUE(damage);
    const auto old = whole_render(*first, c.W, c.H, t);
    std::uint64_t area = 0;
    for (const PictureRect& r : *damage) {
      EXPECT_LE(r.x + r.width, c.W);
      EXPECT_LE(r.y + r.height, c.H);
      area += std::uint64_t{r.width} * r.height;
    }
    EXPECT_LT(area, std::uint64_t{c.W} * c.H / 2);
    for (std::uint32_t y = 0; y < c.H; ++y) {
      for (std::uint32_t x = 0; x < c.W; ++x) {
        if (old[std::size_t{y} * c.W + x] == want[std::size_t{y} * c.W + x]) continue;
        const bool covered = std::any_of(damage->begin(), damage->end(), [&](const PictureRect& r) {
          return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
        });
        ASSERT_TRUE(covered) << "a changed pixel outside the damage at " << x << "," << y;
      }
    }

    // A resize draws all of it again, and changes go on from there.
    const std::uint32_t W = c.W + 13;
    const std::uint32_t H = c.H - 7;
    f.native.set_widget_size(W, H);
    ASSERT_TRUE(f.native.prepare_native_frame());
    EXPECT_EQ(prepared_pixels(f.native), whole_render(*second, W, H, t));
    EXPECT_FALSE(f.native.take_prepared_damage());
    const std::vector<PictureRect> more = {{1, 1, 9, 3}, {c.w - 9, 0, 9, 9}};
    auto third = changed_frame(*second, more, 3, rng);
    f.native.present_native_picture(third, more, 2, std::nullopt, 0);
    ASSERT_TRUE(f.native.prepare_native_frame());
    EXPECT_EQ(prepared_pixels(f.native), whole_render(*third, W, H, t));

    // Rectangles that follow a picture the slot does not hold say nothing.
    auto fourth = changed_frame(*third, {{0, c.h / 2, c.w, 2}}, 4, rng);
    const std::vector<PictureRect> elsewhere = {{0, 0, 2, 2}};
    f.native.present_native_picture(fourth, elsewhere, 99, std::nullopt, 0);
    ASSERT_TRUE(f.native.prepare_native_frame());
    EXPECT_EQ(prepared_pixels(f.native), whole_render(*fourth, W, H, t));
    EXPECT_FALSE(f.native.take_prepared_damage());
  }
}

TEST(NativePreparation, RedrawIsRetriedAfterAFailedPost) {
  NativeViewFixture f;
  f.poster->refuse = true;
  f.native.post_redraw();
  EXPECT_EQ(f.poster->queued(), 0U);
  f.poster->refuse = false;
  f.native.post_redraw();
  EXPECT_EQ(f.poster->queued(), 1U);
}

TEST(NativePreparation, ARedrawQueuedWhenTheViewGoesRunsAsNothing) {
  kavlud::testing::RecordingEvents events;
  ViewerSessionTables sessions;
  auto poster = std::make_shared<testing::FakePoster>();
  int redraws = 0;
  {
    NativeView native{events, sessions, PreparationMode::manual};
    native.set_poster(poster);
    native.set_redraw_action([&] { ++redraws; });
    native.post_redraw();
    ASSERT_EQ(poster->queued(), 1U);
  }
  // The main loop gets to the job only after the view is gone.
  EXPECT_EQ(poster->run_all(), 1U);
  EXPECT_EQ(redraws, 0);
}

class Screenshots : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("kavlud-shots-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    f_.native.set_screenshot_target({[this] { return std::optional<std::string>(dir_.string()); },
                                     [] { return std::string("20261215-101500"); }});
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  NativeViewFixture f_;
};

TEST_F(Screenshots, PngFilesAreCreatedNeverReplaced) {
  EXPECT_EQ(f_.native.capture_native_frame_png().error(), "No frame received yet");
  EXPECT_EQ(f_.native.capture_native_frame_jpeg().error(), "No frame received yet");
  f_.native.present_native_frame(6, 4, solid(6, 4, 50), std::nullopt, 0);
  const auto first = f_.native.capture_native_frame_png();
  const auto second = f_.native.capture_native_frame_png();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, (dir_ / "kavlud-20261215-101500.png").string());
  EXPECT_EQ(*second, (dir_ / "kavlud-20261215-101500-2.png").string());
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(first->c_str(), &error);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(loaded), 6);
  g_object_unref(loaded);

  const std::vector<std::uint8_t> seven = {0x89, 'P', 'N', 'G', 13, 10, 26};
  EXPECT_EQ(f_.native.write_screenshot_png(seven).error(), "Expected PNG");
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0};
  EXPECT_EQ(save_screenshot_file(std::nullopt, "t", png).error(), "Could not locate the Downloads folder");
  EXPECT_EQ(save_screenshot_file((dir_ / "missing").string(), "t", png).error(),
            "Could not save the file: No such file or directory");
}

TEST_F(Screenshots, JpegThumbnailsAreAtMost160Wide) {
  struct Case {
    std::uint32_t w, h;
    int want_w, want_h;
  };
  for (const Case c : {Case{1920, 1080, 160, 90}, Case{100, 50, 100, 50}, Case{90, 1000, 14, 160}}) {
    f_.native.present_native_frame(c.w, c.h, solid(c.w, c.h, 200), std::nullopt, 0);
    const auto jpeg = f_.native.capture_native_frame_jpeg();
    ASSERT_TRUE(jpeg) << jpeg.error();
    ASSERT_GE(jpeg->size(), 2U);
    EXPECT_EQ((*jpeg)[0], 0xFF);
    EXPECT_EQ((*jpeg)[1], 0xD8);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, jpeg->data(), jpeg->size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), c.want_w);
    EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), c.want_h);
    g_object_unref(loader);
  }
}

}  // namespace
}  // namespace kavlud::remote_view
