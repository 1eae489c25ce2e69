// The native video view, the remote-view window and the toasts in real GTK
// windows on a private Xvfb: what the view paints is read back from the
// screen.

#include "remote_view/gtk_video_view.hpp"
#include "remote_view/presentation.hpp"
#include "remote_view/remote_window.hpp"
#include "remote_view/toast.hpp"
#include "remote_view/video_decoder.hpp"

#include "common/runtime.hpp"
#include "common/tests/recording_events.hpp"
#include "decoder_fixtures.hpp"
#include "gtk_test_windows.hpp"
#include "xvfb_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace kavlud::remote_view {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<x11_capture::testing::XvfbServer> g_xvfb;

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto server = x11_capture::testing::XvfbServer::start(1600, 1000);
    ASSERT_TRUE(server) << server.error();
    g_xvfb = std::move(*server);
    ::setenv("DISPLAY", g_xvfb->display_name().c_str(), 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
};
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// Runs the main loop until `condition` holds or the limit passes.
template <class F>
bool pump_until(F condition, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
}

// The colour on screen at root coordinates (x, y).
std::array<int, 3> screen_pixel(int x, int y) {
  gdk_display_sync(gdk_display_get_default());
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, 1, 1);
  if (pixbuf == nullptr) return {-1, -1, -1};
  const guchar* p = gdk_pixbuf_read_pixels(pixbuf);
  std::array<int, 3> rgb{p[0], p[1], p[2]};
  g_object_unref(pixbuf);
  return rgb;
}

bool near(std::array<int, 3> got, testing::Colour want, int tolerance = 14) {
  return std::abs(got[0] - want.r) <= tolerance && std::abs(got[1] - want.g) <= tolerance &&
         std::abs(got[2] - want.b) <= tolerance;
}

constexpr testing::Colour kRed{220, 30, 30};
constexpr testing::Colour kBlue{20, 40, 210};
constexpr testing::Colour kGreen{30, 200, 40};

struct GuiFixture {
  GuiFixture() {
    native.set_poster(poster);
    presentation.set_reattach_hook([this](const ViewHandle&) { window.schedule_native_view_reattach(); });
    windows.on_destroyed = [this](const std::string& label) {
      if (label == kRemoteViewWindow) window.emit_remote_view_closed();
    };
  }
  // Work the window state still has under way (its announcements run on
  // after an open) ends here, and what it posted to the main loop runs
  // while the state is there; the windows go after the state, so their
  // destruction must not reach it.
  ~GuiFixture() {
    runtime.stop();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    windows.on_destroyed = nullptr;
  }
  GuiFixture(const GuiFixture&) = delete;
  GuiFixture& operator=(const GuiFixture&) = delete;

  // Runs an async step on the runtime while this thread runs the main loop.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::promise<T> done;
    auto result = done.get_future();
    spawn(runtime.executor(), "test",
          [](boost::asio::awaitable<T> t, std::promise<T> p) -> boost::asio::awaitable<void> {
            p.set_value(co_await std::move(t));
          }(std::move(task), std::move(done)));
    EXPECT_TRUE(pump_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
    return result.get();
  }

  // Decodes a two-colour frame from the host's encoder and presents it.
  void present(const std::string& session, std::uint32_t id, testing::Colour left, testing::Colour right) {
    auto packet = testing::batch(id, 128, 64, {testing::solid_tile(0, 0, 64, 64, left),
                                              testing::solid_tile(64, 0, 64, 64, right)});
    auto frame = decode_video_packet(decoder, packet);
    ASSERT_TRUE(frame);
    presentation.present_viewer_frame(handle, frame->width, frame->height, std::move(frame->rgba), session);
  }

  // Decodes tiles as the session's decoder does and presents the shared
  // picture with what changed.
  void present_update(const std::string& session, std::uint32_t id, std::vector<core::TileRect> tiles) {
    auto update = decode_video_update(decoder, testing::batch(id, 128, 64, std::move(tiles)));
    ASSERT_TRUE(update);
    presentation.present_viewer_picture(handle, std::move(*update), session);
  }

  bool visible() { return windows.exists(kRemoteViewWindow) && *windows.is_visible(kRemoteViewWindow); }

  // Screen point at fraction (fx, fy) of the drawn frame.
  std::pair<int, int> frame_point(double fx, double fy) {
    const auto layout = native.get_native_video_layout();
    if (!layout) return {-1, -1};
    const int x = (*layout)["drawX"].get<int>() + static_cast<int>((*layout)["drawW"].get<int>() * fx);
    const int y = video.inset() + (*layout)["drawY"].get<int>() + static_cast<int>((*layout)["drawH"].get<int>() * fy);
    int ox = 0;
    int oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(video.widget()), &ox, &oy);
    return {ox + x, oy + y};
  }

  kavlud::testing::RecordingEvents events;
  ViewerSessionTables sessions;
  NativeView native{events, sessions};
  std::shared_ptr<GlibMainPoster> poster = std::make_shared<GlibMainPoster>();
  testing::GtkTestWindows windows;
  GtkVideoView video{native, windows};
  ViewerPresentation presentation{events, native, sessions};
  VideoDecoderState decoder;
  ViewHandle handle = std::make_shared<int>(7);
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  RemoteViewWindow window{events,
                          native,
                          windows,
                          poster,
                          runtime.executor(),
                          [this] { return video.attach(); },
                          [](std::string_view text) { return std::string(text); },
                          [] {
                            RemoteViewTimings t;
                            t.present_later = 60'000ms;
                            return t;
                          }()};
};

TEST(NativeVideoViewGui, PaintsDecodedFramesReusesTheWindowAndWithdraws) {
  GuiFixture f;
  f.presentation.register_viewer_presentation("s1", false);
  f.presentation.set_active_viewer_session_id(std::string("s1"));
  ASSERT_TRUE(f.run(f.window.open_remote_view_window({.session_id = "s1"})));
  EXPECT_TRUE(f.native.is_open());
  EXPECT_FALSE(f.visible());  // prepared, hidden until presented

  f.window.present_remote_view_window_impl();
  ASSERT_TRUE(pump_until([&] { return f.visible() && f.events.count("remote-view-presented") == 1; }));
  f.present("s1", 1, kRed, kBlue);
  ASSERT_TRUE(pump_until([&] { return f.native.last_paint_ms() != 0 && f.native.get_native_video_layout(); }));
  EXPECT_GE(f.events.count("relay-native-frame"), 1U);
  const auto layout = *f.native.get_native_video_layout();
  EXPECT_EQ(layout["frameWidth"], 128);
  EXPECT_EQ(layout["viewportWidth"], 1280);
  EXPECT_EQ(layout["viewportHeight"], 800 - 39);
  EXPECT_EQ(layout["drawW"], 1280);  // fit: ten times the frame
  const auto [rx, ry] = f.frame_point(0.25, 0.5);
  const auto [bx, by] = f.frame_point(0.75, 0.5);
  ASSERT_TRUE(pump_until([&] { return near(screen_pixel(rx, ry), kRed); }, 2000ms))
      << screen_pixel(rx, ry)[0] << "," << screen_pixel(rx, ry)[1] << "," << screen_pixel(rx, ry)[2];
  EXPECT_TRUE(near(screen_pixel(bx, by), kBlue));
  // Above the inset the view paints nothing of the frame.
  EXPECT_FALSE(near(screen_pixel(rx, 10), kRed));

  // A second session reuses the visible window and is painted at once.
  f.presentation.register_viewer_presentation("s2", false);
  f.presentation.set_active_viewer_session_id(std::string("s2"));
  ASSERT_TRUE(f.run(f.window.open_remote_view_window({.title = "Second", .session_id = "s2"})));
  EXPECT_EQ(f.windows.creations, 1);
  EXPECT_TRUE(f.visible());
  f.present("s1", 2, kBlue, kBlue);  // not the active session: never shown
  f.present("s2", 3, kGreen, kGreen);
  EXPECT_TRUE(pump_until([&] { return near(screen_pixel(rx, ry), kGreen); }, 3000ms));

  // Withdraw: hidden, with the hide acknowledged on the main thread.
  ASSERT_TRUE(f.run(f.window.withdraw_remote_view_window()));
  EXPECT_FALSE(f.visible());
  EXPECT_TRUE(f.windows.exists(kRemoteViewWindow));
  EXPECT_FALSE(f.native.is_shown());
  EXPECT_FALSE(f.native.latest_frame());
  EXPECT_FALSE(f.window.transition());
  EXPECT_EQ(f.events.count("remote-view-closed"), 0U);
}

// Tile updates repaint their place and keep every other pixel on screen,
// fitted (scaled ten times) and at 1:1, and again after the window is
// resized.
TEST(NativeVideoViewGui, TileUpdatesRepaintTheirPlaceFittedAtOneToOneAndAfterAResize) {
  GuiFixture f;
  f.presentation.register_viewer_presentation("s1", false);
  f.presentation.set_active_viewer_session_id(std::string("s1"));
  ASSERT_TRUE(f.run(f.window.open_remote_view_window({.session_id = "s1"})));
  f.window.present_remote_view_window_impl();
  ASSERT_TRUE(pump_until([&] { return f.visible(); }));
  constexpr testing::Colour kYellow{230, 220, 20};
  // Every place of the 128 x 64 frame the step checks, as fractions of it.
  struct Spot {
    double fx, fy;
    testing::Colour colour;
  };
  const auto shows = [&f](const std::vector<Spot>& spots) {
    return pump_until(
        [&] {
          return std::all_of(spots.begin(), spots.end(), [&](const Spot& s) {
            const auto [x, y] = f.frame_point(s.fx, s.fy);
            return near(screen_pixel(x, y), s.colour);
          });
        },
        3000ms);
  };
  std::uint32_t id = 1;
  for (const char* mode : {"fit", "native"}) {
    SCOPED_TRACE(mode);
    f.native.apply_native_view_transform(mode, std::nullopt, std::nullopt, std::nullopt);
    f.present_update("s1", id++, {testing::solid_tile(0, 0, 64, 64, kRed), testing::solid_tile(64, 0, 64, 64, kBlue)});
    ASSERT_TRUE(pump_until([&] {
      const auto layout = f.native.get_native_video_layout();
      return layout && (*layout)["drawW"] == (std::string(mode) == "fit" ? 1280 : 128);
    }));
    ASSERT_TRUE(shows({{0.25, 0.5, kRed}, {0.75, 0.5, kBlue}}));
    f.present_update("s1", id++, {testing::solid_tile(64, 0, 32, 32, kGreen)});
    EXPECT_TRUE(shows({{0.625, 0.25, kGreen}, {0.875, 0.25, kBlue}, {0.625, 0.75, kBlue}, {0.875, 0.75, kBlue},
                       {0.25, 0.5, kRed}, {0.05, 0.1, kRed}}));
  }

  // Resized: all of it drawn again at the new size, and updates go on.
  GtkWindow* window = *f.windows.remote_view_window();
  gtk_window_resize(window, 900, 600);
  ASSERT_TRUE(pump_until([&] {
    const auto layout = f.native.get_native_video_layout();
    return layout && (*layout)["viewportWidth"] == 900;
  }));
  EXPECT_TRUE(shows({{0.25, 0.5, kRed}, {0.625, 0.25, kGreen}, {0.875, 0.75, kBlue}}));
  f.present_update("s1", id++, {testing::solid_tile(0, 32, 32, 32, kYellow)});
  EXPECT_TRUE(shows({{0.125, 0.75, kYellow}, {0.125, 0.25, kRed}, {0.375, 0.75, kRed}, {0.625, 0.25, kGreen},
                     {0.875, 0.75, kBlue}}));
}

TEST(RemoteToastGui, AToastAppearsOverTheWindowAndGoes) {
  GuiFixture f;
  RemoteToast toast([&]() -> GtkWindow* { return f.windows.remote_view_window().value_or(nullptr); },
                    ToastTimings{50ms, 400ms});
  // No window: no toast.
  ASSERT_TRUE(set_remote_toast(*f.poster, toast, std::string("nobody sees this"), false));
  pump_until([] { return false; }, 60ms);
  EXPECT_EQ(toast.current(), nullptr);

  ASSERT_TRUE(f.run(f.window.open_remote_view_window({.session_id = "s1"})));
  ASSERT_TRUE(set_remote_toast(*f.poster, toast, std::string("hidden window"), false));
  pump_until([] { return false; }, 60ms);
  EXPECT_EQ(toast.current(), nullptr);

  f.window.present_remote_view_window_impl();
  ASSERT_TRUE(pump_until([&] { return f.visible(); }));
  ASSERT_TRUE(set_remote_toast(*f.poster, toast, std::string("Copied <b>1</b> file"), false));
  ASSERT_TRUE(pump_until([&] { return toast.current() != nullptr && gtk_widget_get_visible(toast.current()); }));
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(toast.current()));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Copied <b>1</b> file");  // plain text
  EXPECT_STREQ(gtk_widget_get_name(toast.current()), "kavlud-toast");
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(toast.current()), &x, &y);
  GtkRequisition size{};
  gtk_widget_get_preferred_size(toast.current(), nullptr, &size);
  EXPECT_EQ((ToastPlace{x, y}), toast_position(0, 0, 1280, 800, size.width, size.height, false));

  // A second toast replaces the first at once.
  GtkWidget* first = toast.current();
  g_object_ref(first);
  ASSERT_TRUE(set_remote_toast(*f.poster, toast, std::string("Screen hint"), true));
  ASSERT_TRUE(pump_until([&] { return toast.current() != nullptr && toast.current() != first; }));
  EXPECT_FALSE(gtk_widget_get_visible(first));
  g_object_unref(first);
  gtk_window_get_position(GTK_WINDOW(toast.current()), &x, &y);
  EXPECT_EQ(y, 18);

  // It goes by itself when its time is up.
  EXPECT_TRUE(pump_until([&] { return toast.current() == nullptr; }, 2000ms));
  // Hiding the window removes a toast within a tick.
  ASSERT_TRUE(set_remote_toast(*f.poster, toast, std::string("again"), false));
  ASSERT_TRUE(pump_until([&] { return toast.current() != nullptr; }));
  ASSERT_TRUE(f.windows.hide(kRemoteViewWindow));
  EXPECT_TRUE(pump_until([&] { return toast.current() == nullptr; }, 300ms));
}

TEST(ToastPlacement, CentredAndClampedToTheWindow) {
  EXPECT_EQ(toast_position(100, 50, 800, 600, 200, 40, false), (ToastPlace{400, 594}));
  EXPECT_EQ(toast_position(100, 50, 800, 600, 200, 40, true), (ToastPlace{400, 68}));
  EXPECT_EQ(toast_position(100, 50, 150, 30, 200, 40, false), (ToastPlace{100, 50}));
  EXPECT_EQ(toast_position(0, 0, 201, 100, 200, 40, false), (ToastPlace{0, 44}));
}

}  // namespace
}  // namespace kavlud::remote_view
