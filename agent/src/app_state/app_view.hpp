#pragma once
// The snapshot of the agent that the main window renders: the device's
// identity and pairing code, whether the service is reachable and why not,
// version and build, the language and the settings flags. Built from the
// configuration and two live inputs (the online flag and an optional
// connection error); sent as command results, as the "device-updated"
// payload and, once, as the page's start-up view, always in one JSON form.

#include "common/version.hpp"
#include "config/config.hpp"
#include "records/records.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::app_state {

class ShellServices;

inline constexpr std::string_view kAgentBuildId = "20261031T060056Z";

// Fields in the order of the JSON object.
struct AppView {
  std::string language;
  std::string api_url;
  std::string platform;
  std::optional<records::Device> device;  // written as null when absent
  bool online = false;
  std::string agent_version = std::string(kavlud::agent_version());
  std::optional<std::string> agent_build_id = std::string(kAgentBuildId);  // left out when absent
  bool is_dev = false;
  std::optional<std::string> connection_error;         // left out when absent
  std::optional<std::string> pairing_code;             // left out when absent
  std::optional<std::string> pairing_code_expires_at;  // left out when absent
  bool unattended_password_configured = false;
  bool debug_report_sharing_enabled = false;
  friend bool operator==(const AppView&, const AppView&) = default;
};

// Whether unattended access is configured: a stored password hash that is
// not blank, otherwise a password in the credential store (a failed lookup
// counts as not configured).
[[nodiscard]] bool unattended_configured(const config::AppConfig& config, ShellServices& services);

// From the configuration (held locked by the caller) and the live inputs.
// The platform profile must be stored. Never fails.
[[nodiscard]] AppView build_app_view(const config::AppConfig& config, bool online,
                                     std::optional<std::string> connection_error, ShellServices& services);

// The JSON form: keys in field order, device null when absent, the optional
// texts left out when absent. The permissions overview is never carried.
[[nodiscard]] nlohmann::ordered_json app_view_to_json(const AppView& view);

// The view that get_app_state answers between refreshes: a copy of the
// stored one with the current online flag, without a connection error while
// online.
[[nodiscard]] AppView view_with_online(AppView view, bool online);

// The wake answer's JSON form: status, request_id (null when absent),
// target_kavlud_id, expires_at (null when absent).
[[nodiscard]] nlohmann::ordered_json wake_response_to_json(const records::WakeDeviceResponse& response);

// A presence entry in the camelCase form the page reads: kavludId, online,
// lastSeenAt (null when absent), wakeOnLanAvailable.
[[nodiscard]] nlohmann::ordered_json presence_to_json(const records::DevicePresenceStatus& status);

}  // namespace kavlud::app_state
