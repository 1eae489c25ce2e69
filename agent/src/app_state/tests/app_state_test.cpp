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

}  // namespace
}  // namespace kavlud::app_state
