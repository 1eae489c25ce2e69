#include "app/platform_hooks.hpp"

namespace kavlud::app {

PlatformHooks& platform_hooks() {
  static PlatformHooks hooks{
      [] {
        return std::expected<std::string, std::string>(
            std::unexpected(std::string("the clean-up of the old Linux service is not built yet")));
      },
      [] {},
      [] {},
      [] {},
  };
  return hooks;
}

}  // namespace kavlud::app
