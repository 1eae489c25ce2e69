#include "app_state/app_view.hpp"

#include "app_state/shell_services.hpp"
#include "platform/platform_profile.hpp"

#include <gtest/gtest.h>

namespace kavlud::app_state {
namespace {

class StoreShell final : public ShellServices {
 public:
  void apply_language(const config::AppConfig&) override {}
  std::expected<std::optional<std::string>, std::string> load_unattended_password() override {
    ++lookups;
    return entry;
  }
  std::expected<void, std::string> set_unattended_sleep_inhibitor(bool) override { return {}; }
  std::expected<std::optional<std::string>, std::string> entry = std::nullopt;
  int lookups = 0;
};

class AppViewTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::store_platform_profile(platform::linux_platform_profile(nullptr)); }
  StoreShell shell;
};

TEST_F(AppViewTest, KeyOrderNullDeviceAndLeftOutOptionals) {
  config::AppConfig config = config::default_config();
  config.api_url = "https://api.example.test///";
  config.language = "sr";
  const nlohmann::ordered_json j = app_view_to_json(build_app_view(config, false, std::nullopt, shell));
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "api_url", "platform", "device", "online", "agent_version",
                                            "agent_build_id", "is_dev", "unattended_password_configured",
                                            "debug_report_sharing_enabled"}));
  EXPECT_EQ(j["api_url"], "https://api.example.test");
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_TRUE(j["device"].is_null());
  EXPECT_EQ(j["agent_version"], "0.1.0");
  EXPECT_EQ(j["agent_build_id"], "20261031T060056Z");
  EXPECT_EQ(j["is_dev"], false);
}

TEST_F(AppViewTest, FullViewInTableOrder) {
  config::AppConfig config = config::default_config();
  config.api_url = "";
  records::Device device;
  device.id = "d";
  device.kavlud_id = "123456789";
  config.device = device;
  config.pairing_code = "1234";
  config.pairing_code_expires_at = "2026-12-15T19:00:00Z";
  config.linux_unattended_password_hash = std::string(64, 'a');
  config.debug_report_sharing_enabled = true;
  const nlohmann::ordered_json j = app_view_to_json(build_app_view(config, true, std::string("down"), shell));
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "api_url", "platform", "device", "online", "agent_version",
                                            "agent_build_id", "is_dev", "connection_error", "pairing_code",
                                            "pairing_code_expires_at", "unattended_password_configured",
                                            "debug_report_sharing_enabled"}));
  EXPECT_EQ(j["api_url"], platform::platform_profile().api_base_url);
  EXPECT_EQ(j["device"]["kavlud_id"], "123456789");
  EXPECT_EQ(j["unattended_password_configured"], true);
  EXPECT_EQ(shell.lookups, 0) << "a stored hash needs no credential-store lookup";
}

TEST_F(AppViewTest, UnattendedConfiguredFromTheStoreOnlyWithoutAHash) {
  config::AppConfig config = config::default_config();
  config.linux_unattended_password_hash = " \t";
  EXPECT_FALSE(build_app_view(config, false, std::nullopt, shell).unattended_password_configured);
  shell.entry = std::optional<std::string>("secret");
  EXPECT_TRUE(build_app_view(config, false, std::nullopt, shell).unattended_password_configured);
  shell.entry = std::unexpected(std::string("locked"));
  EXPECT_FALSE(build_app_view(config, false, std::nullopt, shell).unattended_password_configured);
}

TEST_F(AppViewTest, OnlineCopyDropsTheConnectionError) {
  AppView stored;
  stored.connection_error = "offline";
  EXPECT_FALSE(view_with_online(stored, true).connection_error);
  EXPECT_TRUE(view_with_online(stored, true).online);
  EXPECT_EQ(view_with_online(stored, false).connection_error, "offline");
}

TEST_F(AppViewTest, WakeAndPresencePayloads) {
  records::WakeDeviceResponse wake{"already_online", std::nullopt, "123456789", std::nullopt};
  EXPECT_EQ(wake_response_to_json(wake).dump(),
            R"({"status":"already_online","request_id":null,"target_kavlud_id":"123456789","expires_at":null})");
  records::DevicePresenceStatus presence{"123456789", true, std::nullopt, true};
  EXPECT_EQ(presence_to_json(presence).dump(),
            R"({"kavludId":"123456789","online":true,"lastSeenAt":null,"wakeOnLanAvailable":true})");
}

}  // namespace
}  // namespace kavlud::app_state
