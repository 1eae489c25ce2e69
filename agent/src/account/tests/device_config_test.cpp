#include "account/device_config.hpp"

#include "common/tests/temp_dir.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "platform/platform_profile.hpp"
#include "platform/tests/fake_environment.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace kavlud::account {
namespace {

using testing::TempDir;

class DeviceConfigTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::store_platform_profile(platform::linux_platform_profile(nullptr)); }
  [[nodiscard]] config::ConfigStore store() const { return config::ConfigStore(UserFiles(dir.path())); }
  [[nodiscard]] std::filesystem::path config_file() const { return dir.path() / "config.json"; }
  testing::TempDir dir;
};

TEST_F(DeviceConfigTest, EnsureIdentityKeyCreatesOnceAndSaves) {
  config::AppConfig config = config::default_config();
  config.identity_private_key = "  \n";  // blank counts as none
  auto first = ensure_identity_key(config, store());
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(config.identity_private_key);
  EXPECT_EQ(config.identity_private_key->size(), 112u);
  EXPECT_EQ(core::identity_public_key(*config.identity_private_key).value(), *first);
  auto saved = store().load("en");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->identity_private_key, config.identity_private_key);

  // The second call finds the key and writes nothing.
  std::filesystem::remove(config_file());
  auto second = ensure_identity_key(config, store());
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(DeviceConfigTest, EnsureIdentityKeyNeverReplacesADamagedKey) {
  config::AppConfig config = config::default_config();
  config.identity_private_key = "not a key";
  auto result = ensure_identity_key(config, store());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "The device identity key is corrupted");
  EXPECT_EQ(config.identity_private_key, "not a key");
  EXPECT_FALSE(std::filesystem::exists(config_file()));
}

TEST_F(DeviceConfigTest, EnsureIdentityKeyReportsAFailedSaveButKeepsTheKey) {
  std::ofstream(dir.path() / "blocked") << "x";
  config::ConfigStore blocked(UserFiles(dir.path() / "blocked"));
  config::AppConfig config = config::default_config();
  auto result = ensure_identity_key(config, blocked);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("failed to write config: ")) << result.error();
  EXPECT_TRUE(config.identity_private_key);
}

TEST_F(DeviceConfigTest, StoreRotatedIdentityKeepsThePairingCodeOutOfTheDevice) {
  config::AppConfig config = config::default_config();
  config.token = "old";
  config.identity_private_key = "OLD";
  config.pending_identity_private_key = "NEW";
  config.pairing_code = "111111";
  config.pairing_code_expires_at = "t1";
  records::DeviceWithToken answer;
  answer.token = "fresh";
  answer.device.id = "dev-1";
  answer.device.identity_key_version = 8;
  answer.device.pairing_code = "222222";
  answer.device.pairing_code_expires_at = "t2";
  ASSERT_TRUE(store_rotated_identity(config, store(), answer, "NEW"));
  auto saved = store().load("en");
  ASSERT_TRUE(saved);
  for (const config::AppConfig* c : {&config, &*saved}) {
    EXPECT_EQ(c->token, "fresh");
    EXPECT_EQ(c->identity_private_key, "NEW");
    EXPECT_FALSE(c->pending_identity_private_key);
    ASSERT_TRUE(c->device);
    EXPECT_EQ(c->device->identity_key_version, 8u);
    EXPECT_FALSE(c->device->pairing_code);
    EXPECT_FALSE(c->device->pairing_code_expires_at);
    EXPECT_EQ(c->pairing_code, "111111");
    EXPECT_EQ(c->pairing_code_expires_at, "t1");
  }
}

TEST_F(DeviceConfigTest, PairingCodeCopies) {
  config::AppConfig config;
  config.pairing_code = "111111";
  config.pairing_code_expires_at = "t1";
  records::Device device;
  copy_pairing_code_from_device(config, device);  // no code: nothing changes
  EXPECT_EQ(config.pairing_code, "111111");
  device.pairing_code = "222222";
  copy_pairing_code_from_device(config, device);  // a code without expiry clears the expiry
  EXPECT_EQ(config.pairing_code, "222222");
  EXPECT_FALSE(config.pairing_code_expires_at);
  set_pairing_code(config, records::PairingCodeInfo{"333333", "t3"});
  EXPECT_EQ(config.pairing_code, "333333");
  EXPECT_EQ(config.pairing_code_expires_at, "t3");
}

TEST_F(DeviceConfigTest, ForgetDeviceRegistrationSaves) {
  config::AppConfig config = config::default_config();
  config.token = "t";
  config.device = records::Device{};
  config.identity_private_key = "K";
  forget_device_registration(config, store());
  EXPECT_FALSE(config.token);
  EXPECT_FALSE(config.device);
  auto saved = store().load("en");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->token);
  EXPECT_FALSE(saved->device);
  EXPECT_EQ(saved->identity_private_key, "K");
}

TEST_F(DeviceConfigTest, IsHostSession) {
  const auto host_session = [](std::optional<std::string> value) {
    testing::FakeEnvironment env;
    if (value) env.vars_["KAVLUD_HOST_SESSION"] = *value;
    return is_host_session(env);
  };
  EXPECT_FALSE(host_session(std::nullopt));
  EXPECT_FALSE(host_session(""));
  EXPECT_FALSE(host_session(" \t\n"));
  EXPECT_FALSE(host_session(std::string("1\xff", 2)));
  EXPECT_TRUE(host_session("1"));
  EXPECT_TRUE(host_session(" yes "));
}

TEST_F(DeviceConfigTest, BuildApiClientFollowsTheConfiguration) {
  config::AppConfig config = config::default_config();
  config.api_url = "  https://127.0.0.1:9443/// ";
  config.language = "th";
  config.token = "tok";
  api::ApiClient client = build_api_client(config);
  EXPECT_EQ(client.base_url(), "https://127.0.0.1:9443");
  EXPECT_EQ(client.language(), "th");
  EXPECT_EQ(client.token(), "tok");
  config.api_url = "http://127.0.0.1:8090";
  config.token.reset();
  api::ApiClient production = build_api_client(config);
  EXPECT_EQ(production.base_url(), platform::platform_profile().api_base_url);
  EXPECT_FALSE(production.token());
}

}  // namespace
}  // namespace kavlud::account
