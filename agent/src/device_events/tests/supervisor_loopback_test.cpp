// The supervisor over a real stream: when it checks for incoming sessions,
// and how it follows the configuration.

#include "loopback_fixture.hpp"

#include "device_events/supervisor.hpp"
#include "platform/platform_profile.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <vector>

namespace kavlud::device_events::testing {
namespace {

// Stands in for session acceptance: counts checks, sets the attention flag
// as told and, while `hold` is set, keeps a check running.
struct RecordingCheck {
  std::atomic<int> count{0};
  std::atomic<bool> attention_after{false};
  std::atomic<bool> hold{false};
  std::atomic<bool> running{false};
};

class SupervisorLoopback : public DeviceEventsLoopback {
 protected:
  static void SetUpTestSuite() { platform::store_platform_profile(platform::linux_platform_profile(nullptr)); }

  void SetUp() override {
    DeviceEventsLoopback::SetUp();
    if (HasFatalFailure()) return;
    config::AppConfig config;
    config.api_url = service->base_url();
    config.token = device.token;
    records::Device stored;
    stored.id = device.id;
    stored.kavlud_id = device.kavlud_id;
    config.device = stored;
    state = std::make_shared<app_state::AppState>(std::move(config), config::ConfigStore(std::nullopt), nullptr);
  }

  void TearDown() override {
    if (runtime) {
      task.abort();
      runtime->block_on(task.join());
    }
    state.reset();
    DeviceEventsLoopback::TearDown();
  }

  void start(DeviceEventOptions options = short_options()) {
    std::shared_ptr<RecordingCheck> rec = recorder;
    std::shared_ptr<app_state::AppState> shared = state;
    IncomingSessionCheck check = [rec, shared]() -> boost::asio::awaitable<void> {
      rec->running = true;
      rec->count++;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
      while (rec->hold) {
        timer.expires_after(2ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      shared->incoming_attention = rec->attention_after.load();
      rec->running = false;
    };
    task = spawn_task(runtime->executor(), "kavlud-test", supervise_device_events(state, check, std::move(options)));
  }

  template <class F>
  void change_config(F&& change) {
    runtime->block_on([](std::shared_ptr<app_state::AppState> s, F f) -> boost::asio::awaitable<void> {
      auto config = co_await s->config.lock();
      f(*config);
    }(state, std::forward<F>(change)));
  }

  int checks() const { return recorder->count.load(); }

  std::shared_ptr<app_state::AppState> state;
  std::shared_ptr<RecordingCheck> recorder = std::make_shared<RecordingCheck>();
  TaskHandle task;
};

TEST_F(SupervisorLoopback, ChecksAtOnceThenOftenUntilLiveThenOnNewsOnly) {
  auto options = short_options();
  // Slow the first connection down so the idle timer shows before "ready".
  service->script("GET", "/api/devices/events", test_service::Answer{503, {}, "{}", {}, {}}, 1);
  options.limits.backoff_unit = 300ms;
  start(options);
  ASSERT_TRUE(eventually([&] { return checks() >= 1; }, 200ms)) << "the restart flag skips the first wait";
  EXPECT_TRUE(eventually([&] { return checks() >= 4; }, 1s)) << "every 50 ms while not live";
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  // The notice at "ready" brings one check; then the 10 s timer rules.
  std::this_thread::sleep_for(100ms);
  const int settled = checks();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(checks(), settled);
  ASSERT_EQ(service->device_events().notify(device.id), 1u);
  EXPECT_TRUE(eventually([&] { return checks() == settled + 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checks(), settled + 1);
}

TEST_F(SupervisorLoopback, ChecksOftenWhileSomethingNeedsAttention) {
  recorder->attention_after = true;
  start();
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  const int live_at = checks();
  EXPECT_TRUE(eventually([&] { return checks() >= live_at + 4; }, 1s));
  recorder->attention_after = false;
  std::this_thread::sleep_for(150ms);
  const int calm = checks();
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(checks(), calm);
}

TEST_F(SupervisorLoopback, NewsDuringACheckBringsExactlyOneMoreCheck) {
  start();
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  std::this_thread::sleep_for(100ms);
  recorder->hold = true;
  const int before = checks();
  ASSERT_EQ(service->device_events().notify(device.id), 1u);
  ASSERT_TRUE(eventually([&] { return recorder->running.load(); }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(service->device_events().notify(device.id), 1u);
  std::this_thread::sleep_for(100ms);
  recorder->hold = false;
  ASSERT_TRUE(eventually([&] { return checks() == before + 2; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(checks(), before + 2);
}

TEST_F(SupervisorLoopback, RemovingTheTokenStopsTheStreamAndTheChecks) {
  recorder->attention_after = true;
  start();
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  change_config([](config::AppConfig& c) { c.token.reset(); });
  ASSERT_TRUE(eventually([&] { return service->device_events().live() == 0; }));
  EXPECT_TRUE(eventually([&] { return !state->device_events_connected && !state->incoming_attention; }));
  const int stopped = checks();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), stopped);
  EXPECT_EQ(connections(), 1u);

  // A token again: a new stream, at once.
  change_config([&](config::AppConfig& c) { c.token = device.token; });
  EXPECT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  EXPECT_EQ(connections(), 2u);
}

TEST_F(SupervisorLoopback, NothingRunsWithoutARegisteredDeviceOrWhileViewing) {
  change_config([](config::AppConfig& c) { c.device.reset(); });
  start();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), 0);
  EXPECT_EQ(credential_requests(), 0u);

  runtime->block_on([](std::shared_ptr<app_state::AppState> s) -> boost::asio::awaitable<void> {
    *co_await s->sessions.active_role.lock() = "initiator";
    *co_await s->sessions.active_session_id.lock() = "session-1";
  }(state));
  change_config([&](config::AppConfig& c) {
    records::Device stored;
    stored.id = device.id;
    c.device = stored;
  });
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  (void)service->device_events().notify(device.id);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), 0) << "no check while this device views another";

  runtime->block_on([](std::shared_ptr<app_state::AppState> s) -> boost::asio::awaitable<void> {
    *co_await s->sessions.active_session_id.lock() = std::nullopt;
  }(state));
  (void)service->device_events().notify(device.id);
  EXPECT_TRUE(eventually([&] { return checks() >= 1; }));
}

}  // namespace
}  // namespace kavlud::device_events::testing
