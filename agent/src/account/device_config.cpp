#include "account/device_config.hpp"

#include "common/log.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "platform/platform_profile.hpp"
#include "platform/text.hpp"

namespace kavlud::account {

api::ApiClient build_api_client(const config::AppConfig& config, const api::ApiLimits& limits) {
  return api::set_api_language(
      api::new_api_client(platform::resolve_api_base_url(config.api_url), config.token, limits), config.language);
}

std::expected<std::string, std::string> ensure_identity_key(config::AppConfig& config,
                                                            const config::ConfigStore& store) {
  core::EnsuredIdentity ensured = KAVLUD_TRY(core::ensure_device_identity(config.identity_private_key));
  if (ensured.created) {
    if (auto saved = store.save(config, {config::ConfigField::identity_private_key}); !saved) {
      return std::unexpected(saved.error().text());
    }
  }
  return std::move(ensured.public_key);
}

void forget_device_registration(config::AppConfig& config, const config::ConfigStore& store) {
  config.token.reset();
  config.device.reset();
  if (auto saved = store.save(config, {config::ConfigField::token, config::ConfigField::device}); !saved) {
    log_line("agent", saved.error().text());
  }
}

bool is_host_session(const platform::Environment& environment) {
  const std::optional<std::string> value = environment.get("KAVLUD_HOST_SESSION");
  return value && platform::is_valid_utf8(*value) && !platform::trim_white_space(*value).empty();
}

bool is_host_session() { return is_host_session(platform::process_environment()); }

void copy_pairing_code_from_device(config::AppConfig& config, const records::Device& device) {
  if (!device.pairing_code) return;
  config.pairing_code = device.pairing_code;
  config.pairing_code_expires_at = device.pairing_code_expires_at;
}

void set_pairing_code(config::AppConfig& config, const records::PairingCodeInfo& info) {
  config.pairing_code = info.code;
  config.pairing_code_expires_at = info.expires_at;
}

records::Device without_pairing_code(records::Device device) {
  device.pairing_code.reset();
  device.pairing_code_expires_at.reset();
  return device;
}

std::expected<void, std::string> store_rotated_identity(config::AppConfig& config, const config::ConfigStore& store,
                                                        const records::DeviceWithToken& answer,
                                                        std::string new_private_key) {
  config.token = answer.token;
  config.device = without_pairing_code(answer.device);
  config.identity_private_key = std::move(new_private_key);
  config.pending_identity_private_key.reset();
  if (auto saved = store.save(config, kRotatedIdentityFields); !saved) return std::unexpected(saved.error().text());
  return {};
}

}  // namespace kavlud::account
