#include "app_state/app_state.hpp"

#include "common/runtime.hpp"
#include "platform/platform_profile.hpp"

#include <gtest/gtest.h>

namespace kavlud::app_state {
namespace {

namespace asio = boost::asio;

class NoShell final : public ShellServices {
 public:
  void apply_language(const config::AppConfig&) override {}
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override { return std::nullopt; }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool) override { return {}; }
};

TEST(AppState, PartsLockOnTheirOwn) {
  platform::store_platform_profile(platform::linux_platform_profile(nullptr));
  auto state = std::make_shared<AppState>(config::default_config(), config::ConfigStore(std::nullopt),
                                          std::make_shared<NoShell>());
  Runtime runtime(RuntimeOptions{2, 2});
  runtime.block_on([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    auto config = co_await s->config.lock();
    config->language = "sr";
    // The configuration is held; the view and the rotation lock are not.
    EXPECT_FALSE(s->config.try_lock());
    auto view = s->cached_view.try_lock();
    EXPECT_TRUE(view);
    EXPECT_TRUE(s->identity_rotation_lock.try_lock());
    config.unlock();
    auto again = s->config.try_lock();
    EXPECT_TRUE(again);
    if (again) {
      EXPECT_EQ((*again)->language, "sr");
    }
  }(state));
  EXPECT_FALSE(state->config.is_locked());
}

TEST(AppState, StartsEmptyWithTheStartUpViewAndQueue) {
  platform::store_platform_profile(platform::linux_platform_profile(nullptr));
  AppView view;
  view.language = "th";
  auto state = std::make_shared<AppState>(config::default_config(), config::ConfigStore(std::nullopt),
                                          std::make_shared<NoShell>(), view,
                                          std::vector<nlohmann::json>{nlohmann::json{{"id", 1}}});
  Runtime runtime(RuntimeOptions{2, 2});
  runtime.block_on([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    EXPECT_FALSE(*co_await s->online.lock()) << "a view read before the first refresh is offline";
    EXPECT_EQ((*co_await s->cached_view.lock())->language, "th");
    EXPECT_EQ((co_await s->diagnostics_queue.lock())->size(), 1u);
    EXPECT_FALSE(*co_await s->device_tasks_started.lock());
    EXPECT_FALSE(*co_await s->startup_recovery_done.lock());
    EXPECT_TRUE((co_await s->sessions.host.lock())->empty());
  }(state));
  EXPECT_EQ(state->viewer_connect_counter.load(), 0u);
  EXPECT_FALSE(state->host_relay_starting.load());
}

// A session's lock lives while someone holds it; a dead one is replaced.
TEST(AppState, PerSessionLocksAreWeak) {
  std::map<std::string, std::weak_ptr<AsyncMutex>> locks;
  auto first = session_lock(locks, "s");
  EXPECT_EQ(session_lock(locks, "s"), first);
  AsyncMutex* old = first.get();
  first.reset();
  EXPECT_TRUE(locks.at("s").expired());
  auto again = session_lock(locks, "s");
  EXPECT_FALSE(locks.at("s").expired());
  (void)old;
}

}  // namespace
}  // namespace kavlud::app_state
