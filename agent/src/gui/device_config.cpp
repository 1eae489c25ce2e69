#include "gui/device_config.hpp"

#include "common/log.hpp"
#include "kavlud/core/crypto/identity.hpp"
#include "platform/platform_profile.hpp"
#include "platform/text.hpp"

namespace kavlud::gui {

api::ApiClient build_api_client(const AppConfig& config, const api::ApiLimits& limits) {
  return api::set_api_language(api::new_api_client(resolve_api_base_url(config.api_url), config.token, limits),
                               config.language);
}

std::expected<std::string, std::string> ensure_identity_key(AppConfig& config, const ConfigStore& store) {
  core::EnsuredIdentity ensured = KAVLUD_TRY(core::ensure_device_identity(config.identity_private_key));
  if (ensured.created) {
    if (auto saved = store.save(config); !saved) return std::unexpected(saved.error().text());
  }
  return std::move(ensured.public_key);
}

void forget_device_registration(AppConfig& config, const ConfigStore& store) {
  config.token.reset();
  config.device.reset();
  if (auto saved = store.save(config); !saved) log_line("agent", saved.error().text());
}

bool is_host_session(const Environment& environment) {
  const std::optional<std::string> value = environment.get("KAVLUD_HOST_SESSION");
  return value && platform_text::is_valid_utf8(*value) && !platform_text::trim_white_space(*value).empty();
}

bool is_host_session() { return is_host_session(process_environment()); }

void copy_pairing_code_from_device(AppConfig& config, const api::Device& device) {
  if (!device.pairing_code) return;
  config.pairing_code = device.pairing_code;
  config.pairing_code_expires_at = device.pairing_code_expires_at;
}

void set_pairing_code(AppConfig& config, const api::PairingCodeInfo& info) {
  config.pairing_code = info.code;
  config.pairing_code_expires_at = info.expires_at;
}

api::Device without_pairing_code(api::Device device) {
  device.pairing_code.reset();
  device.pairing_code_expires_at.reset();
  return device;
}

std::expected<void, std::string> store_rotated_identity(AppConfig& config, const ConfigStore& store,
                                                        const api::DeviceWithToken& answer,
                                                        std::string new_private_key) {
  config.token = answer.token;
  config.device = without_pairing_code(answer.device);
  config.identity_private_key = std::move(new_private_key);
  config.pending_identity_private_key.reset();
  if (auto saved = store.save(config); !saved) return std::unexpected(saved.error().text());
  return {};
}

}  // namespace kavlud::gui
