#include "app/app_view.hpp"

#include "platform/platform_profile.hpp"
#include "platform/text.hpp"

namespace kavlud::app {

nlohmann::ordered_json build_app_view(const gui::AppConfig& config, bool online,
                                      std::optional<std::string> connection_error) {
  const PlatformProfile& profile = platform_profile();
  nlohmann::ordered_json view;
  view["language"] = config.language;
  view["api_url"] = resolve_api_base_url(profile, config.api_url);
  view["platform"] = std::string(profile.platform);
  view["device"] = config.device ? api::to_ordered_json(*config.device) : nlohmann::ordered_json(nullptr);
  view["online"] = online;
  view["agent_version"] = std::string(kAgentVersion);
  view["agent_build_id"] = std::string(kAgentBuildId);
  view["is_dev"] = false;
  if (connection_error) view["connection_error"] = std::move(*connection_error);
  if (config.pairing_code) view["pairing_code"] = *config.pairing_code;
  if (config.pairing_code_expires_at) view["pairing_code_expires_at"] = *config.pairing_code_expires_at;
  const bool hash_set =
      config.linux_unattended_password_hash && !platform_text::trim_white_space(*config.linux_unattended_password_hash).empty();
  view["unattended_password_configured"] = hash_set;
  view["debug_report_sharing_enabled"] = config.debug_report_sharing_enabled;
  return view;
}

void ViewSlot::store(nlohmann::ordered_json view) {
  std::lock_guard lock(mutex_);
  view_ = std::move(view);
}

std::optional<nlohmann::ordered_json> ViewSlot::current(bool is_online) const {
  std::lock_guard lock(mutex_);
  if (!view_) return std::nullopt;
  nlohmann::ordered_json view = *view_;
  view["online"] = is_online;
  if (is_online) view.erase("connection_error");
  return view;
}

}  // namespace kavlud::app
