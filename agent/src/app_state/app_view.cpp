#include "app_state/app_view.hpp"

#include "app_state/shell_services.hpp"
#include "platform/platform_profile.hpp"
#include "platform/text.hpp"

namespace kavlud::app_state {

bool unattended_configured(const config::AppConfig& config, ShellServices& services) {
  if (config.linux_unattended_password_hash &&
      !platform::trim_white_space(*config.linux_unattended_password_hash).empty()) {
    return true;
  }
  auto stored = services.load_unattended_password();
  return stored && stored->has_value();
}

AppView build_app_view(const config::AppConfig& config, bool online, std::optional<std::string> connection_error,
                       ShellServices& services) {
  const platform::PlatformProfile& profile = platform::platform_profile();
  AppView view;
  view.language = config.language;
  view.api_url = platform::resolve_api_base_url(profile, config.api_url);
  view.platform = std::string(profile.platform);
  view.device = config.device;
  view.online = online;
  view.connection_error = std::move(connection_error);
  view.pairing_code = config.pairing_code;
  view.pairing_code_expires_at = config.pairing_code_expires_at;
  view.unattended_password_configured = unattended_configured(config, services);
  view.debug_report_sharing_enabled = config.debug_report_sharing_enabled;
  return view;
}

nlohmann::ordered_json app_view_to_json(const AppView& view) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["language"] = view.language;
  j["api_url"] = view.api_url;
  j["platform"] = view.platform;
  j["device"] = view.device ? records::to_ordered_json(*view.device) : nlohmann::ordered_json(nullptr);
  j["online"] = view.online;
  j["agent_version"] = view.agent_version;
  if (view.agent_build_id) j["agent_build_id"] = *view.agent_build_id;
  j["is_dev"] = view.is_dev;
  if (view.connection_error) j["connection_error"] = *view.connection_error;
  if (view.pairing_code) j["pairing_code"] = *view.pairing_code;
  if (view.pairing_code_expires_at) j["pairing_code_expires_at"] = *view.pairing_code_expires_at;
  j["unattended_password_configured"] = view.unattended_password_configured;
  j["debug_report_sharing_enabled"] = view.debug_report_sharing_enabled;
  return j;
}

AppView view_with_online(AppView view, bool online) {
  view.online = online;
  if (online) view.connection_error.reset();
  return view;
}

nlohmann::ordered_json wake_response_to_json(const records::WakeDeviceResponse& response) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["status"] = response.status;
  j["request_id"] = response.request_id ? nlohmann::ordered_json(*response.request_id) : nullptr;
  j["target_kavlud_id"] = response.target_kavlud_id;
  j["expires_at"] = response.expires_at ? nlohmann::ordered_json(*response.expires_at) : nullptr;
  return j;
}

nlohmann::ordered_json presence_to_json(const records::DevicePresenceStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["kavludId"] = status.kavlud_id;
  j["online"] = status.online;
  j["lastSeenAt"] = status.last_seen_at ? nlohmann::ordered_json(*status.last_seen_at) : nullptr;
  j["wakeOnLanAvailable"] = status.wake_on_lan_available;
  return j;
}

}  // namespace kavlud::app_state
