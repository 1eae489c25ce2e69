// The session ends as the program wires them to the host's one capture: the
// capture that a host session started stops when the last host session ends
// (and not before), at quit and in the local teardown, and the capture
// signals it paced by are back at their start values. The service is the
// local test service on 127.0.0.1.

#include "app/supervision_wiring.hpp"

#include "common/tests/async_test_support.hpp"
#include "common/tests/process_counts.hpp"
#include "common/tests/recording_events.hpp"
#include "host_capture/host_capture.hpp"
#include "host_session/capture_hub.hpp"
#include "input/capture_area.hpp"
#include "platform/platform_profile.hpp"
#include "service.hpp"
#include "session_registry/tests/registry_fixtures.hpp"
#include "supervision/teardown.hpp"
#include "video/tests/capture_fakes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kavlud::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using kavlud::testing::eventually;

// Threads of this process, leaving out the blocking and HTTP pools, which
// stay for the next jobs once started.
std::size_t threads_now() { return kavlud::testing::threads_except({"kavlud-block-", "kavlud-http-"}); }

// The capture thread itself (its tile encoders are counted with the rest).
std::size_t capture_threads() { return kavlud::testing::threads_named("kavlud-vp9-capt"); }

class CaptureEnds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::store_platform_profile(platform::linux_platform_profile(nullptr)); }

  void SetUp() override {
    auto started = test_service::TestService::start();
    ASSERT_TRUE(started) << started.error();
    service = std::move(*started);
    runtime = std::make_unique<Runtime>(RuntimeOptions{2, 2});

    config::AppConfig config;
    config.api_url = service->base_url();
    auto state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
    auto sessions_env = std::make_shared<sessions::SessionEnvironment>();
    sessions_env->state = state;

    screen.fill(0, 0, 64, 48, {30, 120, 200});
    displays = std::make_shared<video::testing::FakeCaptureDisplays>(screen);
    displays->displays = {video::DisplayInfo{0, 64, 48, 0, 0, "Display 1", true}};
    host_capture::CaptureBackends backends;
    backends.displays = displays;
    backends.set_selected_display = [this](std::uint32_t index) { displays->selected = index; };
    host = std::make_shared<acceptance::AcceptanceEnvironment>();
    host->sessions = sessions_env;
    host->host.runtime = runtime.get();
    host->host.capture = std::make_shared<host_capture::HostCapture>(*runtime, backends);

    ends = std::make_shared<supervision::SupervisionEnvironment>();
    ends->sessions = sessions_env;
    ends->events = events;
    ends->limits.hangup_flush = 5ms;
    ends->limits.remote_view_withdraw_delay = 5ms;
    install_capture_teardown_hooks(ends->hooks, host);
    // A session's writer stands in the hub, so the capture publishes.
    writer = host_session::subscribe_capture_hub(*capture().hub);
  }

  void TearDown() override {
    if (host && host->host.capture) {
      runtime->block_on(host_capture::stop_session_capture(host->host.capture));
      if (writer) host_session::leave_capture_hub(*capture().hub, writer->id);
    }
    input::clear_capture_area();
    ends.reset();
    host.reset();
    runtime.reset();
  }

  sessions::SessionRegistry& registry() { return host->sessions->state->sessions; }
  host_capture::HostCapture& capture() { return *host->host.capture; }

  // A hosted session with agreed keys, made the active one.
  void add_host_session(const std::string& id, std::uint8_t seed) {
    runtime->block_on([](sessions::SessionRegistry& r, std::string sid, std::uint8_t s) -> asio::awaitable<void> {
      sessions::HostSessionEntry entry = sessions::prepare_target_session_runtime(sessions::testing::record(sid));
      sessions::testing::give_keys(entry.key_state, sessions::testing::cipher(s));
      {
        auto hosts = co_await r.host.lock();
        sessions::build_target_session_state(*hosts, std::move(entry));
      }
      *co_await r.active_session_id.lock() = sid;
      *co_await r.active_role.lock() = std::string("target");
    }(registry(), id, seed));
  }

  void start_capture_for(const std::string& id) {
    auto started = runtime->block_on(
        host_capture::start_native_relay_capture_inner(host->host.capture, registry(), id, true, false));
    ASSERT_TRUE(started) << started.error();
  }

  // What the capture's senders leave behind while a session runs.
  void disturb_the_signals() {
    capture().signals->frame_rate_level.store(3);
    capture().signals->keyframe_requested.store(true);
    capture().signals->wake.bump();
    displays->selected = 1;
    input::set_capture_area(64, 48, 10, 20);
  }

  bool capture_running() {
    return runtime->block_on([](host_capture::HostCapture& c) -> asio::awaitable<bool> {
      auto slot = co_await c.slot.lock();
      co_return slot->has_value();
    }(capture()));
  }

  std::unique_ptr<test_service::TestService> service;
  std::unique_ptr<Runtime> runtime;
  std::shared_ptr<kavlud::testing::RecordingEvents> events = std::make_shared<kavlud::testing::RecordingEvents>();
  video::testing::FakeScreen screen{64, 48};
  std::shared_ptr<video::testing::FakeCaptureDisplays> displays;
  std::shared_ptr<acceptance::AcceptanceEnvironment> host;
  std::shared_ptr<supervision::SupervisionEnvironment> ends;
  host_session::CaptureSubscriber writer;
};

TEST_F(CaptureEnds, TheCaptureStopsWithTheLastHostSessionOnly) {
  const std::size_t threads_before = threads_now();
  ASSERT_EQ(capture_threads(), 0U);
  add_host_session("first", 1);
  add_host_session("second", 3);
  start_capture_for("second");
  ASSERT_TRUE(eventually([&] { return capture_threads() == 1; }));
  EXPECT_EQ(capture().live_handles().size(), 2U) << "both sessions' lanes are fed";
  disturb_the_signals();

  // The capture serves the other session still.
  runtime->block_on(supervision::end_host_session(ends, "first", false));
  EXPECT_TRUE(capture_running());
  EXPECT_EQ(capture_threads(), 1U);
  EXPECT_EQ(capture().live_handles().size(), 1U) << "the ended session's lanes leave the list";
  EXPECT_EQ(capture().signals->frame_rate_level.load(), 3U);

  runtime->block_on(supervision::end_host_session(ends, "second", false));
  EXPECT_FALSE(capture_running());
  EXPECT_TRUE(eventually([&] { return capture_threads() == 0; }));
  EXPECT_TRUE(eventually([&] { return threads_now() <= threads_before; }))
      << threads_now() << " > " << threads_before;
  EXPECT_EQ(capture().signals->frame_rate_level.load(), 0U);
  EXPECT_FALSE(capture().signals->keyframe_requested.load());
  EXPECT_EQ(capture().signals->wake.counter(), 0U);
  EXPECT_EQ(displays->selected.load(), 0U);
  EXPECT_TRUE(capture().live_handles().empty());
}

// The ends that stop the capture whatever sessions exist, and what each
// leaves of the capture signals.
struct FullEnd {
  const char* name;
  std::function<asio::awaitable<void>(std::shared_ptr<supervision::SupervisionEnvironment>)> run;
  bool clears_capture_area;  // the common teardown does, the local one leaves it
  bool clears_selected_display;
  bool empties_live_list;  // the local teardown does; a later start rebuilds it anyway
};

TEST_F(CaptureEnds, EveryFullEndStopsTheCaptureAndResetsItsSignals) {
  const FullEnd cases[] = {
      {"quit", [](auto env) { return supervision::end_sessions_for_exit(env); }, true, true, false},
      {"common teardown",
       [](auto env) {
         return supervision::end_session_teardown(env, supervision::TeardownFlags{false, true});
       },
       true, true, false},
      {"local teardown", [](auto env) { return supervision::teardown_local_session_locked(env); }, false, false,
       true},
  };
  for (const FullEnd& c : cases) {
    SCOPED_TRACE(c.name);
    add_host_session("hosted", 1);
    start_capture_for("hosted");
    ASSERT_TRUE(eventually([&] { return capture_threads() == 1; }));
    disturb_the_signals();

    runtime->block_on(c.run(ends));
    EXPECT_FALSE(capture_running());
    EXPECT_TRUE(eventually([&] { return capture_threads() == 0; }));
    EXPECT_EQ(capture().signals->frame_rate_level.load(), 0U);
    EXPECT_EQ(capture().signals->wake.counter(), 0U);
    EXPECT_EQ(capture().live_handles().empty(), c.empties_live_list);
    EXPECT_EQ(input::get_capture_area().is_set(), !c.clears_capture_area);
    EXPECT_EQ(displays->selected.load(), c.clears_selected_display ? 0U : 1U);
    input::clear_capture_area();
    displays->selected = 0;
  }
}

TEST_F(CaptureEnds, HooksOutliveTheCaptureOwnerAsNoOps) {
  host.reset();
  runtime->block_on(supervision::end_session_teardown(ends, supervision::TeardownFlags{false, false}));
  ASSERT_TRUE(ends->hooks.capture_frame_rate_level);
  EXPECT_EQ(ends->hooks.capture_frame_rate_level(), 0U);
}

}  // namespace
}  // namespace kavlud::app
