// Injection into a real X server (Xvfb) through libxdo, watched by a small X
// client that records the key and button events its window gets.

#include "input/injector.hpp"
#include "input/x11_injection.hpp"

#include "x11_capture/tests/xvfb_server.hpp"

#include <xcb/xcb.h>

#include <poll.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kavlud::input {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using x11_capture::testing::XvfbServer;

class EventRecorder {
 public:
  explicit EventRecorder(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    window_ = xcb_generate_id(c_);
    const std::uint32_t events[] = {XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                                    XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_EVENT_MASK, events);
    xcb_map_window(c_, window_);
    sync();
    xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
    sync();
  }
  ~EventRecorder() { xcb_disconnect(c_); }
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  // The events that arrive within a moment, as "key 38 down", "button 1 up".
  std::vector<std::string> take(std::size_t at_least) {
    std::vector<std::string> events;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(xcb_poll_for_event(c_), &std::free);
      if (!event) {
        if (events.size() >= at_least) {
          pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
          if (::poll(&fd, 1, 50) == 0) break;  // quiet: nothing more is coming
        } else {
          std::this_thread::sleep_for(2ms);
        }
        continue;
      }
      const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event.get());
      switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS: events.push_back(fmt::format("key {} down", e->detail)); break;
        case XCB_KEY_RELEASE: events.push_back(fmt::format("key {} up", e->detail)); break;
        case XCB_BUTTON_PRESS: events.push_back(fmt::format("button {} down", e->detail)); break;
        case XCB_BUTTON_RELEASE: events.push_back(fmt::format("button {} up", e->detail)); break;
        default: break;
      }
    }
    return events;
  }

  // The pointer once it is at `expected`, or where it is after a while: the
  // injection goes over another connection, so it may land a moment later.
  ScreenPoint pointer_at(ScreenPoint expected) {
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    ScreenPoint now = pointer();
    while (!(now == expected) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      now = pointer();
    }
    return now;
  }

  ScreenPoint pointer() {
    std::unique_ptr<xcb_query_pointer_reply_t, decltype(&std::free)> reply(
        xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr), &std::free);
    return {reply->root_x, reply->root_y};
  }

  // Whether any key is down as the server sees it.
  bool any_key_down() {
    std::unique_ptr<xcb_query_keymap_reply_t, decltype(&std::free)> reply(
        xcb_query_keymap_reply(c_, xcb_query_keymap(c_), nullptr), &std::free);
    for (const std::uint8_t bits : reply->keys) {
      if (bits != 0) return true;
    }
    return false;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
};

class X11InjectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = XvfbServer::start(800, 600);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    recorder_ = std::make_unique<EventRecorder>(server_->display_name());
    area_.set({400, 300, 200, 100});
    const std::string display = server_->display_name();
    injector_ = std::make_unique<InputInjector>(InputBackends{
        .is_wayland = [] { return false; },
        .open_x11 = [display] { return open_xdo_injection(display); },
        .portal = nullptr,
        .capture_area = &area_});
  }
  void inject(const char* event) { ASSERT_EQ(injector_->dispatch_input_event(event, &session_), true) << event; }

  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<EventRecorder> recorder_;
  CaptureAreaStore area_;
  std::unique_ptr<InputInjector> injector_;
  std::shared_ptr<std::atomic<bool>> control_ = std::make_shared<std::atomic<bool>>(true);
  InputSession session_{control_};
};

TEST_F(X11InjectionTest, MovesClicksScrollsAndTypes) {
  inject(R"({"type":"mousemove","x":0.5,"y":0.5})");
  EXPECT_EQ(recorder_->pointer_at({400, 250}), (ScreenPoint{400, 250}));  // 200 + round(0.5 * 399), 100 + round(0.5 * 299)
  inject(R"({"type":"mousedown","x":1.0,"y":1.0,"button":0})");
  EXPECT_EQ(recorder_->pointer_at({599, 399}), (ScreenPoint{599, 399}));
  inject(R"({"type":"mouseup","x":1.0,"y":1.0,"button":0})");
  inject(R"({"type":"mousedown","x":0.25,"y":0.25,"button":2})");
  inject(R"({"type":"mouseup","x":0.25,"y":0.25,"button":2})");
  inject(R"({"type":"wheel","delta_y":120})");
  inject(R"({"type":"wheel","delta_y":-240})");
  EXPECT_THAT(recorder_->take(10), ElementsAre("button 1 down", "button 1 up", "button 3 down", "button 3 up",
                                               "button 5 down", "button 5 up", "button 4 down", "button 4 up",
                                               "button 4 down", "button 4 up"));

  // Typed: "h" and "i" by their characters, Enter as a key.
  inject(R"({"type":"keydown","code":"KeyH","key":"h"})");
  inject(R"({"type":"keyup","code":"KeyH","key":"h"})");
  inject(R"({"type":"keydown","code":"KeyI","key":"i"})");
  inject(R"({"type":"keyup","code":"KeyI","key":"i"})");
  inject(R"({"type":"keydown","code":"Enter","key":"Enter"})");
  inject(R"({"type":"keyup","code":"Enter","key":"Enter"})");
  EXPECT_THAT(recorder_->take(6),
              ElementsAre("key 43 down", "key 43 up", "key 31 down", "key 31 up", "key 36 down", "key 36 up"));
  EXPECT_FALSE(recorder_->any_key_down());
}

TEST_F(X11InjectionTest, AKeyHeldWhenTheLinkDropsIsReleased) {
  inject(R"({"type":"keydown","code":"ControlLeft","key":"Control"})");
  inject(R"({"type":"keydown","code":"KeyC","key":"c"})");
  inject(R"({"type":"mousedown","x":0.5,"y":0.5,"button":1})");
  EXPECT_THAT(recorder_->take(3), ElementsAre("key 37 down", "key 54 down", "button 2 down"));
  EXPECT_TRUE(recorder_->any_key_down());
  // The session ends: teardown lets go of everything.
  injector_->release_all_inputs(&session_, false);
  const std::vector<std::string> released = recorder_->take(3);
  EXPECT_THAT(released, ::testing::IsSupersetOf({"key 54 up", "key 37 up", "button 2 up"}));
  EXPECT_FALSE(recorder_->any_key_down());
  EXPECT_EQ(injector_->dispatch_input_event(R"({"type":"keydown","code":"KeyC","key":"c"})", &session_), false);
}

}  // namespace
}  // namespace kavlud::input
