#pragma once
// The snapshot of the agent that the main window renders, in its JSON form
// (keys in their fixed order; the optional ones left out when absent, the
// device written as null). The start-up view, get_app_state's answer and the
// "device-updated" payload all use it.

#include "gui/config.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kavlud::app {

inline constexpr std::string_view kAgentVersion = "0.1.0";
inline constexpr std::string_view kAgentBuildId = "20261031T060056Z";

// From the configuration and the caller's live inputs. The platform profile
// must be stored. The credential store is not consulted yet: only the stored
// password hash marks unattended access as configured.
[[nodiscard]] nlohmann::ordered_json build_app_view(const gui::AppConfig& config, bool online,
                                                    std::optional<std::string> connection_error);

// The latest view, which get_app_state answers between refreshes: a copy
// with the current online flag, and without a connection error while online.
class ViewSlot {
 public:
  void store(nlohmann::ordered_json view);
  [[nodiscard]] std::optional<nlohmann::ordered_json> current(bool is_online) const;

  // Whether the service answered the last device refresh; false at start.
  // The device refresh of the application state keeps it once it exists.
  std::atomic<bool> online{false};

 private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::ordered_json> view_;
};

}  // namespace kavlud::app
