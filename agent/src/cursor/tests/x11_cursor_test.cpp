#include "cursor/cursor_update.hpp"
#include "cursor/x11_cursor.hpp"

#include "transport/bridge_queue.hpp"
#include "transport/frame.hpp"
#include "x11_capture/tests/xvfb_server.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

namespace kavlud::cursor {
namespace {

using x11_capture::testing::XvfbServer;

// A client that covers the screen with a window whose cursor it names, and
// moves the pointer.
class CursorClient {
 public:
  explicit CursorClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~CursorClient() { xcb_disconnect(c_); }
  CursorClient(const CursorClient&) = delete;
  CursorClient& operator=(const CursorClient&) = delete;

  void show_named_cursor(const char* name) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    const xcb_font_t font = xcb_generate_id(c_);
    xcb_open_font(c_, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_create_glyph_cursor(c_, cursor, font, font, 58, 59, 0, 0, 0, 0xffff, 0xffff, 0xffff);
    free(xcb_xfixes_query_version_reply(c_, xcb_xfixes_query_version(c_, 4, 0), nullptr));
    xcb_xfixes_set_cursor_name(c_, cursor, static_cast<std::uint16_t>(std::string_view(name).size()), name);
    const xcb_window_t window = xcb_generate_id(c_);
    const std::uint32_t values[] = {cursor};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_CURSOR, values);
    xcb_map_window(c_, window);
    sync();
  }

  void warp(std::int16_t x, std::int16_t y) {
    xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync();
  }

 private:
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

class X11CursorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = XvfbServer::start(800, 600);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    client_ = std::make_unique<CursorClient>(server_->display_name());
    client_->show_named_cursor("hand2");
  }
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<CursorClient> client_;
};

TEST_F(X11CursorTest, ReportsPositionVisibilityAndTheCssNameOfTheShownCursor) {
  X11CursorPoller poller(server_->display_name());
  const input::CaptureArea area{400, 300, 100, 50};
  struct Case {
    std::int16_t x, y;
    double fx, fy;
    bool visible;
  };
  const Case cases[] = {
      {300, 200, 0.5, 0.5, true},  {500, 350, 1.0, 1.0, true},  // the far edges count
      {501, 350, 1.0, 1.0, false}, {50, 20, 0.0, 0.0, false},  {100, 50, 0.0, 0.0, true},
  };
  for (const Case& c : cases) {
    client_->warp(c.x, c.y);
    auto update = poller.poll(area);
    ASSERT_TRUE(update) << c.x << "," << c.y;
    EXPECT_EQ(update->kind, "pointer");
    EXPECT_DOUBLE_EQ(update->x, c.fx) << c.x;
    EXPECT_DOUBLE_EQ(update->y, c.fy) << c.y;
    EXPECT_EQ(update->visible, c.visible) << c.x << "," << c.y;
  }
  EXPECT_FALSE(poller.poll(input::CaptureArea{}));
  X11CursorPoller wayland(server_->display_name(), [] { return true; });
  EXPECT_EQ(wayland.poll(area), (host_session::CursorUpdate{0, 0, "none", false}));
  X11CursorPoller nowhere(":31999");
  EXPECT_FALSE(nowhere.poll(area));
}

TEST_F(X11CursorTest, TheHostsCursorPollDeliversTheNameToTheViewer) {
  X11CursorPoller poller(server_->display_name());
  input::CaptureAreaStore store;
  store.set({800, 600, 0, 0});
  client_->warp(200, 150);
  auto [sender, receiver] = transport::make_bridge_queue();
  transport::RelayHandle slot = transport::make_relay_handle();
  slot->sender = sender;
  auto [session_stop, session_rx] = make_stop_signal();
  auto [thread_stop, thread_rx] = make_stop_signal();
  host_session::CursorPollInputs inputs{slot, make_host_cursor_source(poller, store), nullptr, host_session::CursorPollLimits{}};
  std::thread poll([&, rx = session_rx, own = thread_rx]() mutable { host_session::run_cursor_poll(inputs, rx, own); });
  std::optional<transport::RelayFrameBytes> frame;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!frame && std::chrono::steady_clock::now() < deadline) {
    auto got = receiver.receive_blocking_for(std::chrono::milliseconds(50));
    if (got) frame = std::move(*got);
  }
  session_stop.set(true);
  poll.join();
  ASSERT_TRUE(frame);
  ASSERT_EQ((*frame)[0], transport::FRAME_CURSOR);
  const std::span<const std::uint8_t> payload(frame->data() + 5, frame->size() - 5);
  auto event = take_cursor_update(payload);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dump(), R"({"kind":"pointer","visible":true,"x":0.25,"y":0.25})");
}

}  // namespace
}  // namespace kavlud::cursor
