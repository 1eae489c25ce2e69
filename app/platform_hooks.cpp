#include "app/platform_hooks.hpp"

#include "background/old_service.hpp"
#include "common/log.hpp"
#include "platform/child_process.hpp"
#include "presence/presence_markers.hpp"

#include <unistd.h>

namespace kavlud::app {

PlatformHooks& platform_hooks() {
  static PlatformHooks hooks{
      []() -> std::expected<std::string, std::string> {
        auto outcome = background::cleanup_old_linux_service(system_program_runner(), background::OldServiceLayout{},
                                                             static_cast<std::uint32_t>(::geteuid()));
        if (!outcome) return std::unexpected(std::move(outcome.error()));
        return std::string(*outcome == background::CleanupOutcome::removed ? "removed" : "not present");
      },
      [] { background::spawn_old_service_cleanup(); },
      [] {
        if (auto published = presence::publish_presence_marker(); !published)
          log_line("agent", "could not publish the presence marker: " + published.error());
      },
      [] { presence::remove_presence_marker(); },
  };
  return hooks;
}

}  // namespace kavlud::app
