#pragma once
// What the entry and the run function need of the platform integration that
// is built in its own area: the clean-up of an older system-service
// installation and this process's presence marker. Until that area lands the
// defaults below stand in: the clean-up reports that it is not built (so the
// maintenance option fails honestly) and the marker calls do nothing. The
// platform area replaces them by assigning these functions before run.

#include <expected>
#include <functional>
#include <string>

namespace kavlud::app {

struct PlatformHooks {
  // "removed", "not present" or an error text.
  std::function<std::expected<std::string, std::string>()> cleanup_old_linux_service;
  // Starts the clean-up on a detached thread when leftovers exist.
  std::function<void()> spawn_old_service_cleanup;
  std::function<void()> publish_presence_marker;
  std::function<void()> remove_presence_marker;
};

[[nodiscard]] PlatformHooks& platform_hooks();

}  // namespace kavlud::app
