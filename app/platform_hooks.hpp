#pragma once
// What the entry and the run function need of the platform integration:
// the clean-up of an older system-service installation and this process's
// presence marker. Held as functions so tests can stand in for them.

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
