#include "remote_view/remote_window.hpp"

#include "common/runtime.hpp"
#include "common/tests/recording_events.hpp"
#include "fake_window_ops.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kavlud::remote_view {
namespace {

using namespace std::chrono_literals;

RemoteViewTimings fast_timings() {
  RemoteViewTimings t;
  t.close_poll = 1ms;
  t.chrome_settle = 1ms;
  t.present_later = 60'000ms;  // the fallback only where a test asks for it
  t.announce_step = 1ms;
  t.cover_pause = 1ms;
  t.blank_step = 1ms;
  t.hide_retry = 1ms;
  t.attach_limit = 1000ms;
  t.second_withdraw = 5ms;
  return t;
}

template <class F>
bool eventually(F condition) {
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return condition();
}

struct WindowFixture {
  explicit WindowFixture(RemoteViewTimings timings = fast_timings())
      : window(events, native, ops, poster, runtime.executor(), [this] { return attach(); },
               [](std::string_view text) { return text == "Remote desktop" ? "Entfernter Desktop" : std::string(text); },
               timings) {}

  std::expected<void, std::string> attach() {
    ++attaches;
    if (attach_fails) return std::unexpected("attach failed");
    native.set_open(true);
    native.set_shown(false);
    return {};
  }
  std::expected<void, std::string> open(RemoteViewOpenRequest request) {
    return runtime.block_on(window.open_remote_view_window(std::move(request)));
  }
  std::expected<void, std::string> withdraw() { return runtime.block_on(window.withdraw_remote_view_window()); }
  testing::FakeWindowOps::Window& remote() { return ops.at(kRemoteViewWindow); }
  std::size_t scripts_with(std::string_view needle) {
    std::lock_guard lock(ops.mutex);
    std::size_t n = 0;
    for (const auto& s : remote().scripts) if (s.find(needle) != std::string::npos) ++n;
    return n;
  }

  kavlud::testing::RecordingEvents events;
  ViewerSessionTables sessions;
  NativeView native{events, sessions, PreparationMode::manual};
  testing::FakeWindowOps ops;
  std::shared_ptr<testing::InlinePoster> poster = std::make_shared<testing::InlinePoster>();
  int attaches = 0;
  bool attach_fails = false;
  Runtime runtime{RuntimeOptions{.worker_threads = 2}};
  RemoteViewWindow window;
};

TEST(RemoteViewWindowTest, PageUrl) {
  EXPECT_EQ(remote_view_page_url("relay", "J\xC3\xBCrgen B", "a&b=c", ""),
            "remote.html?mode=relay&peer=J%C3%BCrgen%20B&session=a%26b%3Dc");
  EXPECT_EQ(remote_view_page_url("relay", "", "s1", ""), "remote.html?mode=relay&session=s1");
  EXPECT_EQ(remote_view_page_url("p2p", "P", "", "123"), "remote.html?mode=p2p&peer=P&target=123");
}

TEST(RemoteViewWindowTest, CreationPreparesHiddenAndTheFirstPresentationShowsItOnce) {
  WindowFixture f;
  ASSERT_TRUE(f.open({.title = "  ", .peer_label = "J\xC3\xBCrgen", .session_id = "s1", .target_device_id = "123"}));
  auto& w = f.remote();
  EXPECT_EQ(w.window_options.url, "remote.html?mode=relay&peer=J%C3%BCrgen&session=s1&target=123");
  EXPECT_EQ(w.title, "Entfernter Desktop");
  EXPECT_TRUE(w.window_options.hidden);
  EXPECT_TRUE(w.window_options.transparent);
  EXPECT_EQ(w.window_options.width, 1280);
  EXPECT_EQ(w.window_options.min_height, 480);
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(f.attaches, 1);
  EXPECT_TRUE(f.window.presented());
  EXPECT_FALSE(f.window.transition());
  EXPECT_TRUE(f.window.present_pending());
  EXPECT_GE(f.scripts_with(R"(window.KavludRemoteViewHost?.openTab?.({"activate":true,"mode":"relay",)"
                           "\"peerLabel\":\"J\xC3\xBCrgen\",\"sessionId\":\"s1\",\"targetDeviceId\":\"123\"});"),
            1U);

  // The page asks twice; only the first shows the window.
  f.window.present_remote_view_window_impl();
  f.window.present_remote_view_window_impl();
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(f.ops.shows, 1);
  EXPECT_EQ(f.events.count("remote-view-presented"), 1U);
  EXPECT_TRUE(f.native.is_shown());
  EXPECT_EQ(f.scripts_with("resumePresentation"), 1U);
  // The tab is announced again and "remote-view-ready" follows.
  EXPECT_TRUE(eventually([&] { return f.events.count("remote-view-ready") == 1; }));
  EXPECT_EQ(f.scripts_with("openTab"), 6U);
}

TEST(RemoteViewWindowTest, PeerTextsReachThePageAsJsonData) {
  WindowFixture f;
  ASSERT_TRUE(f.open({.peer_label = "\");alert(1);//", .session_id = "s\"1"}));
  std::lock_guard lock(f.ops.mutex);
  const std::string& script = f.remote().scripts.front();
  EXPECT_EQ(script, R"(window.KavludRemoteViewHost?.openTab?.({"activate":true,"mode":"relay",)"
                    R"("peerLabel":"\");alert(1);//","sessionId":"s\"1","targetDeviceId":""});)");
}

TEST(RemoteViewWindowTest, TheFallbackPresentsAPageThatNeverAsks) {
  RemoteViewTimings timings = fast_timings();
  timings.present_later = 5ms;
  WindowFixture f(timings);
  ASSERT_TRUE(f.open({.session_id = "s1"}));
  EXPECT_TRUE(eventually([&] { return f.events.count("remote-view-presented") == 1; }));
  EXPECT_EQ(f.ops.shows, 1);
}

TEST(RemoteViewWindowTest, ReuseOfAVisibleWindowRaisesItAndWakesTheView) {
  WindowFixture f;
  ASSERT_TRUE(f.open({.session_id = "s1"}));
  f.window.present_remote_view_window_impl();
  ASSERT_TRUE(f.remote().visible);
  f.native.set_shown(false);
  ASSERT_TRUE(f.open({.title = "Second", .session_id = "s2"}));
  EXPECT_EQ(f.ops.creations, 1);
  EXPECT_EQ(f.remote().title, "Second");
  EXPECT_EQ(f.ops.shows, 2);
  EXPECT_TRUE(f.native.is_shown());
  EXPECT_FALSE(f.window.present_pending());
  EXPECT_GE(f.scripts_with(R"("sessionId":"s2")"), 1U);
}

TEST(RemoteViewWindowTest, WithdrawHidesAndTheNextOpenReusesTheHiddenWindow) {
  WindowFixture f;
  ASSERT_TRUE(f.open({.session_id = "s1"}));
  f.window.present_remote_view_window_impl();
  f.remote().fullscreen = true;
  f.native.set_shown(true);
  ASSERT_TRUE(f.withdraw());
  EXPECT_FALSE(f.remote().visible);
  EXPECT_FALSE(f.remote().fullscreen);
  EXPECT_EQ(f.scripts_with("beginWithdraw"), 1U);
  EXPECT_FALSE(f.native.is_shown());
  EXPECT_FALSE(f.window.presented());
  EXPECT_FALSE(f.window.transition());
  EXPECT_FALSE(f.window.withdrawing());

  // Reopening: the same window, hidden until presented, then shown once.
  ASSERT_TRUE(f.open({.title = "Again", .session_id = "s3"}));
  EXPECT_EQ(f.ops.creations, 1);
  EXPECT_EQ(f.remote().title, "Again");
  EXPECT_FALSE(f.remote().visible);
  EXPECT_TRUE(f.window.present_pending());
  f.window.present_remote_view_window_impl();
  EXPECT_TRUE(f.remote().visible);
  EXPECT_EQ(f.events.count("remote-view-presented"), 2U);
}

TEST(RemoteViewWindowTest, WithdrawWithoutWindowAndTheSecondWithdrawAfterASessionEnd) {
  WindowFixture f;
  ASSERT_TRUE(f.withdraw());
  EXPECT_EQ(f.ops.hides, 0);

  ASSERT_TRUE(f.open({.session_id = "s1"}));
  f.window.present_remote_view_window_impl();
  ASSERT_TRUE(f.runtime.block_on(f.window.withdraw_after_session_end()));
  // The delayed second run hides again; acknowledged at the first attempt.
  EXPECT_TRUE(eventually([&] { return f.ops.hides == 2 && !f.window.withdrawing(); }));
  EXPECT_EQ(f.scripts_with("beginWithdraw"), 2U);
}

TEST(RemoteViewWindowTest, HideFailuresAreReportedAndLeaveTheFlagsClear) {
  {
    WindowFixture f;
    ASSERT_TRUE(f.open({.session_id = "s1"}));
    f.window.present_remote_view_window_impl();
    f.ops.hides_to_stay_visible = 1000;
    const auto result = f.withdraw();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Remote window is still visible after hide");
    EXPECT_EQ(f.ops.hides, 20);
    EXPECT_FALSE(f.window.transition());
    EXPECT_FALSE(f.window.withdrawing());
  }
  {
    WindowFixture f;
    ASSERT_TRUE(f.open({.session_id = "s1"}));
    f.poster->drop = true;
    const auto result = f.runtime.block_on(f.window.hide_remote_view_with_ack());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Remote window hide acknowledgement lost");
  }
}

TEST(RemoteViewWindowTest, TwoWithdrawsTogetherRunTheSequenceOnce) {
  WindowFixture f;
  ASSERT_TRUE(f.open({.session_id = "s1"}));
  f.window.present_remote_view_window_impl();
  f.ops.hides_to_stay_visible = 5;
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    spawn(f.runtime.executor(), "test", [](RemoteViewWindow& w, std::atomic<int>& done) -> boost::asio::awaitable<void> {
      (void)co_await w.withdraw_remote_view_window();
      ++done;
    }(f.window, finished));
  }
  EXPECT_TRUE(eventually([&] { return finished == 2 && !f.window.withdrawing(); }));
  EXPECT_EQ(f.ops.hides, 6);
  EXPECT_EQ(f.scripts_with("beginWithdraw"), 1U);
}

TEST(RemoteViewWindowTest, CloseRequestsAndStaleWindowEvents) {
  WindowFixture f;
  ASSERT_TRUE(f.open({.session_id = "s1"}));
  f.window.present_remote_view_window_impl();
  EXPECT_TRUE(f.ops.deliver(kRemoteViewWindow, WindowEvent::close_requested));  // vetoed
  EXPECT_EQ(f.events.count("remote-view-closing"), 1U);
  EXPECT_TRUE(f.ops.exists(kRemoteViewWindow));

  f.remote().maximized = true;
  f.ops.deliver(kRemoteViewWindow, WindowEvent::resized);
  EXPECT_EQ(f.events.events_to(kRemoteViewWindow).back(),
            (std::pair<std::string, nlohmann::json>{"remote-view-maximize-changed", {{"maximized", true}}}));

  // An event of a window from an earlier creation is ignored.
  EXPECT_FALSE(f.window.on_remote_view_window_event(f.window.generation() - 1, WindowEvent::close_requested));
  EXPECT_EQ(f.events.count("remote-view-closing"), 1U);

  // While withdrawing nothing is announced.
  f.ops.hides_to_stay_visible = 1000;
  std::atomic<bool> done{false};
  spawn(f.runtime.executor(), "test", [](RemoteViewWindow& w, std::atomic<bool>& d) -> boost::asio::awaitable<void> {
    (void)co_await w.withdraw_remote_view_window();
    d = true;
  }(f.window, done));
  ASSERT_TRUE(eventually([&] { return f.window.transition(); }));
  f.ops.deliver(kRemoteViewWindow, WindowEvent::close_requested);
  f.window.emit_remote_view_closed();
  EXPECT_EQ(f.events.count("remote-view-closing"), 1U);
  EXPECT_EQ(f.events.count("remote-view-closed"), 0U);
  EXPECT_TRUE(eventually([&] { return done.load(); }));
}

TEST(RemoteViewWindowTest, AnAttachFailureEndsTheOpeningWithItsText) {
  WindowFixture f;
  f.attach_fails = true;
  const auto result = f.open({.session_id = "s1"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "attach failed");
  EXPECT_TRUE(f.window.presented());
  EXPECT_FALSE(f.window.transition());
  EXPECT_FALSE(f.window.present_pending());
  EXPECT_FALSE(f.remote().visible);
}

TEST(RemoteViewWindowTest, AnEmptySessionIdOpensWithoutTabOrReady) {
  WindowFixture f;
  ASSERT_TRUE(f.open({}));
  EXPECT_EQ(f.remote().window_options.url, "remote.html?mode=relay");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.scripts_with("openTab"), 0U);
  EXPECT_EQ(f.events.count("remote-view-ready"), 0U);
}

TEST(RemoteViewWindowTest, FocusMinimiseScreenModeAndBounds) {
  WindowFixture f;
  EXPECT_EQ(f.window.set_remote_screen_mode_on_main(true).error(), "remote-view window is not open");
  EXPECT_EQ(f.window.minimize_main_window_for_remote_view_on_main(), false);
  ASSERT_TRUE(f.open({.session_id = "s1"}));
  // Prepared but not presented: a focus request leaves it hidden.
  ASSERT_TRUE(f.window.focus_native_remote_view_on_main());
  EXPECT_FALSE(f.remote().visible);
  EXPECT_EQ(f.ops.focuses, 0);
  EXPECT_EQ(f.window.minimize_main_window_for_remote_view_on_main(), false);

  f.window.present_remote_view_window_impl();
  ASSERT_TRUE(f.window.focus_native_remote_view_on_main());
  EXPECT_EQ(f.ops.focuses, 1);
  // No main window: false; then a main window is minimised once.
  EXPECT_EQ(f.window.minimize_main_window_for_remote_view_on_main(), false);
  f.ops.windows["main"] = testing::FakeWindowOps::Window{};
  EXPECT_EQ(f.window.minimize_main_window_for_remote_view_on_main(), true);
  EXPECT_TRUE(f.ops.at("main").minimized);
  EXPECT_EQ(f.window.minimize_main_window_for_remote_view_on_main(), true);
  f.remote().minimized = true;
  EXPECT_EQ(f.window.minimize_main_window_for_remote_view_on_main(), false);

  ASSERT_TRUE(f.window.set_remote_screen_mode_on_main(true));
  EXPECT_TRUE(f.remote().fullscreen);

  std::optional<VideoBounds> applied;
  f.window.sync_remote_video_bounds_on_main({}, [&](const VideoBounds& b) { applied = b; });
  EXPECT_EQ(applied, (VideoBounds{39, 0, 39, 0, 0, false}));
}

TEST(RemoteViewWindowTest, BoundsAreSanitisedIntoTheNativeInset) {
  struct Case {
    SyncVideoBoundsArgs args;
    VideoBounds bounds;
    std::int32_t inset;
  };
  const Case cases[] = {
      {{}, {39, 0, 39, 0, 0, false}, 39},
      {{.toolbar_height = 80, .panel_y = 12, .chrome_hidden = true}, {0, 0, 0, 0, 0, true}, 0},
      {{.toolbar_height = 38.5, .panel_y = 41.5}, {38.5, 0, 41.5, 0, 0, false}, 42},
      {{.toolbar_height = -3, .panel_x = NAN, .panel_y = -7, .panel_width = 100, .panel_height = INFINITY},
       {39, 0, 0, 100, 0, false}, 39},
      {{.toolbar_height = 10, .panel_y = 20}, {10, 0, 20, 0, 0, false}, 39},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_video_bounds(c.args), c.bounds);
    EXPECT_EQ(native_video_inset(sanitize_video_bounds(c.args)), c.inset);
  }
}

TEST(RemoteViewWindowTest, ReattachRunsOnlyWhilePresentedAndTheViewIsClosed) {
  WindowFixture f;
  f.window.schedule_native_view_reattach();  // not presented: nothing
  EXPECT_EQ(f.attaches, 0);
  ASSERT_TRUE(f.open({.session_id = "s1"}));
  EXPECT_EQ(f.attaches, 1);
  f.window.schedule_native_view_reattach();  // the view is open: nothing
  EXPECT_EQ(f.attaches, 1);
  f.native.set_open(false);  // the window's view went away
  f.window.schedule_native_view_reattach();
  EXPECT_EQ(f.attaches, 2);
  EXPECT_FALSE(f.window.reattach_scheduled());
  EXPECT_TRUE(f.native.is_shown());
  // The task form: the open view is only redrawn.
  ASSERT_TRUE(f.runtime.block_on(f.window.reattach_native_remote_view()));
  EXPECT_EQ(f.attaches, 2);
}

}  // namespace
}  // namespace kavlud::remote_view
