#pragma once
// The main window's view in its JSON form, for the callers that build it
// without the application state (the run function's start-up view, tests):
// the credential store consulted is one that keeps no entries, as the
// program's own is.

#include "app_state/app_view.hpp"
#include "config/config.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kavlud::app {

using app_state::kAgentBuildId;

[[nodiscard]] app_state::AppView build_start_view(const config::AppConfig& config, bool online,
                                                  std::optional<std::string> connection_error);
[[nodiscard]] nlohmann::ordered_json build_app_view(const config::AppConfig& config, bool online,
                                                    std::optional<std::string> connection_error);

}  // namespace kavlud::app
