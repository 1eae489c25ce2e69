#include "app/command_context.hpp"

namespace kavlud::app {

std::string missing_body(std::string_view command) {
  return "The command " + std::string(command) + " is not available yet: its body is not built";
}

CommandResult unavailable(std::string_view command) { return std::unexpected(missing_body(command)); }

CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return nlohmann::json(nullptr);
}

}  // namespace kavlud::app
