// The supervisor over a real stream: when it checks for incoming sessions,
// and how it follows the configuration.

#include "loopback_fixture.hpp"

#include "device_events/supervisor.hpp"
#include "platform/platform_profile.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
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

  // The number of checks once none has started or run for `quiet`; nothing
  // when they keep coming for the whole (generous) limit. For waiting until
  // the checks that were due have been made, however late a busy machine
  // lets them run.
  std::optional<int> settled_checks(std::chrono::milliseconds quiet = 250ms) const {
    const auto until = std::chrono::steady_clock::now() + kavlud::testing::scaled(10s);
    int last = checks();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
      const auto now = std::chrono::steady_clock::now();
      const int count = checks();
      if (count != last || recorder->running.load()) {
        last = count;
        since = now;
      } else if (now - since >= quiet) {
        return last;
      }
    }
    return std::nullopt;
  }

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
  // Waits well below the 10 s of a live stream, with room for a busy machine.
  ASSERT_TRUE(eventually([&] { return checks() >= 1; }, 2s)) << "the restart flag skips the first wait";
  EXPECT_TRUE(eventually([&] { return checks() >= 4; }, 5s)) << "every 50 ms while not live";
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  // The notice at "ready" brings one check; then the 10 s timer rules.
  const std::optional<int> calm = settled_checks();
  ASSERT_TRUE(calm) << "checks went on every 50 ms once the stream was live";
  const int settled = *calm;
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
  EXPECT_TRUE(eventually([&] { return checks() >= live_at + 4; }, 5s));  // not 10 s apart
  recorder->attention_after = false;
  EXPECT_TRUE(settled_checks()) << "checks went on often once nothing needed attention";
}

TEST_F(SupervisorLoopback, NewsDuringACheckBringsExactlyOneMoreCheck) {
  start();
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  ASSERT_TRUE(settled_checks());  // the check at "ready" is done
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

// Every notice reaches the state's service news, also while a check runs
// and while this device views another one (when nothing is checked).
TEST_F(SupervisorLoopback, NewsReachesTheStateAtOnce) {
  start();
  ASSERT_TRUE(eventually([&] { return state->device_events_connected.load(); }));
  ASSERT_TRUE(settled_checks());
  const auto notified = [&](auto&& cause) {
    const Notifier::Ticket ticket = state->service_news.ticket();
    cause();
    return state->service_news.wait_blocking_for(ticket, kavlud::testing::scaled(5s));
  };
  recorder->hold = true;
  EXPECT_TRUE(notified([&] { ASSERT_EQ(service->device_events().notify(device.id), 1u); }));
  ASSERT_TRUE(eventually([&] { return recorder->running.load(); }));
  EXPECT_TRUE(notified([&] { ASSERT_EQ(service->device_events().notify(device.id), 1u); })) << "during a check";
  recorder->hold = false;
  ASSERT_TRUE(settled_checks());
  runtime->block_on([](std::shared_ptr<app_state::AppState> s) -> boost::asio::awaitable<void> {
    *(co_await s->sessions.active_role.lock()) = std::string("initiator");
    *(co_await s->sessions.active_session_id.lock()) = std::string("sess-viewed");
  }(state));
  EXPECT_TRUE(notified([&] { ASSERT_EQ(service->device_events().notify(device.id), 1u); })) << "while viewing";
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
